// The embedded web view as the window shell sees it, whatever engine stands behind
// it: it navigates, takes the size of the window's client area, reports the page's
// requests and navigations, and closes. The Windows shell's WebView2 backend
// implements it (webview2_win.cc); tests use fakes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orv::shell {

// One request of the page, as the web view hands it over.
struct PageRequest {
  std::string method;
  std::string uri;  // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer in the shape web views take it: a reason phrase beside the status and
// the headers as one block of "Name: value" lines joined by CR LF.
struct PageResponse {
  int status = 200;
  std::string reason;
  std::string headers;
  std::string body;
};

// Answers one request. Call it at most once, on the UI thread; it holds nothing
// of the engine's own, so it may be dropped on any thread (a web view that closes
// first ends its unanswered requests itself).
using Respond = std::function<void(PageResponse)>;

// What the web view reports, always on the UI thread.
struct WebViewEvents {
  std::function<void(PageRequest, Respond)> request;
  // A navigation of the top-level page is about to start; false cancels it.
  std::function<bool(const std::string& uri)> navigation;
  // The page asked for a new window; none ever opens.
  std::function<void(const std::string& uri)> new_window;
  // The engine behind this web view has ended (its browser process crashed):
  // the web view shows nothing any more and only a new one shows the page. The
  // shell fills this in; it may be empty.
  std::function<void()> gone;
};

class WebView {
 public:
  virtual ~WebView() = default;

  // UI thread only, like everything here.
  virtual void Navigate(const std::string& url) = 0;
  // The window's client area, in physical pixels.
  virtual void SetBounds(int width, int height) = 0;
  // Hidden or minimised windows stop drawing the page.
  virtual void SetVisible(bool visible) = 0;
  // The parent window moved (the engine places its pop-ups by it).
  virtual void ParentMoved() = 0;
  // Keyboard focus into the page.
  virtual void Focus() = 0;
  // Ends the page and its processes; nothing is reported afterwards.
  virtual void Close() = 0;
};

}  // namespace orv::shell
