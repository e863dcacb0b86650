// A stand-in for WebView2Loader.dll, built by the tests (Wine has no WebView2
// runtime). Its export records each call as a line in the file named by
// ORVANTA_WEBVIEW2_LOG and behaves as ORVANTA_WEBVIEW2_MODE says:
//   fail:HRESULT       returns HRESULT at once (a missing runtime is 0x80070002)
//   late-fail:HRESULT  returns S_OK and hands HRESULT to the completion handler
//                      later, from the caller's message loop, as the runtime does
//   fake               plays the runtime: an environment, a controller and a web
//                      view of its own (the interfaces of webview2_abi_win.h), and,
//                      once the shell navigates, a page that makes the requests,
//                      navigations and new windows of script(), recording what the
//                      shell does with each; StandinFinished() then returns true.
//   fake:pending       the same, and one more request (/api/slow) that counts
//                      for nothing: the router answers it only after the window
//                      is gone
//   fake:browser-crash the page's script, then ProcessFailed (the browser
//                      process exited), then the script again in whatever web
//                      view the shell makes next
//   fake:render-crash  the same with the main frame's renderer exited
// Every object of the fake runtime records a Release on another thread than
// the window's (the one that asked for the environment) and counts itself
// while it lives (StandinLiveObjects). It checks how the shell uses the
// interfaces, not their slot order, which shares our declarations: the slot
// test (webview2_abi_test.cc) checks that against the documented order.
#include <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <typeinfo>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/win/com_win.h"
#include "shell/win/webview2_abi_win.h"

