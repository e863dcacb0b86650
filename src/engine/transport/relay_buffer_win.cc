/*
 * Reserves and commits each buffer in a single VirtualAlloc call, and releases the whole region in
 * the destructor.
 */
#include <windows.h>

#include "engine/transport/relay_buffer.h"

namespace orv::engine {

std::unique_ptr<RelayBuffer> RelayBuffer::Allocate(std::size_t size) {
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return nullptr;
  return std::unique_ptr<RelayBuffer>(new RelayBuffer(static_cast<char*>(p), size));
}

// MEM_RELEASE requires a size of 0 and the base address VirtualAlloc returned.
RelayBuffer::~RelayBuffer() { ::VirtualFree(data_, 0, MEM_RELEASE); }

}  // namespace orv::engine
