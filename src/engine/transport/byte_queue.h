// Bytes read from a stream and not yet parsed: appended at the back, taken
// from the front, moved down only when the back runs out of room.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include <asio/buffer.hpp>

namespace orv::engine {

class ByteQueue {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const char* data() const { return buf_.data() + begin_; }
  std::string_view view() const { return {data(), size()}; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `want` more bytes at the back; commit what was read.
  asio::mutable_buffer space(std::size_t want) {
    if (buf_.size() - end_ < want) {
      std::memmove(buf_.data(), buf_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() - end_ < want) buf_.resize(end_ + want);
    }
    return asio::buffer(buf_.data() + end_, buf_.size() - end_);
  }
  void commit(std::size_t n) { end_ += n; }
  void append(const char* p, std::size_t n) {
    auto room = space(n);
    std::memcpy(room.data(), p, n);
    commit(n);
  }

 private:
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace orv::engine
