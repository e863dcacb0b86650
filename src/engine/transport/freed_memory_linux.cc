#include "engine/transport/freed_memory.h"

#include <malloc.h>

namespace orv::engine {

void ReturnFreedMemory() {
  // glibc's; every arena, free pages inside the heap included.
  ::malloc_trim(0);
}

}  // namespace orv::engine
