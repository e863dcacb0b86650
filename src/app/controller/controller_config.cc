#include "app/controller/controller_config.h"

#include <algorithm>

namespace orv::app {
namespace {

// Form escaping: unreserved characters stay, a space becomes "+", every other
// byte becomes %XX.
std::string escapeFormValue(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escapeFormValue(key) + "=" + escapeFormValue(value);
  }
  return out;
}

Result<std::string> withNode(Json document, const Node& node) {
  auto outbound = ParseJson(node.outbound);
  if (!outbound) return outbound.error();

  if (auto it = document.find("outbounds"); it != document.end() && it->is_array()) {
    for (Json& element : *it) {
      if (!element.is_object()) continue;
      auto tag = element.find("tag");
      if (tag != element.end() && tag->is_string() && tag->get<std::string>() == "proxy") element = *outbound;
    }
  }
  if (auto it = document.find("dns"); it != document.end() && it->is_object()) {
    (*it)["queryStrategy"] = node.ipv6 ? "UseIP" : "UseIPv4";
  }
  return EncodeJson(document);
}

}  // namespace orv::app
