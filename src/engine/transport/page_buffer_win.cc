#include "engine/transport/page_buffer.h"

#include <windows.h>

namespace orv::engine {

// VirtualAlloc commits on demand: untouched pages take no physical memory.
PageBuffer::PageBuffer(std::size_t size) {
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace orv::engine
