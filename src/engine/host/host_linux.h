// What the Linux side of host/ shares between installing our routes and kill
// switch and describing them: recognising our entries in a dump, and the
// firewall library. Linux only.
#pragma once

#include <linux/netlink.h>

#include <string>

#include "base/error.h"

namespace orv::engine {

// Runs `script` as one libnftables transaction; its output, or the library's
// first line of complaint.
Result<std::string> runNft(const std::string& script);
// "inet orvanta", as nft scripts name our table.
extern const std::string firewallTable;

// Whether a rule or route of a dump is one of ours.
bool ourRule(const nlmsghdr& h);
bool ourRoute(const nlmsghdr& h);

}  // namespace orv::engine
