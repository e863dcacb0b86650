#include <windows.h>

#include <malloc.h>

#include "engine/transport/relay_buffer.h"

namespace orv::engine {

// The C runtime's heap first, then the process heap it draws from.
void ReturnFreedMemory() {
  _heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace orv::engine
