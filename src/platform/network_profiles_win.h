// The registry backend of NetworkProfileStore with its root named, so tests can
// run it on keys of their own: every key path is taken below `root` (a key
// under HKEY_LOCAL_MACHINE; empty for the machine's own records).
#pragma once

#include <memory>
#include <string>

#include "platform/network_profiles.h"

namespace orv::platform {

std::unique_ptr<NetworkProfileStore> NewRegistryStore(std::string root);

}  // namespace orv::platform
