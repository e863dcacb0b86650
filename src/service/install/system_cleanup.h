// Removing what the tunnel's adapter left in the system after uninstalling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/network_profiles.h"

namespace orv::service {

// The adapter's name, and the name its network records carry.
inline constexpr std::string_view kAdapterName = "Orvanta";

// Removes the adapter driver and the adapter's network records; reports
// through log lines only.
void cleanupSystem(platform::NetworkProfileStore& store);

struct ProfileRemoval {
  int deleted = 0;  // profiles deleted (signatures are not counted)
  Error error;      // the profile deletion that stopped the run
};

// Deletes the network profiles that belong to the adapter `name` and the
// signatures that point at them or carry the adapter's name.
ProfileRemoval removeNetworkProfiles(platform::NetworkProfileStore& store, std::string_view name);

// True for "Orvanta" and "Orvanta 2", false for "Orvanta2", "orvanta" and
// "My Orvanta": the name itself, or the name and a space at the start.
bool belongsToAdapter(std::string_view value, std::string_view name);

// Subkey names of `key`; empty when it cannot be listed.
std::vector<std::string> subKeys(platform::NetworkProfileStore& store, std::string_view key);

// The string value `name` of `key`; empty when it cannot be read.
std::string regString(platform::NetworkProfileStore& store, std::string_view key, std::string_view name);

}  // namespace orv::service
