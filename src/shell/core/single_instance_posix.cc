/*
 * Takes a lock file without waiting, and the outcome decides which role this process plays. The
 * winner binds a Unix socket beside the lock, and ServeShowRequests then accepts connections on a
 * thread, each one counting as a request to show the window. The loser connects to that socket
 * through tellShow and gets a null lock back. Held carries both descriptors and the thread, and
 * the destructor stops the thread before it releases either descriptor.
 */
#include "shell/core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orv::shell {

struct InstanceLock::Held {
  int lock_fd;
  int listen_fd;
  std::atomic<bool> closing{false};
  std::thread server;
};

namespace {

constexpr char kShowLine[] = "show\n";
// A later copy may start while the first is between taking the lock and listening.
constexpr int kConnectTries = 40;
constexpr auto kConnectRetryEvery = std::chrono::milliseconds(50);

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path, a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) return Error::New("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<int> listenAt(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "socket");
  ::unlink(path.c_str());  // left by a copy that ended; we hold the lock now
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::listen(fd, 4) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "listen " + path);
  }
  return fd;
}

bool tellShow(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return false;
  // 40 tries with 50 ms after each failure give the holder about two seconds to start listening.
  for (int i = 0; i < kConnectTries; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      // Sends the 5 bytes without the NUL; MSG_NOSIGNAL turns a holder that hangs up into an error
      // instead of a fatal SIGPIPE.
      bool ok = ::send(fd, kShowLine, sizeof(kShowLine) - 1, MSG_NOSIGNAL) > 0;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(kConnectRetryEvery);
  }
  return false;
}

}  // namespace

Result<std::string> RuntimeDir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d != '\0') return std::string(d);
  std::string dir = "/tmp/orvanta-runtime-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(errno, "mkdir " + dir);
  // /tmp is shared: the folder must be ours and closed to others, or someone else
  // could stand in for the first copy.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name fails the folder test
  // below. Mode 0700 passes that test; 0750 leaves 050 after the mask and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoError(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error::New("unsafe runtime folder " + dir);
  }
  return dir;
}

Result<std::unique_ptr<InstanceLock>> ClaimInstance(const std::string& dir, const std::string& id) {
  std::string base = dir + "/" + id;
  // Without O_CLOEXEC a program started by the app would inherit the descriptor and keep the lock
  // after the app ended.
  int lock_fd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return ErrnoError(errno, "open " + base + ".lock");
  // The kernel drops a flock when its last descriptor closes, even after a crash, so a leftover
  // lock file does not block the next start.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e != EWOULDBLOCK) return ErrnoError(e, "lock " + base + ".lock");
    tellShow(base + ".sock");
    return std::unique_ptr<InstanceLock>();
  }
  auto listen_fd = listenAt(base + ".sock");
  if (!listen_fd) {
    ::close(lock_fd);
    return listen_fd.error();
  }
  auto held = std::make_unique<InstanceLock::Held>();
  held->lock_fd = lock_fd;
  held->listen_fd = *listen_fd;
  // The constructor is private and open to this friend function, which make_unique is not.
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(held)));
}

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

void InstanceLock::ServeShowRequests(std::function<void()> on_show) {
  Held* h = held_.get();
  h->server = std::thread([h, on_show = std::move(on_show)] {
    while (!h->closing) {
      int fd = ::accept4(h->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      // Whatever the later copy sent, its start means "show".
      char buf[16];
      (void)::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      ::close(fd);
      // Checked again because the destructor may have begun while this connection was being
      // handled.
      if (!h->closing) on_show();
    }
  });
}

InstanceLock::~InstanceLock() {
  held_->closing = true;
  ::shutdown(held_->listen_fd, SHUT_RDWR);  // wakes accept
  // Joined before the descriptors close, so the thread cannot accept on a number that has been
  // reused. The join also waits for a running on_show, which therefore must not wait for this
  // destructor. There is no thread if ServeShowRequests was not called.
  if (held_->server.joinable()) held_->server.join();
  ::close(held_->listen_fd);
  ::close(held_->lock_fd);
}

}  // namespace orv::shell
