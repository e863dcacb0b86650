#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/run_command.h"

extern char** environ;

namespace orv::platform {
namespace {

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    // Only the tool's base name: the folder adds nothing to a message.
    text += (&a == &argv.front()) ? a.substr(a.rfind('/') + 1) : a;
  }
  return text;
}

int statusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

// How long one poll() may wait: short enough to notice a cancel, never past the
// context's deadline.
int pollBudget(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return 100;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<long long>(ms, 100));
}

// Waits for the child without blocking past the context; kills it when the
// context ends first.
Result<int> reap(pid_t pid, const Context& ctx) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return statusOf(st);
    if (r < 0 && errno != EINTR) return ErrnoError(errno, "waitpid");
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return ctx.Err();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const Context& ctx) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error::New("run command: program must be an absolute path");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return ErrnoError(rc, commandText(argv));
  }

  CommandOutput out;
  char buf[4096];
  for (;;) {
    if (ctx.Done()) break;
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, pollBudget(ctx));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.stdout_text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);

  auto status = reap(pid, ctx);
  if (!status) return Error::Wrap(commandText(argv) + ": " + status.error().message(), status.error());
  out.exit_status = *status;
  return out;
}

Result<CommandOutput> RunChecked(const std::vector<std::string>& argv, const Context& ctx) {
  auto out = RunCommand(argv, ctx);
  if (out && out->exit_status != 0) {
    return Error::New(commandText(argv) + ": exit status " + std::to_string(out->exit_status));
  }
  return out;
}

}  // namespace orv::platform
