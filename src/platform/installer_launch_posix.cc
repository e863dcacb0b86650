#include "platform/installer_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace orv::platform {
namespace {

// The descriptor the child gets the file on, and the name its exec goes through:
// the checked file itself, whatever the path names by then.
constexpr int kChildFd = 3;
constexpr const char* kChildPath = "/proc/self/fd/3";

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Only the user (or root) may have written or replaced it.
Error ownedAndPrivate(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid()) return Error::New(what + " is not the user's own");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error::New(what + " can be written by others");
  return {};
}

}  // namespace

Result<HeldInstaller> HeldInstaller::Open(const std::string& path) {
  const std::string folder = folderOf(path);
  struct stat dir {};
  if (::lstat(folder.c_str(), &dir) != 0) return ErrnoError(errno, "stat " + folder);
  if (!S_ISDIR(dir.st_mode)) return Error::New(folder + " is not a folder");
  if (Error e = ownedAndPrivate(dir, folder)) return e;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  HeldInstaller held(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file");
  if (Error e = ownedAndPrivate(st, path)) return e;
  return held;
}

void HeldInstaller::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<size_t> HeldInstaller::Read(char* data, size_t n) {
  ssize_t got;
  do got = ::read(static_cast<int>(handle_), data, n);
  while (got < 0 && errno == EINTR);
  if (got < 0) return ErrnoError(errno, "read " + path_);
  return static_cast<size_t>(got);
}

LaunchResult LaunchInstaller(const HeldInstaller& file) {
  const std::string& path = file.path();
  const std::string folder = folderOf(path);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // No terminal and no pipes of ours: the installer outlives the app.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // dup2 clears close-on-exec on the copy, which an interpreted file still needs open.
  posix_spawn_file_actions_adddup2(&actions, static_cast<int>(file.handle()), kChildFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::string silent = "/S";
  char* argv[] = {const_cast<char*>(path.c_str()), silent.data(), nullptr};
  pid_t pid = 0;
  // No shell: nothing is interpreted; the exec goes through the held descriptor.
  int rc = posix_spawn(&pid, kChildPath, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {LaunchOutcome::kFailed, ErrnoError(rc, "start " + path)};

  // Reap it whenever it ends, so it never lingers as a zombie of a running app.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {LaunchOutcome::kStarted, {}};
}

Error CheckPublisher(const HeldInstaller&, const std::string& publisher) {
  if (publisher.empty()) return {};
  return Error::New("no Authenticode check on this system, and the build names a publisher");
}

}  // namespace orv::platform