namespace {

using namespace orv::shell::wv2;

std::string env(const char* name) {
  char value[1024];
  DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A string the caller frees with CoTaskMemFree, as the runtime hands them out.
LPWSTR taskString(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out, n);
  return out;
}

// Control characters shown, so that one record stays one line.
std::string visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void record(const std::string& line) {
  std::string path = env("ORVANTA_WEBVIEW2_LOG");
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Work for later, from the caller's message loop (the runtime answers that way,
// never inside the call that asked).
std::deque<std::function<void()>> later_work;

void CALLBACK runLater(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  if (later_work.empty()) return;
  auto fn = std::move(later_work.front());
  later_work.pop_front();
  fn();
}

void later(std::function<void()> fn) {
  later_work.push_back(std::move(fn));
  SetTimer(nullptr, 0, 0, runLater);
}

std::string mode() { return env("ORVANTA_WEBVIEW2_MODE"); }

// The window's thread: the one that asked for the environment.
std::atomic<DWORD> window_thread{0};
std::atomic<int> live_objects{0};

// Reference counting for the fakes, as for the shell's own objects, and a
// record of each Release off the window's thread: COM objects of a
// single-threaded apartment belong to their thread.
template <class Interface, class Self>
class Object : public orv::shell::ComObject<Interface, Self> {
 public:
  Object() { ++live_objects; }
  ~Object() { --live_objects; }
  ULONG STDMETHODCALLTYPE Release() override {
    if (GetCurrentThreadId() != window_thread) record(std::string("release off the window's thread: ") + typeid(Self).name());
    return orv::shell::ComObject<Interface, Self>::Release();
  }
};

#define UNUSED_SLOT(name) \
  HRESULT STDMETHODCALLTYPE name(Unused*) override { return E_NOTIMPL; }

// ---- requests ----

class FakeIterator final : public Object<ICoreWebView2HttpHeadersCollectionIterator, FakeIterator> {
 public:
  explicit FakeIterator(std::vector<std::pair<std::string, std::string>> headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (at_ >= headers_.size()) return E_INVALIDARG;
    *name = taskString(headers_[at_].first);
    *value = taskString(headers_[at_].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    *has = at_ < headers_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    if (at_ < headers_.size()) ++at_;
    *has = at_ < headers_.size();
    return S_OK;
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t at_ = 0;
};

class FakeHeaders final : public Object<ICoreWebView2HttpRequestHeaders, FakeHeaders> {
 public:
  explicit FakeHeaders(std::vector<std::pair<std::string, std::string>> headers) : headers_(std::move(headers)) {}
  UNUSED_SLOT(GetHeader)
  UNUSED_SLOT(GetHeaders)
  UNUSED_SLOT(Contains)
  UNUSED_SLOT(SetHeader)
  UNUSED_SLOT(RemoveHeader)
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    *out = new FakeIterator(headers_);
    return S_OK;
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

struct ScriptedRequest {
  std::string method, uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeRequest final : public Object<ICoreWebView2WebResourceRequest, FakeRequest> {
 public:
  explicit FakeRequest(ScriptedRequest r) : r_(std::move(r)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(r_.uri);
    return S_OK;
  }
  UNUSED_SLOT(put_Uri)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = taskString(r_.method);
    return S_OK;
  }
  UNUSED_SLOT(put_Method)
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = r_.body.empty() ? nullptr
                               : SHCreateMemStream(reinterpret_cast<const BYTE*>(r_.body.data()),
                                                   static_cast<UINT>(r_.body.size()));
    return S_OK;
  }
  UNUSED_SLOT(put_Content)
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    *headers = new FakeHeaders(r_.headers);
    return S_OK;
  }

 private:
  ScriptedRequest r_;
};

class FakeResponse final : public Object<ICoreWebView2WebResourceResponse, FakeResponse> {
 public:
  FakeResponse(int status, std::string reason, std::string headers, std::string body)
      : text(std::to_string(status) + " " + reason + " [" + visible(headers) + "] " + visible(body)) {}
  const std::string text;
};

class FakeDeferral final : public Object<ICoreWebView2Deferral, FakeDeferral> {
 public:
  explicit FakeDeferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!done_) return E_UNEXPECTED;  // twice
    auto done = std::move(done_);
    done_ = nullptr;
    done();
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

class FakeRequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs, FakeRequestArgs> {
 public:
  explicit FakeRequestArgs(ScriptedRequest r) : uri_(r.uri), request_(new FakeRequest(std::move(r))) {}
  ~FakeRequestArgs() {
    request_->Release();
    if (response_ != nullptr) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  UNUSED_SLOT(get_Response)
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response->AddRef();
    if (response_ != nullptr) response_->Release();
    response_ = static_cast<FakeResponse*>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override;

 private:
  std::string uri_;
  FakeRequest* request_;
  FakeResponse* response_ = nullptr;
};

// ---- navigation and windows ----

class FakeNavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs, FakeNavigationArgs> {
 public:
  explicit FakeNavigationArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  UNUSED_SLOT(get_IsUserInitiated)
  UNUSED_SLOT(get_IsRedirected)
  UNUSED_SLOT(get_RequestHeaders)
  UNUSED_SLOT(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::string uri_;
};

class FakeNewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs, FakeNewWindowArgs> {
 public:
  explicit FakeNewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  UNUSED_SLOT(put_NewWindow)
  UNUSED_SLOT(get_NewWindow)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    this->handled = handled != FALSE;
    return S_OK;
  }
  bool handled = false;

 private:
  std::string uri_;
};

class FakeSettings final : public Object<ICoreWebView2Settings, FakeSettings> {
 public:
  UNUSED_SLOT(get_IsScriptEnabled)
  UNUSED_SLOT(put_IsScriptEnabled)
  UNUSED_SLOT(get_IsWebMessageEnabled)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put("webmessage", v); }
  UNUSED_SLOT(get_AreDefaultScriptDialogsEnabled)
  UNUSED_SLOT(put_AreDefaultScriptDialogsEnabled)
  UNUSED_SLOT(get_IsStatusBarEnabled)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("statusbar", v); }
  UNUSED_SLOT(get_AreDevToolsEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("devtools", v); }
  UNUSED_SLOT(get_AreDefaultContextMenusEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return put("contextmenus", v); }
  UNUSED_SLOT(get_AreHostObjectsAllowed)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return put("hostobjects", v); }

 private:
  HRESULT put(const char* what, BOOL v) {
    record(std::string("setting ") + what + "=" + (v ? "on" : "off"));
    return S_OK;
  }
};

// What the fake page does once the shell has navigated it.
struct Step {
  enum Kind { kRequest, kNavigation, kNewWindow } kind;
  ScriptedRequest request;  // kRequest; uri alone for the others
  bool counts = true;  // a request the page waits for before it is finished
};

const std::vector<Step>& script() {
  static const std::vector<Step> steps = [] {
    std::vector<Step> out = {
      {Step::kRequest, {"GET", "https://app.orvanta.invalid/", {{"Accept", "text/html"}}, ""}},
      {Step::kRequest,
       {"POST", "https://app.orvanta.invalid/api/echo?x=1", {{"Content-Type", "application/json"}}, "{\"a\":\"订阅\"}"}},
      {Step::kRequest, {"GET", "https://tracker.example/pixel.gif", {}, ""}},
      {Step::kNavigation, {"", "https://orvanta.example/elsewhere", {}, ""}},
      {Step::kNewWindow, {"", "javascript:alert(1)", {}, ""}},
    };
    if (mode() == "fake:pending") out.push_back({Step::kRequest, {"GET", "https://app.orvanta.invalid/api/slow", {}, ""}, false});
    return out;
  }();
  return steps;
}

// UI thread only, like everything of the fake runtime.
int answered = 0;  // requests of this round of the script answered so far
bool played = false;  // every step of this round taken
int rounds = 0;  // of the script, finished
std::atomic<bool> finished{false};

int scriptedRequests() {
  int n = 0;
  for (const Step& s : script()) n += s.kind == Step::kRequest && s.counts;
  return n;
}

void failProcess(ProcessFailedKind kind);

// Once every step was taken and every request answered: finished, or in the
// crash modes, after the first round, the failure.
void finishWhenDone() {
  if (finished || !played || answered < scriptedRequests()) return;
  played = false;
  answered = 0;
  const bool crash = mode() == "fake:browser-crash" || mode() == "fake:render-crash";
  if (++rounds < 2 && crash) {
    failProcess(mode() == "fake:browser-crash" ? kBrowserProcessExited : kRenderProcessExited);
    return;
  }
  finished = true;
  record("finished");
}

HRESULT FakeRequestArgs::GetDeferral(ICoreWebView2Deferral** out) {
  AddRef();
  *out = new FakeDeferral([this] {
    record("answer " + uri_ + " " + (response_ != nullptr ? response_->text : std::string("(none)")));
    if (uri_.find("/api/slow") == std::string::npos) ++answered;
    finishWhenDone();
    Release();
  });
  return S_OK;
}

class FakeProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs, FakeProcessFailedArgs> {
 public:
  explicit FakeProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  ProcessFailedKind kind_;
};

class FakeWebView;
FakeWebView* playing = nullptr;  // the web view whose page runs the script

class FakeWebView final : public Object<ICoreWebView2, FakeWebView> {
 public:
  ~FakeWebView() {
    if (playing == this) playing = nullptr;
    for (IUnknown* h : {static_cast<IUnknown*>(on_request_), static_cast<IUnknown*>(on_navigation_),
                        static_cast<IUnknown*>(on_new_window_), static_cast<IUnknown*>(on_failure_)}) {
      if (h != nullptr) h->Release();
    }
  }

