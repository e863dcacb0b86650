// Named lists from the asset folder, for "geoip:NAME" and "geosite:NAME":
//   <asset dir>/geoip/NAME.txt    one address or CIDR prefix per line
//   <asset dir>/geosite/NAME.txt  one domain entry per line ("domain:x",
//                                 "full:x", "keyword:x", "regexp:x" or plain)
// Empty lines and lines starting with '#' are skipped. "geoip:private" is
// built in.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/netaddr.h"

namespace orv::engine {

// The asset folder from the engine's variable; "" when unset.
std::string AssetDir();

Result<std::vector<IpPrefix>> LoadGeoIp(const std::string& assetDir, const std::string& name);
Result<std::vector<std::string>> LoadGeoSite(const std::string& assetDir, const std::string& name);

}  // namespace orv::engine
