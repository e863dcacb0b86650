/*
 * Maps each buffer as private anonymous pages of its own, so the destructor's munmap gives the
 * whole range back at once.
 */
#include <sys/mman.h>

#include "engine/transport/relay_buffer.h"

namespace orv::engine {

std::unique_ptr<RelayBuffer> RelayBuffer::Allocate(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::unique_ptr<RelayBuffer>(new RelayBuffer(static_cast<char*>(p), size));
}

RelayBuffer::~RelayBuffer() { ::munmap(data_, size_); }

}  // namespace orv::engine
