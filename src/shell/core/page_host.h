// The page's side of a window shell, over any WebView: each request of the page's
// origin goes to the app's router on a thread of its own (a value endpoint may wait
// on the backend; the UI thread must not) and its answer comes back through the UI
// thread; a request for any other origin is refused at once; the page stays in its
// origin; a new window for a web link becomes the system browser's.
#pragma once

#include <functional>
#include <string>

#include "app/shell.h"
#include "shell/core/web_view.h"

namespace orv::shell {

// Runs a function on the UI thread later. Any thread.
using PostToUi = std::function<void(std::function<void()>)>;

struct PageHostParts {
  app::ServeFn serve;
  PostToUi post;
  // The shell's OpenURL (any thread).
  std::function<Error(const std::string&)> open_url;
};

WebViewEvents PageEvents(PageHostParts parts);

}  // namespace orv::shell
