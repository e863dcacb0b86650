#include "shell/core/page_policy.h"

#include "app/localapi/router_respond.h"

namespace orv::shell {

std::optional<PageTarget> TargetInOrigin(std::string_view uri) {
  std::string_view origin = kPageOrigin;
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  // "https://app.orvanta.invalid.other/", ":8443", "@" and the like are elsewhere.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  PageTarget target;
  target.path = std::string(rest.substr(0, q));
  if (target.path.empty()) target.path = "/";
  if (q != std::string_view::npos) target.query = std::string(rest.substr(q + 1));
  return target;
}

bool AllowNavigation(std::string_view uri) { return TargetInOrigin(uri).has_value(); }

bool OpenNewWindowExternally(std::string_view uri) {
  if (TargetInOrigin(uri)) return false;
  return uri.starts_with("https://") || uri.starts_with("http://");
}

Error CheckExternalUrl(std::string_view url) {
  bool scheme = url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
  if (!scheme) return Error::New(app::kUnsupportedLinkText);
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f || c == '"') return Error::New(app::kUnsupportedLinkText);
  }
  return {};
}

}  // namespace orv::shell
