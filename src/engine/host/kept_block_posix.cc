#include "engine/host/host_network.h"

namespace orv::engine {

// The leftover clean-up here removes the firewall table whole: no block is
// kept to lift.
Error RemoveKeptBlock() { return {}; }

}  // namespace orv::engine
