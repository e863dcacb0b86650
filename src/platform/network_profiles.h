// What the tunnel's virtual adapter leaves behind in the system: the network
// records kept for it, seen as the Windows registry shows them (keys under the
// local machine with subkeys and string values), and the adapter's driver.
// Windows: the registry and wintun.dll. POSIX: NetworkManager connection
// profiles and a leftover TUN interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::platform {

// One subkey per network profile, named by its identifier; value "ProfileName".
inline constexpr std::string_view kNetworkProfilesKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
// Subkeys "Unmanaged" and "Managed", each with one subkey per network signature;
// values "ProfileGuid" and "Description".
inline constexpr std::string_view kNetworkSignaturesKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures";

class NetworkProfileStore {
 public:
  virtual ~NetworkProfileStore() = default;
  // Names of the subkeys of `key`. An error when the key cannot be opened for
  // listing; a failure part-way through ends the list early.
  virtual Result<std::vector<std::string>> ListSubKeys(std::string_view key) = 0;
  // The string value `name` of `key`.
  virtual Result<std::string> ReadString(std::string_view key, std::string_view name) = 0;
  // Deletes a key that has no subkeys.
  virtual Error DeleteKey(std::string_view key) = 0;
  // Removes the adapter's driver (POSIX: the leftover interface; the kernel's
  // TUN driver itself stays).
  virtual Error RemoveAdapterDriver() = 0;
};

// The system's store, for the adapter named `adapter`.
std::unique_ptr<NetworkProfileStore> OpenNetworkProfileStore(std::string_view adapter);

}  // namespace orv::platform
