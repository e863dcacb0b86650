// Moves bytes from one socket to another inside the kernel where the platform
// offers it (Linux: splice(2) through a pipe), so a relay spends no copies
// through user space. Elsewhere KernelPipe::Open gives null and the relay
// copies through its own buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>

namespace orv::engine {

struct KernelMove {
  std::size_t n = 0;
  // would_block: wait for the socket and try again. No error and n == 0 on
  // Fill: the socket's peer ended its stream.
  std::error_code ec;
};

// One direction's holding pipe. Never blocks.
class KernelPipe {
 public:
  static std::unique_ptr<KernelPipe> Open();  // null when the platform cannot
  // How many pipes the process's relays may hold at once (pipe_pool): each
  // costs two descriptors, which the connections themselves need first.
  static std::size_t PoolCeiling();
  virtual ~KernelPipe() = default;
  // Takes up to `max` bytes waiting on socket `fd` into the (empty) pipe.
  virtual KernelMove Fill(int fd, std::size_t max) = 0;
  // Hands up to `max` bytes held in the pipe to socket `fd`.
  virtual KernelMove Drain(int fd, std::size_t max) = 0;
  virtual std::size_t Capacity() const = 0;
};

}  // namespace orv::engine
