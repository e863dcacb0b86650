// The local API as the app builds it: the page's files at "/" and the route table,
// over a store, backend client, account, controller, remote values and updater on
// the stand-in backend (HTTPS, reset before each test). The shell's operations are
// recorders; the control channel points at a path where no service listens.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/localapi/router_files.h"
#include "app/localapi/routes.h"
#include "unit/app/backend_fixture.h"

namespace orv::app::testing {

// What the routes asked of the window shell.
struct ShellRecord {
  std::mutex mu;  // guards every member below
  std::vector<std::string> opened;
  std::vector<std::string> copied;
  std::vector<std::chrono::steady_clock::time_point> quits;
};

class RoutesTest : public BackendTest {
 protected:
  // The shell's failures, chosen by the text handed over.
  static constexpr const char* kOpenFails = "mailto:nobody";
  static constexpr const char* kOpenFailureText = "没有可以打开链接的程序";
  static constexpr const char* kCopyFails = "clipboard busy";

  void SetUp() override {
    BackendTest::SetUp();
    ::setenv("ORVANTA_PIPE", (dirs_.root() + "/no-service").c_str(), 1);
    deps_.Store = OpenTestStore();
    ASSERT_NE(deps_.Store, nullptr);
    deps_.Api = NewApi(deps_.Store, Options({0}));
    deps_.Account = NewAccount(deps_.Api, deps_.Store);
    ControllerOptions co;
    co.start_service = [] { return Error::New("no service manager here"); };
    deps_.Ctl = NewController(deps_.Store, deps_.Account, co);
    deps_.Remote = NewRemote(deps_.Api, deps_.Store);
    deps_.Updater = NewUpdater(deps_.Api, deps_.Store);
    auto shell = shell_;
    deps_.OpenURL = [shell](const std::string& url) {
      std::lock_guard lk(shell->mu);
      shell->opened.push_back(url);
      return url == kOpenFails ? Error::New(kOpenFailureText) : Error();
    };
    deps_.Copy = [shell](const std::string& text) {
      std::lock_guard lk(shell->mu);
      shell->copied.push_back(text);
      return text != kCopyFails;
    };
    deps_.Quit = [shell] {
      std::lock_guard lk(shell->mu);
      shell->quits.push_back(std::chrono::steady_clock::now());
    };
    router_ = std::make_unique<Router>();
    ASSERT_FALSE(router_->Handle("/", FileHandler(PageFiles())));
    Error e = routes(*router_, app_ctx_, deps_);
    ASSERT_FALSE(e) << e.message();
  }

  void TearDown() override {
    // As at the app's end: the context first, then the router, whose last handler
    // waits for the background tasks.
    app_ctx_.Cancel();
    router_.reset();
    ::unsetenv("ORVANTA_PIPE");
  }

  // One request as the shell hands it over; `target` may carry a query.
  WebResponse Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    WebRequest req;
    req.method = method;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.body = body;
    return router_->Serve(std::move(req));
  }

  static std::string ErrorBody(const std::string& message) {
    return Json{{"error", message}}.dump() + "\n";
  }

  Context app_ctx_ = Context::Background().WithCancel();
  std::shared_ptr<ShellRecord> shell_ = std::make_shared<ShellRecord>();
  Deps deps_;
  std::unique_ptr<Router> router_;
};

}  // namespace orv::app::testing
