// Memory a burst of connections took comes back once they are gone: the
// allocator keeps freed blocks for reuse, and the service runs for days.
#pragma once

namespace orv::engine {

// Hands the allocator's free pages back to the system (a no-op where the
// allocator does so itself). Takes a few milliseconds on a large heap; call
// it seldom.
void ReturnFreedMemory();

}  // namespace orv::engine
