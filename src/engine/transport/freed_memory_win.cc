#include "engine/transport/freed_memory.h"

#include <malloc.h>

namespace orv::engine {

void ReturnFreedMemory() {
  // The C runtime's heap: decommits what it holds free.
  ::_heapmin();
}

}  // namespace orv::engine
