#include "integration/app/virtual_display.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace orv::test {
namespace {

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // -noreset: by default the server resets whenever its last client leaves, and
  // a connection that comes during a reset fails; the tests' probes (xwininfo,
  // import) come and go while the app connects.
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset", nullptr};
  char* envp[] = {nullptr};
  if (posix_spawn(&pid_, "/usr/bin/Xvfb", &fa, nullptr, const_cast<char**>(argv), envp) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<WindowInfo> FindWindow(const std::string& display, const std::string& title) {
  std::string tree = capture("xwininfo -display " + display + " -root -tree 2>/dev/null");
  // 0x200004 "Orvanta": ("app" "App")  380x660+0+0  +0+0
  std::regex line("(0x[0-9a-f]+) \"" + title + "\": \\([^)]*\\)\\s+([0-9]+)x([0-9]+)\\+");
  std::smatch m;
  if (!std::regex_search(tree, m, line)) return std::nullopt;
  return WindowInfo{m[1], std::stoi(m[2]), std::stoi(m[3])};
}

int WindowColours(const std::string& display, const std::string& id, const std::string& png_path) {
  std::string shot = "import -display " + display + " -window " + id + " png:" + png_path + " 2>/dev/null";
  if (std::system(shot.c_str()) != 0) return 0;
  return std::atoi(capture("convert " + png_path + " -format %k info: 2>/dev/null").c_str());
}

}  // namespace orv::test
