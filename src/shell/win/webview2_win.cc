#include "shell/win/webview2_win.h"

#include <shlwapi.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "app/localapi/router_respond.h"
#include "base/logger.h"
#include "base/wide.h"
#include "build_settings.h"
#include "base/windows_error.h"
#include "platform/module_loader.h"
#include "shell/win/com_win.h"

namespace orv::shell {
namespace {

using namespace wv2;

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>;
using RequestHandler = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationHandler = Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailedHandler = Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                      ICoreWebView2ProcessFailedEventArgs*>;

// Strings the runtime hands out are ours to free.
std::string takeString(LPWSTR text) {
  std::string out = text != nullptr ? Narrow(text) : std::string();
  ::CoTaskMemFree(text);
  return out;
}

// At most `limit` bytes: the router cuts a body there anyway.
std::string readStream(IStream* stream, std::size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    ULONG got = 0;
    ULONG want = static_cast<ULONG>(std::min(sizeof(chunk), limit - out.size()));
    HRESULT hr = stream->Read(chunk, want, &got);
    out.append(chunk, got);
    if (FAILED(hr) || hr == S_FALSE || got == 0) break;
  }
  return out;
}

PageRequest readRequest(ICoreWebView2WebResourceRequest* request) {
  PageRequest out;
  LPWSTR text = nullptr;
  if (SUCCEEDED(request->get_Uri(&text))) out.uri = takeString(text);
  text = nullptr;
  if (SUCCEEDED(request->get_Method(&text))) out.method = takeString(text);
  ComRef<ICoreWebView2HttpRequestHeaders> headers;
  ComRef<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (SUCCEEDED(request->get_Headers(headers.put())) && headers && SUCCEEDED(headers->GetIterator(it.put())) && it) {
    BOOL more = FALSE;
    while (SUCCEEDED(it->get_HasCurrentHeader(&more)) && more) {
      LPWSTR name = nullptr, value = nullptr;
      if (SUCCEEDED(it->GetCurrentHeader(&name, &value))) out.headers.emplace_back(takeString(name), takeString(value));
      if (FAILED(it->MoveNext(&more))) break;
    }
  }
  ComRef<IStream> content;
  if (SUCCEEDED(request->get_Content(content.put())) && content) {
    out.body = readStream(content.get(), app::kMaxBodyBytes + 1);
  }
  return out;
}

template <class Args>
std::string uriOf(Args* args) {
  LPWSTR text = nullptr;
  return SUCCEEDED(args->get_Uri(&text)) ? takeString(text) : std::string();
}

// The page's requests waiting for the router, each with the runtime's objects
// that answer it. UI thread only: the answer handed to the router holds a weak
// reference and a number, never a COM object, so the thread that drops it (the
// router's, when the window is already gone) releases nothing of the runtime's.
class PendingAnswers {
 public:
  explicit PendingAnswers(ComRef<ICoreWebView2Environment> env) : env_(std::move(env)) {}

  std::uint64_t Add(ComRef<ICoreWebView2WebResourceRequestedEventArgs> args, ComRef<ICoreWebView2Deferral> deferral) {
    entries_.emplace(++last_, Entry{std::move(args), std::move(deferral)});
    return last_;
  }

  // Answers request `id` through its deferral; nothing when it was ended already.
  void Answer(std::uint64_t id, const PageResponse& response) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    auto body = ComRef<IStream>::Adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                                           static_cast<UINT>(response.body.size())));
    ComRef<ICoreWebView2WebResourceResponse> made;
    if (env_ && body &&
        SUCCEEDED(env_->CreateWebResourceResponse(body.get(), response.status, Widen(response.reason).c_str(),
                                                  Widen(response.headers).c_str(), made.put()))) {
      entry.args->put_Response(made.get());
    }
    // Without an answer the request fails in the page, which then shows its error.
    entry.deferral->Complete();
  }

  // Before the web view closes: every request left ends unanswered and every
  // object of the runtime held here is released, on this thread.
  void EndAll() {
    std::map<std::uint64_t, Entry> left;
    left.swap(entries_);
    for (auto& [id, entry] : left) entry.deferral->Complete();
    left.clear();
    env_ = {};
  }

 private:
  struct Entry {
    ComRef<ICoreWebView2WebResourceRequestedEventArgs> args;
    ComRef<ICoreWebView2Deferral> deferral;
  };
  ComRef<ICoreWebView2Environment> env_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t last_ = 0;
};

