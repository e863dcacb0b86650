#include <malloc.h>

#include "engine/transport/relay_buffer.h"

namespace orv::engine {

// glibc keeps freed chunks for reuse; this hands every arena's free pages
// back (not only the top of the heap).
void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace orv::engine
