#include "platform/installer_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace orv::platform {

LaunchResult LaunchInstaller(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // No terminal and no pipes of ours: the installer outlives the app.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::string silent = "/S";
  char* argv[] = {const_cast<char*>(path.c_str()), silent.data(), nullptr};
  pid_t pid = 0;
  // No shell: the path is passed as it is, never interpreted.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {LaunchOutcome::kFailed, ErrnoError(rc, "start " + path)};

  // Reap it whenever it ends, so it never lingers as a zombie of a running app.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {LaunchOutcome::kStarted, {}};
}

}  // namespace orv::platform