class WebView2 final : public WebView {
 public:
  WebView2(ComRef<ICoreWebView2Controller> controller, ComRef<ICoreWebView2> view,
           std::shared_ptr<PendingAnswers> pending)
      : controller_(std::move(controller)), view_(std::move(view)), pending_(std::move(pending)) {}
  ~WebView2() override { Close(); }

  void Navigate(const std::string& url) override {
    if (view_) view_->Navigate(Widen(url).c_str());
  }
  void SetBounds(int width, int height) override {
    if (controller_) controller_->put_Bounds(RECT{0, 0, width, height});
  }
  void SetVisible(bool visible) override {
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void ParentMoved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void Focus() override {
    if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
  }
  void Close() override {
    if (pending_) pending_->EndAll();
    pending_.reset();
    if (controller_) controller_->Close();
    view_ = {};
    controller_ = {};
  }

 private:
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> view_;
  std::shared_ptr<PendingAnswers> pending_;
};

// The web view's settings, background and event handlers, on a fresh controller.
Result<std::unique_ptr<WebView>> configure(const ComRef<ICoreWebView2Environment>& env,
                                           ComRef<ICoreWebView2Controller> controller, bool dev_tools,
                                           std::shared_ptr<const WebViewEvents> events) {
  ComRef<ICoreWebView2> view;
  HRESULT hr = controller->get_CoreWebView2(view.put());
  if (FAILED(hr) || !view) return WebView2Error(FAILED(hr) ? hr : E_POINTER, "get_CoreWebView2");

  // Painted before the page has loaded (the window's own colour shows until
  // the controller exists).
  ComRef<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller->QueryInterface(ICoreWebView2Controller2::kIid, reinterpret_cast<void**>(controller2.put()))) &&
      controller2) {
    controller2->put_DefaultBackgroundColor(
        Color{app::kWindowBackground[3], app::kWindowBackground[0], app::kWindowBackground[1], app::kWindowBackground[2]});
  }

  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(dev_tools ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(dev_tools ? TRUE : FALSE);
    // The page talks to the app over its own origin only.
    settings->put_IsWebMessageEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
  }

  EventRegistrationToken token{};
  auto pending = std::make_shared<PendingAnswers>(env);
  auto on_request = RequestHandler::Make([pending, events](ICoreWebView2*,
                                                           ICoreWebView2WebResourceRequestedEventArgs* raw) {
    auto args = ComRef<ICoreWebView2WebResourceRequestedEventArgs>::Share(raw);
    ComRef<ICoreWebView2WebResourceRequest> request;
    ComRef<ICoreWebView2Deferral> deferral;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(args->GetDeferral(deferral.put())) || !deferral) {
      return S_OK;  // left to the web view, which fails it
    }
    PageRequest page_request = readRequest(request.get());
    const std::uint64_t id = pending->Add(std::move(args), std::move(deferral));
    std::weak_ptr<PendingAnswers> answers = pending;
    events->request(std::move(page_request), [answers, id](PageResponse response) {
      if (auto live = answers.lock()) live->Answer(id, response);
    });
    return S_OK;
  });
  // Every URI, so that nothing outside the page's origin is fetched either.
  hr = view->AddWebResourceRequestedFilter(L"*", kWebResourceContextAll);
  if (SUCCEEDED(hr)) hr = view->add_WebResourceRequested(on_request.get(), &token);
  if (FAILED(hr)) return WebView2Error(hr, "WebResourceRequested");

  auto on_navigation = NavigationHandler::Make([events](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    if (!events->navigation(uriOf(args))) args->put_Cancel(TRUE);
    return S_OK;
  });
  hr = view->add_NavigationStarting(on_navigation.get(), &token);
  if (FAILED(hr)) return WebView2Error(hr, "NavigationStarting");

  auto on_new_window = NewWindowHandler::Make([events](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);  // no window of the web view's own
    events->new_window(uriOf(args));
    return S_OK;
  });
  hr = view->add_NewWindowRequested(on_new_window.get(), &token);
  if (FAILED(hr)) return WebView2Error(hr, "NewWindowRequested");

  // COREWEBVIEW2_PROCESS_FAILED_KIND: after the browser process has exited the
  // web view is closed for good and only a new one recovers; after the main
  // frame's renderer has exited the page shows an error until reloaded. The
  // other kinds recover by themselves.
  auto on_failure = ProcessFailedHandler::Make([events](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
    ProcessFailedKind kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    if (kind == kBrowserProcessExited) {
      log::Print("网页视图的浏览器进程意外退出，重新创建网页视图");
      if (events->gone) events->gone();
    } else if (kind == kRenderProcessExited && sender != nullptr) {
      log::Print("网页视图的页面进程意外退出，重新载入页面");
      sender->Reload();
    }
    return S_OK;
  });
  hr = view->add_ProcessFailed(on_failure.get(), &token);
  if (FAILED(hr)) return WebView2Error(hr, "ProcessFailed");

  return std::unique_ptr<WebView>(new WebView2(std::move(controller), std::move(view), std::move(pending)));
}

