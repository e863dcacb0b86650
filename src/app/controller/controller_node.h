// A node of the vendor's network as the backend lists it, and its file forms:
// the node list document (GET /v1/nodes, nodes.json) and the last connect's
// node (session.json). The outbound is kept as the exact text received, since
// it goes on to the engine unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::app {

inline constexpr const char* kNodesCache = "nodes.json";
inline constexpr const char* kSessionCache = "session.json";

struct Node {
  std::string id;        // "id"; the value kept in the settings' node choice
  std::string name;      // "name"
  std::string region;    // "region"
  bool ipv6 = false;     // "ipv6": the node carries IPv6
  std::string outbound;  // "outbound": raw JSON text; empty when the member was absent

  friend bool operator==(const Node&, const Node&) = default;
};

// Decoding is lenient in the usual way (absent members and null leave a field
// as it is, unknown members are ignored) and strict about types.
Result<Node> DecodeNode(std::string_view text);
std::string EncodeNode(const Node& node);

// {"nodes": [...]}; an absent or null list decodes as empty.
Result<std::vector<Node>> DecodeNodeList(std::string_view text);
std::string EncodeNodeList(const std::vector<Node>& nodes);

// session.json: {"node": N}; an absent or null node decodes as an empty Node.
Result<Node> DecodeSession(std::string_view text);
std::string EncodeSession(const Node& node);

}  // namespace orv::app
