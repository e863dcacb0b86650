// Named lists from the asset folder, for "geoip:NAME" and "geosite:NAME":
//   <asset dir>/geoip/NAME.txt    one address or CIDR prefix per line
//   <asset dir>/geosite/NAME.txt  one domain entry per line ("domain:x",
//                                 "full:x", "keyword:x", "regexp:x" or plain)
// Empty lines and lines starting with '#' are skipped. "geoip:private" is
// built in. The names come from a document a user may write, so a name is a
// plain word (never a path) and a list is read only as a regular file of
// bounded size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/netaddr.h"

namespace orv::engine {

enum class ListKind { GeoIp, GeoSite };

// Far above the largest published country lists.
inline constexpr std::size_t kMaxListBytes = 64u << 20;

// Letters, digits, '-' and '_' (geosite names also '!', as in "geolocation-!cn");
// no separators or dots, so a name never leaves its folder.
bool ValidListName(ListKind kind, std::string_view name);

// The asset folder from the engine's variable; "" when unset.
std::string AssetDir();

Result<std::vector<IpPrefix>> LoadGeoIp(const Context& ctx, const std::string& assetDir, const std::string& name);
Result<std::vector<std::string>> LoadGeoSite(const Context& ctx, const std::string& assetDir,
                                             const std::string& name);

}  // namespace orv::engine
