// The page's own URL scheme in the web view: every request the page makes under
// "orvanta://app/" is turned into a WebRequest, served by the app's router on a
// worker thread (handlers may wait on the backend), and answered on the GTK thread.
#pragma once

#include <string>

#include "app/shell.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace orv::shell {

inline constexpr const char* kPageScheme = "orvanta";
// The start page; the page's relative fetches ("api/view") resolve beneath it.
inline constexpr const char* kPageOrigin = "orvanta://app";

void RegisterPageScheme(WebKitWebContext* context, app::ServeFn serve);

}  // namespace orv::shell