// One creation under way: `ready` is called once, whichever step ends it.
struct Creation {
  WebView2Options options;
  std::shared_ptr<const WebViewEvents> events;
  WebViewReady ready;
  bool finished = false;

  void finish(Result<std::unique_ptr<WebView>> result) {
    if (finished) return;
    finished = true;
    ready(std::move(result));
  }
};

}  // namespace

Result<CreateEnvironmentWithOptionsFn> LoadWebView2Loader() {
  auto symbol = platform::LoadModuleSymbol(kLoaderModule, kCreateEnvironmentExport);
  if (!symbol) {
    return Error::New("无法加载 " + platform::ModuleFileName(kLoaderModule) + "（应与程序在同一文件夹）：" +
                      symbol.error().message() + "；请重新安装 Orvanta");
  }
  return reinterpret_cast<CreateEnvironmentWithOptionsFn>(*symbol);
}

Error WebView2Error(HRESULT hr, const char* step) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    // The installer adds the runtime only when it carries Microsoft's
    // bootstrapper; otherwise the user needs to know where to get it.
    return Error::WithCode(std::string("未找到 Microsoft Edge WebView2 运行时，请从 ") + settings::kWebView2DownloadUrl +
                               " 下载安装后再打开 Orvanta",
                           hr);
  }
  return Error::WithCode(std::string("无法启动网页视图（") + step + "）：" + WindowsError(hr).message(), hr);
}

WebViewFactory WebView2Factory(WebView2Options options) {
  return [options](HWND parent, WebViewEvents events, WebViewReady ready) -> Error {
    auto creation = std::make_shared<Creation>();
    creation->options = options;
    creation->events = std::make_shared<const WebViewEvents>(std::move(events));
    creation->ready = std::move(ready);

    auto environment_done = EnvironmentDone::Make([creation, parent](HRESULT hr, ICoreWebView2Environment* raw) {
      if (FAILED(hr) || raw == nullptr) {
        creation->finish(WebView2Error(FAILED(hr) ? hr : E_POINTER, "CreateCoreWebView2Environment"));
        return S_OK;
      }
      auto env = ComRef<ICoreWebView2Environment>::Share(raw);
      auto controller_done = ControllerDone::Make([creation, env](HRESULT hr, ICoreWebView2Controller* made) {
        if (FAILED(hr) || made == nullptr) {
          creation->finish(WebView2Error(FAILED(hr) ? hr : E_POINTER, "CreateCoreWebView2Controller"));
          return S_OK;
        }
        creation->finish(configure(env, ComRef<ICoreWebView2Controller>::Share(made), creation->options.dev_tools,
                                   creation->events));
        return S_OK;
      });
      HRESULT started = env->CreateCoreWebView2Controller(parent, controller_done.get());
      if (FAILED(started)) creation->finish(WebView2Error(started, "CreateCoreWebView2Controller"));
      return S_OK;
    });

    std::wstring folder = Widen(options.user_data_dir);
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    HRESULT hr = options.create_environment(nullptr, folder.c_str(), nullptr, environment_done.get());
    if (FAILED(hr)) {
      creation->finished = true;  // a late call of the handler changes nothing
      return WebView2Error(hr, "CreateCoreWebView2EnvironmentWithOptions");
    }
    return {};
  };
}

}  // namespace orv::shell
