// Where the page may go: its own origin, under which the web view hands every
// request to the app's router, and nothing else. The host lies in a reserved
// top-level domain, so no name of it ever resolves and the web view alone answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::shell {

inline constexpr const char* kPageHostName = "app.orvanta.invalid";
inline constexpr const char* kPageOrigin = "https://app.orvanta.invalid";
// What the window opens (the router's "/").
inline constexpr const char* kPageStartUrl = "https://app.orvanta.invalid/";

// The request target of a URI of the page's origin, still percent-encoded.
struct PageTarget {
  std::string path;   // "/" at least
  std::string query;  // without "?"
};

// The target when `uri` is of the page's origin (scheme, host and default port
// exactly); nullopt for any other.
std::optional<PageTarget> TargetInOrigin(std::string_view uri);

// The page navigates only within its origin.
bool AllowNavigation(std::string_view uri);

// A window the page asks for (a link with a target, window.open) never opens in
// the app; web links outside the origin go to the system browser instead.
bool OpenNewWindowExternally(std::string_view uri);

// What OpenURL hands to the system: web and mail links only, and nothing the
// system's command line could split (spaces, quotes, control characters).
// Otherwise the local API's "unsupported link" error.
Error CheckExternalUrl(std::string_view url);

}  // namespace orv::shell
