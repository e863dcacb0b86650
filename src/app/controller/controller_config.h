// The pieces of a configuration request and of the offline amendment of a cached
// configuration document.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/store/api_json.h"
#include "app/controller/controller_node.h"
#include "base/error.h"

namespace orv::app {

// The platform the backend builds configurations for.
inline constexpr const char* kConfigPlatform = "windows";

// A form query: keys sorted, keys and values escaped as form values ("a b&c" ->
// "a+b%26c").
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// A cached document made fit for `node`: every element of "outbounds" that is an
// object tagged exactly "proxy" becomes the node's outbound, and an object "dns"
// gets "queryStrategy" "UseIP" (node carries IPv6) or "UseIPv4". Everything else
// passes through. Errors: the node's outbound is not JSON; the result cannot be
// encoded.
Result<std::string> withNode(Json document, const Node& node);

}  // namespace orv::app
