#include <string>

#include "platform/module_loader.h"
#include "shell/core/shell_module.h"
#include "shell/window_shell.h"

namespace orv::shell {

Result<std::unique_ptr<app::Shell>> NewWindowShell(app::ShellOptions options) {
  const std::string file = platform::ModuleFileName(kShellModuleName);
  auto entry = platform::LoadModuleSymbol(kShellModuleName, kShellModuleEntry);
  if (!entry) return Error::New("无法加载窗口模块 " + file + "：" + entry.error().message());
  const ShellModule* module = reinterpret_cast<ShellModuleEntry>(*entry)();
  if (module == nullptr || module->interface_version != kShellModuleInterface) {
    return Error::New("窗口模块 " + file + " 的接口版本为 " +
                      (module != nullptr ? std::to_string(module->interface_version) : std::string("未知")) +
                      "，本程序需要 " + std::to_string(kShellModuleInterface) + "；请重新安装");
  }
  return module->new_shell(std::move(options));
}

}  // namespace orv::shell
