#include "platform/descriptor_limit.h"

namespace orv::platform {

// Windows sets no per-process limit on sockets and handles that a start could
// raise; there is nothing to do.
Error RaiseDescriptorLimit() { return {}; }

}  // namespace orv::platform
