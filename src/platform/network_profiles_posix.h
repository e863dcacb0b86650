// The NetworkManager backend of NetworkProfileStore with its folders and tools
// named, so tests can point it at scratch folders.
//
// Mapping: the profiles key lists one subkey per keyfile in the connections
// folder, named by the file name, whose "ProfileName" is the keyfile's
// [connection] id=. NetworkManager keeps no separate signature records for a
// profile, so both signature keys are empty. The adapter driver is the
// interface of the adapter's name, removed when it is a leftover TUN device.
#pragma once

#include <memory>
#include <string>

#include "platform/network_profiles.h"

namespace orv::platform {

struct NetworkManagerPaths {
  std::string connections_dir = "/etc/NetworkManager/system-connections";
  // Told to reload its profiles after one was deleted; skipped when missing.
  std::string nmcli = "/usr/bin/nmcli";
  std::string ip = "/usr/sbin/ip";
  std::string sys_class_net = "/sys/class/net";
};

std::unique_ptr<NetworkProfileStore> NewNetworkManagerStore(std::string adapter, NetworkManagerPaths paths);

}  // namespace orv::platform