  void Fail(ProcessFailedKind kind) {
    record("process failed kind=" + std::to_string(kind));
    if (on_failure_ == nullptr) return;
    auto* args = new FakeProcessFailedArgs(kind);
    on_failure_->Invoke(this, args);
    args->Release();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = new FakeSettings();
    return S_OK;
  }
  UNUSED_SLOT(get_Source)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    std::string target = narrow(uri);
    record("navigate " + target);
    if (!navigation(target)) return S_OK;
    startScript();
    return S_OK;
  }
  UNUSED_SLOT(NavigateToString)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(on_navigation_, handler, token);
  }
  UNUSED_SLOT(remove_NavigationStarting)
  UNUSED_SLOT(add_ContentLoading)
  UNUSED_SLOT(remove_ContentLoading)
  UNUSED_SLOT(add_SourceChanged)
  UNUSED_SLOT(remove_SourceChanged)
  UNUSED_SLOT(add_HistoryChanged)
  UNUSED_SLOT(remove_HistoryChanged)
  UNUSED_SLOT(add_NavigationCompleted)
  UNUSED_SLOT(remove_NavigationCompleted)
  UNUSED_SLOT(add_FrameNavigationStarting)
  UNUSED_SLOT(remove_FrameNavigationStarting)
  UNUSED_SLOT(add_FrameNavigationCompleted)
  UNUSED_SLOT(remove_FrameNavigationCompleted)
  UNUSED_SLOT(add_ScriptDialogOpening)
  UNUSED_SLOT(remove_ScriptDialogOpening)
  UNUSED_SLOT(add_PermissionRequested)
  UNUSED_SLOT(remove_PermissionRequested)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return keep(on_failure_, handler, token);
  }
  UNUSED_SLOT(remove_ProcessFailed)
  UNUSED_SLOT(AddScriptToExecuteOnDocumentCreated)
  UNUSED_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  UNUSED_SLOT(ExecuteScript)
  UNUSED_SLOT(CapturePreview)
  HRESULT STDMETHODCALLTYPE Reload() override {
    record("reload");
    startScript();
    return S_OK;
  }
  UNUSED_SLOT(PostWebMessageAsJson)
  UNUSED_SLOT(PostWebMessageAsString)
  UNUSED_SLOT(add_WebMessageReceived)
  UNUSED_SLOT(remove_WebMessageReceived)
  UNUSED_SLOT(CallDevToolsProtocolMethod)
  UNUSED_SLOT(get_BrowserProcessId)
  UNUSED_SLOT(get_CanGoBack)
  UNUSED_SLOT(get_CanGoForward)
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  UNUSED_SLOT(GetDevToolsProtocolEventReceiver)
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(on_new_window_, handler, token);
  }
  UNUSED_SLOT(remove_NewWindowRequested)
  UNUSED_SLOT(add_DocumentTitleChanged)
  UNUSED_SLOT(remove_DocumentTitleChanged)
  UNUSED_SLOT(get_DocumentTitle)
  UNUSED_SLOT(AddHostObjectToScript)
  UNUSED_SLOT(RemoveHostObjectFromScript)
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  UNUSED_SLOT(add_ContainsFullScreenElementChanged)
  UNUSED_SLOT(remove_ContainsFullScreenElementChanged)
  UNUSED_SLOT(get_ContainsFullScreenElement)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return keep(on_request_, handler, token);
  }
  UNUSED_SLOT(remove_WebResourceRequested)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) override {
    record("filter " + narrow(uri) + " context=" + std::to_string(context));
    return S_OK;
  }

 private:
  template <class Handler>
  HRESULT keep(Handler*& slot, Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    handler->AddRef();
    if (slot != nullptr) slot->Release();
    slot = handler;
    token->value = reinterpret_cast<std::intptr_t>(handler);
    return S_OK;
  }

  bool navigation(const std::string& uri) {
    if (on_navigation_ == nullptr) return true;
    auto* args = new FakeNavigationArgs(uri);
    on_navigation_->Invoke(this, args);
    bool go = !args->cancelled;
    args->Release();
    record("navigation " + uri + (go ? " allowed" : " cancelled"));
    return go;
  }

  void startScript() {
    playing = this;
    AddRef();
    later([this] {
      play(0);
      Release();
    });
  }

  // The script's steps, one per turn of the caller's loop.
  void play(std::size_t step) {
    if (step >= script().size()) {
      played = true;
      finishWhenDone();
      return;
    }
    const Step& s = script()[step];
    switch (s.kind) {
      case Step::kRequest:
        if (on_request_ != nullptr) {
          auto* args = new FakeRequestArgs(s.request);
          on_request_->Invoke(this, args);
          args->Release();
        }
        break;
      case Step::kNavigation:
        navigation(s.request.uri);
        break;
      case Step::kNewWindow:
        if (on_new_window_ != nullptr) {
          auto* args = new FakeNewWindowArgs(s.request.uri);
          on_new_window_->Invoke(this, args);
          record("new window " + s.request.uri + (args->handled ? " handled" : " opened"));
          args->Release();
        }
        break;
    }
    AddRef();
    later([this, step] {
      play(step + 1);
      Release();
    });
  }

  ICoreWebView2WebResourceRequestedEventHandler* on_request_ = nullptr;
  ICoreWebView2NavigationStartingEventHandler* on_navigation_ = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* on_new_window_ = nullptr;
  ICoreWebView2ProcessFailedEventHandler* on_failure_ = nullptr;
};

