// Named lists from the asset folder, for "geosite:NAME" and "geoip:NAME":
// geosite.dat and geoip.dat, the published protobuf lists of this family of
// routing rules.
//   GeoSiteList { repeated GeoSite entry = 1 }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2 }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3 }
//               (Type as DomainKind: 0 keyword, 1 regexp, 2 domain, 3 full)
//   Attribute   { string key = 1; oneof { bool bool_value = 2; int64 int_value = 3 } }
//   GeoIPList   { repeated GeoIP entry = 1 }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3 }
//   CIDR        { bytes ip = 1 (4 or 16 bytes); uint32 prefix = 2 }
// Codes are compared ignoring case (the files hold "CN"). "geosite:NAME@ATTR"
// is the entries of NAME carrying attribute ATTR, "NAME@!ATTR" those without.
// "geoip:private" is built in. The names come from a document a user may
// write, so a name is a plain word (never a path); a file is read only as a
// regular file of bounded size, and its bytes are parsed with every length
// checked, so a damaged or hostile file is refused, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

enum class ListKind { GeoIp, GeoSite };

// Several times the size of the published lists.
inline constexpr std::size_t kMaxListBytes = 64u << 20;

inline constexpr char kGeoSiteFile[] = "geosite.dat";
inline constexpr char kGeoIpFile[] = "geoip.dat";

// Letters, digits, '-' and '_' (geosite names also '!', as in
// "geolocation-!cn", and one "@attribute" or "@!attribute"); no separators
// or dots, so a name is never read as a path.
bool ValidListName(ListKind kind, std::string_view name);

// The asset folder from the engine's variable; "" when unset.
std::string AssetDir();

// One domain of a geosite list: the file's type number (DomainKind for 0-3)
// and its value, which points into the file's bytes.
struct SiteEntry {
  std::uint64_t type = 0;
  std::string_view value;
};

// Reads the geosite lists `names` ("cn", "cn@ads") out of geosite.dat's
// bytes, calling `add(i, entry)` for each entry of names[i] in file order.
// Returns which names' codes the file holds. An error for bytes that are not
// such a list; the context's error once it ends.
Result<std::vector<bool>> ParseGeoSite(const Context& ctx, std::string_view dat, const std::vector<std::string>& names,
                                       const std::function<void(std::size_t, const SiteEntry&)>& add);

struct GeoIpList {
  std::vector<IpPrefix> prefixes;
  bool reverse = false;      // the list is every address outside the prefixes
  std::size_t skipped = 0;   // entries that are not an address and prefix length
};

// Reads the geoip lists `codes` out of geoip.dat's bytes; nullopt for a code
// the file lacks. Errors as ParseGeoSite.
Result<std::vector<std::optional<GeoIpList>>> ParseGeoIp(const Context& ctx, std::string_view dat,
                                                         const std::vector<std::string>& codes);

}  // namespace orv::engine
