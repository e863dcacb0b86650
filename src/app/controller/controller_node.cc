#include "app/controller/controller_node.h"

#include "base/rawjson.h"

namespace orv::app {
namespace {

using rawjson::Kind;

Error wrongType(std::string_view raw, const std::string& key, const char* want) {
  return Error::New(std::string("json: cannot unmarshal ") + rawjson::KindName(rawjson::KindOf(raw)) +
                    " into field " + key + " of type " + want);
}

// The members of an object; an empty list for null.
Result<std::vector<rawjson::Member>> objectMembers(std::string_view text) {
  if (Error e = rawjson::Validate(text)) return e;
  if (rawjson::KindOf(text) == Kind::Null) return std::vector<rawjson::Member>{};
  return rawjson::ScanObject(text);
}

Error readText(const rawjson::Member& m, std::string& out) {
  Kind k = rawjson::KindOf(m.raw);
  if (k == Kind::Null) return {};
  if (k != Kind::String) return wrongType(m.raw, m.name, "string");
  auto text = rawjson::DecodeString(m.raw);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

Error readNode(std::string_view text, Node& node) {
  auto members = objectMembers(text);
  if (!members) return members.error();
  for (const rawjson::Member& m : *members) {
    Error e;
    if (m.name == "id") {
      e = readText(m, node.id);
    } else if (m.name == "name") {
      e = readText(m, node.name);
    } else if (m.name == "region") {
      e = readText(m, node.region);
    } else if (m.name == "ipv6") {
      Kind k = rawjson::KindOf(m.raw);
      if (k == Kind::True || k == Kind::False) {
        node.ipv6 = k == Kind::True;
      } else if (k != Kind::Null) {
        e = wrongType(m.raw, m.name, "bool");
      }
    } else if (m.name == "outbound") {
      node.outbound = std::string(m.raw);  // null included: it is passed on as it came
    }
    if (e) return e;
  }
  return {};
}

// The raw value of member `name` of an object (empty when absent), and the
// object's own errors.
Result<std::string_view> memberRaw(std::string_view text, std::string_view name) {
  auto members = objectMembers(text);
  if (!members) return members.error();
  const rawjson::Member* m = rawjson::Find(*members, name);
  return m == nullptr ? std::string_view() : m->raw;
}

}  // namespace

Result<Node> DecodeNode(std::string_view text) {
  Node node;
  if (Error e = readNode(text, node)) return e;
  return node;
}

std::string EncodeNode(const Node& node) {
  return "{\"id\":" + rawjson::EncodeString(node.id) + ",\"name\":" + rawjson::EncodeString(node.name) +
         ",\"region\":" + rawjson::EncodeString(node.region) + ",\"ipv6\":" + (node.ipv6 ? "true" : "false") +
         ",\"outbound\":" + (node.outbound.empty() ? std::string("null") : node.outbound) + "}";
}

Result<std::vector<Node>> DecodeNodeList(std::string_view text) {
  auto list = memberRaw(text, "nodes");
  if (!list) return list.error();
  std::vector<Node> nodes;
  if (list->empty() || rawjson::KindOf(*list) == Kind::Null) return nodes;
  if (rawjson::KindOf(*list) != Kind::Array) return wrongType(*list, "nodes", "list");
  auto elements = rawjson::ScanArray(*list);
  if (!elements) return elements.error();
  for (std::string_view element : *elements) {
    auto node = DecodeNode(element);
    if (!node) return node.error();
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::string EncodeNodeList(const std::vector<Node>& nodes) {
  std::string out = "{\"nodes\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ",";
    out += EncodeNode(nodes[i]);
  }
  return out + "]}";
}

Result<Node> DecodeSession(std::string_view text) {
  auto node = memberRaw(text, "node");
  if (!node) return node.error();
  if (node->empty()) return Node{};
  return DecodeNode(*node);
}

std::string EncodeSession(const Node& node) { return "{\"node\":" + EncodeNode(node) + "}"; }

}  // namespace orv::app