// From the loop, as the runtime raises its events.
void failProcess(ProcessFailedKind kind) {
  if (playing == nullptr) return;
  playing->AddRef();
  later([view = playing, kind] {
    view->Fail(kind);
    view->Release();
  });
}

class FakeController final : public Object<ICoreWebView2Controller2, FakeController> {
 public:
  explicit FakeController(HWND parent) : parent_(parent) {}
  ~FakeController() {
    if (view_ != nullptr) view_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, ICoreWebView2Controller2::kIid)) {
      AddRef();
      *out = static_cast<ICoreWebView2Controller2*>(this);
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }
  UNUSED_SLOT(get_IsVisible)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record(std::string("visible ") + (visible ? "yes" : "no"));
    return S_OK;
  }
  UNUSED_SLOT(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
           std::to_string(r.bottom));
    return S_OK;
  }
  UNUSED_SLOT(get_ZoomFactor)
  UNUSED_SLOT(put_ZoomFactor)
  UNUSED_SLOT(add_ZoomFactorChanged)
  UNUSED_SLOT(remove_ZoomFactorChanged)
  UNUSED_SLOT(SetBoundsAndZoomFactor)
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override { return S_OK; }
  UNUSED_SLOT(add_MoveFocusRequested)
  UNUSED_SLOT(remove_MoveFocusRequested)
  UNUSED_SLOT(add_GotFocus)
  UNUSED_SLOT(remove_GotFocus)
  UNUSED_SLOT(add_LostFocus)
  UNUSED_SLOT(remove_LostFocus)
  UNUSED_SLOT(add_AcceleratorKeyPressed)
  UNUSED_SLOT(remove_AcceleratorKeyPressed)
  UNUSED_SLOT(get_ParentWindow)
  UNUSED_SLOT(put_ParentWindow)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(std::string("close") + (IsWindow(parent_) ? "" : " after the window"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }
  UNUSED_SLOT(get_DefaultBackgroundColor)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    record("background " + std::to_string(c.A) + " " + std::to_string(c.R) + " " + std::to_string(c.G) + " " +
           std::to_string(c.B));
    return S_OK;
  }

 private:
  HWND parent_;
  FakeWebView* view_ = new FakeWebView();
};

