/*
 * Turns node descriptions into Node values, keeps the current list, and builds a client
 * configuration for one node and routing mode. Nodes given as flags are converted to JSON and go
 * through ParseNode like any others, so the same checks apply to them. NodeList guards its vector
 * with a mutex, so the list can be replaced while requests read it. A ConfigTemplate is checked
 * once on loading and Build works on a copy of it, so one template serves many calls.
 */
#include "nodes.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace orv::devbackend {
namespace {

Result<Json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The false argument turns off exceptions; bad input gives a discarded value instead, tested on
  // the next line.
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return Error::New(path + " is not valid JSON");
  return j;
}

// Empty parts in the middle are kept but a trailing one is not: "a,,b" gives three parts and
// "a,b," gives two.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) parts.push_back(item);
  return parts;
}

}  // namespace

Result<Node> ParseNode(const Json& j) {
  if (!j.is_object()) return Error::New("a node is a JSON object");
  Node n;
  // A missing or non-string member reads as empty, so name and region may be left out, while an
  // empty id is refused below.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  n.id = text("id");
  n.name = text("name");
  n.region = text("region");
  auto v6 = j.find("ipv6");
  n.ipv6 = v6 != j.end() && v6->is_boolean() && v6->get<bool>();
  auto ob = j.find("outbound");
  if (n.id.empty()) return Error::New("node without id");
  if (ob == j.end() || !ob->is_object()) return Error::New("node " + n.id + " has no outbound object");
  n.outbound = *ob;
  // The app swaps the element tagged "proxy" for this object when it works
  // offline, so the tag has to travel with it.
  n.outbound["tag"] = "proxy";
  return n;
}

Json NodeJson(const Node& n) {
  return Json{{"id", n.id}, {"name", n.name}, {"region", n.region}, {"ipv6", n.ipv6}, {"outbound", n.outbound}};
}

Result<Node> NodeFromFlag(const std::string& flag) {
  std::vector<std::string> parts = SplitCommas(flag);
  if (parts.size() < 3 || parts.size() > 4 || (parts.size() == 4 && parts[3] != "ipv6")) {
    return Error::New("--node wants NAME,REGION,OUTBOUND_JSON_FILE[,ipv6], got " + flag);
  }
  Result<Json> outbound = ReadJsonFile(parts[2]);
  if (!outbound) return outbound.error();
  std::string id;
  // Each byte that is not a letter or digit becomes a dash, so "HK 01" turns into "hk-01". The
  // unsigned type keeps the value within the range isalnum accepts.
  for (unsigned char c : parts[0]) id.push_back(std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-');
  return ParseNode(Json{{"id", id}, {"name", parts[0]}, {"region", parts[1]}, {"ipv6", parts.size() == 4},
                        {"outbound", *outbound}});
}

std::vector<Node> DefaultNodes() {
  // These nodes do not pass through ParseNode, so the "proxy" tag is set by hand.
  Json freedom{{"protocol", "freedom"}, {"tag", "proxy"}};
  return {Node{"hk1", "香港 01", "HK", false, freedom}, Node{"jp1", "日本 01", "JP", false, freedom}};
}

void NodeList::Set(std::vector<Node> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}

Json NodeList::ListJson() {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Node& n : nodes_) list.push_back(NodeJson(n));
  return Json{{"nodes", list}};
}

std::optional<Node> NodeList::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const Node& n : nodes_) {
    // The result is a copy, so it stays usable after the lock is released and Set replaces the
    // list.
    if (n.id == id) return n;
  }
  return std::nullopt;
}

Result<ConfigTemplate> ConfigTemplate::Load(const std::string& path) {
  Result<Json> j = ReadJsonFile(path);
  if (!j) return j.error();
  ConfigTemplate t;
  // contains() is false for anything but an object, so a file holding an array or a number is
  // refused before operator[] could throw.
  if (!j->contains("common") || !(*j)["common"].is_object() || !j->contains("routing") ||
      !(*j)["routing"].is_object()) {
    return Error::New(path + ": needs objects \"common\" and \"routing\"");
  }
  t.common_ = (*j)["common"];
  t.routing_ = (*j)["routing"];
  if (!t.HasMode("global") || !t.HasMode("smart")) return Error::New(path + ": routing needs global and smart");
  return t;
}

bool ConfigTemplate::HasMode(const std::string& mode) const {
  return routing_.contains(mode) && routing_[mode].is_object();
}

// `mode` must have passed HasMode, because operator[] on a const Json does not allow a missing
// key. "global" and "smart" are assured by Load.
Json ConfigTemplate::Build(const Node& node, const std::string& mode) const {
  Json doc = common_;
  doc["routing"] = routing_[mode];
  if (doc.contains("outbounds") && doc["outbounds"].is_array()) {
    for (Json& ob : doc["outbounds"]) {
      // The whole element is replaced in place, so the order of the outbounds stays as in the
      // template.
      if (ob.is_object() && ob.value("tag", std::string()) == "proxy") ob = node.outbound;
    }
  }
  // A node without IPv6 has lookups limited to IPv4 addresses. A template with no "dns" object is
  // left as it is.
  if (doc.contains("dns") && doc["dns"].is_object()) doc["dns"]["queryStrategy"] = node.ipv6 ? "UseIP" : "UseIPv4";
  return doc;
}

}  // namespace orv::devbackend
