// A relay's user-space buffer, taken from the system in whole pages and
// given straight back when freed, so memory a burst of connections used does
// not stay with the process. Not zeroed by us: the system provides pages
// only as they are first written, so a buffer holding a small message costs
// a page, not its size.
#pragma once

#include <cstddef>
#include <memory>

namespace orv::engine {

class RelayBuffer {
 public:
  static std::unique_ptr<RelayBuffer> Allocate(std::size_t size);  // null when the system refuses
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  RelayBuffer(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_;
  std::size_t size_;
};

// Gives memory the allocator holds but no longer uses back to the system
// (after a burst of connections has closed). Takes a few milliseconds on a
// large heap; call it seldom.
void ReturnFreedMemory();

}  // namespace orv::engine
