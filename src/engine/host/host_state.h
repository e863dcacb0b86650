// A readable account of what the tunnel holds in the host's network right
// now, for a problem report: the adapter (up or down, MTU, addresses), the
// routes and policy rules we own, and our firewall entries. Only reads.
#pragma once

#include <string>

namespace orv::engine {

// Never fails as a whole: a part that cannot be read says so in its place.
// Linux: our routing table, our two policy rules per family, table inet
// orvanta. Windows: the routes through the adapter and the kill switch's
// filters in our sublayer.
std::string DescribeHostState(const std::string& adapter);

}  // namespace orv::engine
