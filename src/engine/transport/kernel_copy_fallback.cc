// Platforms without a kernel path: the relay copies through user space.
#include "engine/transport/kernel_copy.h"

namespace orv::engine {

std::unique_ptr<KernelPipe> KernelPipe::Open() { return nullptr; }

std::size_t KernelPipe::PoolCeiling() { return 0; }

}  // namespace orv::engine