class FakeEnvironment final : public Object<ICoreWebView2Environment, FakeEnvironment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    record(std::string("controller parent=") + (IsWindow(parent) ? "window" : "none"));
    handler->AddRef();
    later([parent, handler] {
      auto* controller = new FakeController(parent);
      handler->Invoke(S_OK, controller);
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    std::string body;
    if (content != nullptr) {
      char chunk[4096];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(chunk, sizeof chunk, &got)) && got > 0) body.append(chunk, got);
    }
    *out = new FakeResponse(status, narrow(reason), narrow(headers), body);
    return S_OK;
  }
};

}  // namespace

extern "C" __declspec(dllexport) BOOL WINAPI StandinFinished() { return finished ? TRUE : FALSE; }
extern "C" __declspec(dllexport) int WINAPI StandinLiveObjects() { return live_objects; }

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  bool sta = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_MAINSTA || type == APTTYPE_STA);
  record("create browser=" + narrow(browser_folder) + " data=" + narrow(user_data_folder) +
         " options=" + (options != nullptr ? "set" : "none") + " handler=" + (handler != nullptr ? "set" : "none") +
         " sta=" + (sta ? "1" : "0"));
  if (handler == nullptr) return E_POINTER;
  window_thread = GetCurrentThreadId();

  const std::string mode = ::mode();
  auto code = [&](std::size_t prefix) {
    return static_cast<HRESULT>(std::strtoul(mode.c_str() + prefix, nullptr, 16));
  };
  if (mode.rfind("fail:", 0) == 0) return code(5);
  if (mode.rfind("late-fail:", 0) == 0) {
    HRESULT result = code(10);
    handler->AddRef();
    later([handler, result] {
      handler->Invoke(result, nullptr);
      handler->Release();
    });
    return S_OK;
  }
  if (mode == "fake" || mode.rfind("fake:", 0) == 0) {
    handler->AddRef();
    later([handler] {
      auto* environment = new FakeEnvironment();
      handler->Invoke(S_OK, environment);
      environment->Release();
      handler->Release();
    });
    return S_OK;
  }
  return E_NOTIMPL;
}
