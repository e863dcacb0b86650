// The installer's helper: what the installer script cannot do cleanly itself.
// The installer unpacks it into its temporary folder for one run; it is never
// installed.
//
//   setup_helper stop-program PATH   end the processes that run the program PATH
//   setup_helper stop-service NAME   stop the service NAME (waiting up to 20 s)
//   setup_helper launch PATH         start PATH as the desktop's user, unelevated
//   setup_helper protect-folder PATH give the install folder PATH the access list
//                                    of installer/folder_access.h
//
// Exit status 0 on success, 1 after printing the reason, 2 for a wrong command
// line. Lines go to standard error, which the installer shows in its details.
#include <chrono>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/wide.h"
#include "installer/desktop_launch.h"
#include "installer/folder_access.h"
#include "installer/program_stop.h"
#include "service/install/service_setup.h"
#include "service/install/system_access.h"

namespace orv::installer {
namespace {

// The app quits by itself about a second after it started the installer.
constexpr auto kQuitGrace = std::chrono::seconds(5);

int fail(const Error& err) {
  log::Print(err.message());
  return 1;
}

int stopProgram(const std::string& path) {
  auto stopped = StopProgram(path, kQuitGrace);
  if (!stopped) return fail(stopped.error());
  if (*stopped > 0) log::Print("已结束 " + std::to_string(*stopped) + " 个进程：" + path);
  return 0;
}

int stopService(const std::string& name) {
  auto sys = service::RealSystemAccess();
  auto manager = service::connectManager(sys);
  if (!manager) return fail(manager.error());
  auto service = (*manager)->Open(name);
  if (!service) {
    log::Print("服务不存在");
    return 0;
  }
  if (!service::stopAndWait(sys, **service)) return fail(Error::New("服务未能停止：" + name));
  log::Print("服务已停止：" + name);
  return 0;
}

int launch(const std::string& path) {
  if (Error err = LaunchAsDesktopUser(path)) return fail(err);
  log::Print("已启动 " + path);
  return 0;
}

int protectFolder(const std::string& path) {
  if (Error err = ProtectInstallFolder(path)) return fail(err);
  log::Print("已设置安装文件夹的权限：" + path);
  return 0;
}

int run(const std::vector<std::string>& args) {
  log::SetOutput(log::Stderr());
  if (args.size() == 2) {
    if (args[0] == "stop-program") return stopProgram(args[1]);
    if (args[0] == "stop-service") return stopService(args[1]);
    if (args[0] == "launch") return launch(args[1]);
    if (args[0] == "protect-folder") return protectFolder(args[1]);
  }
  log::Print("usage: setup_helper stop-program PATH | stop-service NAME | launch PATH | protect-folder PATH");
  return 2;
}

}  // namespace
}  // namespace orv::installer

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(orv::Narrow(argv[i]));
  return orv::installer::run(args);
}
