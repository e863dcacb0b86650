// How many descriptors the process may hold open at once.
#pragma once

#include "base/error.h"

namespace orv::platform {

// Raises the soft limit on open descriptors to the hard one. Every relayed
// TCP flow holds several (its two sockets, and splice pipes), so the 1024
// service managers give by default serves only a couple of hundred flows.
Error RaiseDescriptorLimit();

}  // namespace orv::platform
