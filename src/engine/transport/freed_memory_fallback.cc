#include "engine/transport/freed_memory.h"

namespace orv::engine {

void ReturnFreedMemory() {}

}  // namespace orv::engine
