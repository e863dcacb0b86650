// A large buffer in pages of its own, straight from the system: each UDP flow
// keeps one for its answers (as large as a datagram may be), a relay takes
// one per burst (relay.h), and thousands of them in the heap would leave it fragmented by the small blocks allocated
// between them, so memory a flood took could not go back. A mapping goes back
// whole when freed, and only the pages written take memory meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::engine {

class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size);  // empty (data() null) when the system refuses
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orv::engine
