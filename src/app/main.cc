// The app's entry: one copy per user, then the long-lived objects in a fixed order,
// the router with the page and the local API, the window shell (or, with
// --headless, the loopback listener) and the two loops, until the user quits.
//
//   app [--headless [--url-file PATH]]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/account/account.h"
#include "app/backend/api.h"
#include "app/store/app_log.h"
#include "app/controller/controller.h"
#include "app/remote/refresh_loop.h"
#include "app/remote/remote.h"
#include "app/localapi/router.h"
#include "app/localapi/router_files.h"
#include "app/localapi/routes.h"
#include "app/shell.h"
#include "app/tray_report.h"
#include "app/store/store.h"
#include "app/update/updater.h"
#include "base/context.h"
#include "base/logger.h"
#include "build_settings.h"
#include "platform/console.h"
#include "platform/openssl_config.h"
#include "shell/headless/headless_shell.h"
#include "shell/core/quit_signals.h"
#include "shell/core/single_instance.h"
#include "shell/core/start_failure.h"
#include "shell/window_shell.h"

namespace orv::app {
namespace {

// The tray's quit item gives the service this long to stop the tunnel.
constexpr auto kQuitDisconnectLimit = std::chrono::seconds(15);
// A problem report from the tray is given up after this long.
constexpr auto kTrayReportLimit = std::chrono::seconds(30);

struct Args {
  bool headless = false;
  std::string url_file;
};

Result<Args> parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      args.headless = true;
    } else if (a == "--url-file" && i + 1 < argc) {
      args.url_file = argv[++i];
    } else {
      return Error::New("unknown argument " + a + "; usage: app [--headless [--url-file PATH]]");
    }
  }
  return args;
}

Result<std::unique_ptr<Shell>> makeShell(const Args& args, ShellOptions options) {
  if (args.headless) {
    auto shell = shell::NewHeadlessShell({std::move(options), args.url_file});
    if (!shell) return shell.error();
    return std::unique_ptr<Shell>(std::move(*shell));
  }
  return shell::NewWindowShell(std::move(options));
}

int run(const Args& args) {
  // A later copy only brings the first one's window forward.
  std::unique_ptr<shell::InstanceLock> instance;
  if (auto dir = shell::RuntimeDir()) {
    auto claim = shell::ClaimInstance(*dir, settings::kInstanceId);
    if (!claim) {
      log::Print("单实例锁失败：" + claim.error().message());
    } else if (*claim == nullptr) {
      return 0;
    } else {
      instance = std::move(*claim);
    }
  } else {
    log::Print("单实例锁失败：" + dir.error().message());
  }

  auto store = OpenStore();
  if (!store) {
    log::Print("打开数据目录失败：" + store.error().message());
    return 1;
  }
  (void)setupLog((*store)->dir());  // without a file, lines stay on standard error
  auto api = NewApi(*store);
  auto account = NewAccount(api, *store);
  auto ctl = NewController(*store, account);
  auto remote = NewRemote(api, *store);
  auto updater = NewUpdater(api, *store);
  updater->Launch = launchInstaller;
  Context app_ctx = Context::Background().WithCancel();

  auto router = std::make_shared<Router>();
  if (Error e = router->Handle("/", FileHandler(PageFiles()))) {
    log::Print("路由注册失败：" + e.message());
    return 1;
  }

  // The shell is made below; its callbacks reach it through this pointer.
  auto shell_slot = std::make_shared<Shell*>(nullptr);
  auto quit_item = [ctl, shell_slot, started = std::make_shared<std::atomic<bool>>(false)] {
    if (started->exchange(true)) return;
    // Off the shell's thread, so the window keeps painting while the service is
    // asked to stop; a fresh context, since the app's may already be ending.
    std::thread([ctl, shell_slot] {
      Context ctx = Context::Background().WithTimeout(kQuitDisconnectLimit);
      ctl->Disconnect(ctx);
      ctx.Cancel();
      (*shell_slot)->Quit();
    }).detach();
  };

  ShellOptions options;
  options.instance_id = settings::kInstanceId;
  options.webview_dir = (*store)->dir() + "/" + kWebViewFolder;
  if (auto dir = shell::RuntimeDir()) options.icon_dir = *dir;
  options.serve = [router](WebRequest req) { return router->Serve(std::move(req)); };
  options.on_toggle = [ctl, app_ctx] { ctl->Toggle(app_ctx); };
  options.on_quit = quit_item;
  // Off the shell's thread: the report waits on the service and a probe.
  options.on_report = [ctl, store = *store, shell_slot, app_ctx] {
    std::thread([ctl, store, shell_slot, app_ctx] {
      Context ctx = app_ctx.WithTimeout(kTrayReportLimit);
      ExportReportFromTray(ctx, *ctl, *store, **shell_slot);
      ctx.Cancel();
    }).detach();
  };
  auto made = makeShell(args, std::move(options));
  if (!made) {
    // The log has taken standard error's place by now; whoever started the app
    // should still see why it ended.
    std::string text = "窗口创建失败：" + made.error().message();
    log::Print(text);
    shell::ReportStartFailure(text);
    return 1;
  }
  std::shared_ptr<Shell> shell = std::move(*made);
  *shell_slot = shell.get();
  if (instance) instance->ServeShowRequests([shell] { shell->ShowWindow(); });
  ctl->SetOnChange([shell](const std::string& state, const std::string& tray) {
    shell->SetTray(TrayViewFor(state, tray));
  });
  shell::WatchQuitSignals(quit_item);

  Deps deps;
  deps.Ctl = ctl;
  deps.Account = account;
  deps.Api = api;
  deps.Store = *store;
  deps.Remote = remote;
  deps.Updater = updater;
  deps.OpenURL = [shell](const std::string& url) { return shell->OpenURL(url); };
  deps.Copy = [shell](const std::string& text) { return shell->Copy(text); };
  deps.ShowFile = [shell](const std::string& path) { return shell->ShowFile(path); };
  deps.Quit = [shell] { shell->Quit(); };
  if (Error e = routes(*router, app_ctx, deps)) {
    log::Print("路由注册失败：" + e.message());
    return 1;
  }

  std::thread([ctl, app_ctx] { ctl->Run(app_ctx); }).detach();
  std::thread([remote, updater, app_ctx] { refreshLoop(app_ctx, *remote, *updater); }).detach();

  Error err = shell->Run();
  app_ctx.Cancel();
  if (err) {
    log::Print("窗口程序运行失败：" + err.message());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orv::app

int main(int argc, char** argv) {
  orv::platform::KeepOpenSslFromReadingConfig();
  orv::platform::UseUtf8ConsoleOutput();
  auto args = orv::app::parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().message().c_str());
    return 1;
  }
  int status = orv::app::run(*args);
  // Tasks still running hold the app's objects; the process ends without waiting
  // for them, and without running destructors under their feet.
  std::fflush(stdout);
  std::_Exit(status);
}
