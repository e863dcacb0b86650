// The service program: the first argument picks the mode.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/utf8_path.h"
#include "platform/console.h"
#include "platform/openssl_config.h"
#include "platform/process.h"
#include "service/commands.h"
#include "service/run_modes.h"

namespace {

// Connection threads may still be running: end without running static
// destructors under them.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void printError(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  orv::platform::KeepOpenSslFromReadingConfig();
  orv::platform::UseUtf8ConsoleOutput();
  auto exe = orv::platform::ExecutablePath();
  if (!exe) {
    printError(exe.error().message());
    return 1;
  }
  const std::string programDir = orv::Utf8FromPath(orv::PathFromUtf8(*exe).parent_path());
  if (argc < 2) finish(orv::service::runService(programDir));

  const std::string_view word = argv[1];
  if (word == "debug") finish(orv::service::runDebug(programDir));
  for (const auto& command : orv::service::extraCommands()) {
    if (word == command.word) return command.run();
  }
  printError("未知命令 " + orv::GoQuote(word) + "（install | uninstall | debug）");
  return 1;
}
