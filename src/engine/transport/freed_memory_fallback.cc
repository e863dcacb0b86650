// Allocators elsewhere (other than glibc's and Windows') return memory on
// their own schedule.
#include "engine/transport/relay_buffer.h"

namespace orv::engine {

void ReturnFreedMemory() {}

}  // namespace orv::engine
