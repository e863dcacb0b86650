// The node list the backend hands out and the engine configuration it builds
// for a node and a mode from the template file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "reply.h"

namespace orv::devbackend {

struct Node {
  std::string id;
  std::string name;
  std::string region;
  bool ipv6 = false;
  Json outbound;  // always tagged "proxy"
};

// Reads {"id","name","region","ipv6","outbound"}; the outbound must be an object.
Result<Node> ParseNode(const Json& j);
Json NodeJson(const Node& n);

// "--node NAME,REGION,OUTBOUND_JSON_FILE[,ipv6]"; the id is the name in lower
// case with every other character than a letter or digit turned into "-".
Result<Node> NodeFromFlag(const std::string& flag);

// Two nodes with freedom outbounds, for a backend started without --node.
std::vector<Node> DefaultNodes();

class NodeList {
 public:
  explicit NodeList(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
  void Set(std::vector<Node> nodes);
  Json ListJson();
  std::optional<Node> Find(const std::string& id);

 private:
  // Guards nodes_; a leaf lock.
  std::mutex mu_;
  std::vector<Node> nodes_;
};

// The template file: {"common": document without "routing", "routing":
// {"global": ..., "smart": ...}}. Loaded once at start.
class ConfigTemplate {
 public:
  static Result<ConfigTemplate> Load(const std::string& path);
  bool HasMode(const std::string& mode) const;
  // The document for `node` in `mode`: the element tagged "proxy" becomes the
  // node's outbound and DNS asks for IPv6 only when the node carries it.
  Json Build(const Node& node, const std::string& mode) const;

 private:
  Json common_;
  Json routing_;
};

}  // namespace orv::devbackend
