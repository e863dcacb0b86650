// Unix stream socket backend of the control channel. Stands in for a named pipe
// with an access list: the socket file is 0660 in the channel's group, and every
// peer's credentials are checked by the kernel-reported SO_PEERCRED/SO_PEERGROUPS
// (taken at connect time, so a peer cannot swap identities afterwards).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "build_settings.h"
#include "platform/pipe.h"

namespace orv::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error::New("pipe path too long or empty: " + path);
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

// Milliseconds left before `deadline` for poll(); -1 = no deadline.
int pollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Error waitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline) return ErrIoTimeout;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n == 0) return ErrIoTimeout;
    if (errno != EINTR) return ErrnoError(errno, "poll");
  }
}

class UnixConn : public PipeConn {
 public:
  explicit UnixConn(Fd fd) : fd_(std::move(fd)) {}

  void SetDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }

  Result<std::size_t> Read(char* buf, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return ErrEndOfStream;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno, "read");
      if (Error e = waitReady(fd_.get(), POLLIN, deadline_)) return e;
    }
  }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno, "write");
      if (Error e = waitReady(fd_.get(), POLLOUT, deadline_)) return e;
    }
    return {};
  }

  // shutdown wakes a poll on the socket with end-of-stream / EPIPE; the
  // descriptor itself stays open until the object goes.
  void Interrupt() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  // The credentials the kernel took when the server called listen (for a
  // dialed socket): not changeable by the server afterwards.
  Result<PipeServer> Server() override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return ErrnoError(errno, "peer credentials");
    }
    return PipeServer{static_cast<std::uint64_t>(cred.pid), cred.uid == 0};
  }

 private:
  Fd fd_;
  std::optional<Clock::time_point> deadline_;
};

// Root always; otherwise the peer's primary or a supplementary group must be
// `allowedGid`.
bool peerPermitted(int fd, gid_t allowedGid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == 0 || cred.gid == allowedGid) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE) return false;
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  for (gid_t g : groups) {
    if (g == allowedGid) return true;
  }
  return false;
}

// The channel's group when it exists; otherwise our own group (root's, in the
// installed service).
std::optional<gid_t> channelGroup() {
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(settings::kPipeGroup, &grp, buf.data(), buf.size(), &found) == 0 && found) {
    return found->gr_gid;
  }
  return std::nullopt;
}

class UnixListener : public PipeListener {
 public:
  UnixListener(Fd sock, Fd wake, std::string path, gid_t allowedGid, dev_t dev, ino_t ino)
      : sock_(std::move(sock)), wake_(std::move(wake)), path_(std::move(path)),
        allowedGid_(allowedGid), dev_(dev), ino_(ino) {}

  ~UnixListener() override { Close(); }

  Result<std::unique_ptr<PipeConn>> Accept() override {
    for (;;) {
      if (closed_.load()) return ErrListenerClosed;
      pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno, "poll");
      }
      if (closed_.load() || p[1].revents) return ErrListenerClosed;
      Fd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return ErrnoError(errno, "accept");
      }
      if (!peerPermitted(conn.get(), allowedGid_)) continue;  // closed unread
      return std::unique_ptr<PipeConn>(std::make_unique<UnixConn>(std::move(conn)));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // Remove the path only while it is still ours: a successor may own it now.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  Fd sock_;
  Fd wake_;  // eventfd: written by Close to wake a pending Accept
  std::string path_;
  gid_t allowedGid_;
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Whether a server answers at `path`: ECONNREFUSED means a leftover file.
enum class Probe { Absent, Live, Stale };

Result<Probe> probe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Probe::Absent;
    return ErrnoError(errno, "stat " + path);
  }
  if (!S_ISSOCK(st.st_mode)) return Error::New(path + " exists and is not a socket");
  auto conn = DialPipe(path);
  if (conn.ok() || conn.error().Is(ErrPipeBusy)) return Probe::Live;
  if (conn.error().Is(ErrPipeNotFound)) return Probe::Stale;
  return conn.error();
}

Error alreadyServed(const std::string& path) {
  return Error::WithCode("listen " + path + ": another process already serves it", EADDRINUSE);
}

}  // namespace

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);

  auto state = probe(path);
  if (!state) return state.error();
  if (*state == Probe::Live) return alreadyServed(path);
  if (*state == Probe::Stale && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError(errno, "remove stale " + path);
  }

  // Bind under a private name, set mode and group, then hard-link into place:
  // the link fails if anyone got there first, and the path never shows a socket
  // with looser access.
  std::string staging = path + "." + std::to_string(::getpid()) + ".new";
  auto addr = unixAddress(staging);
  if (!addr) return addr.error();
  ::unlink(staging.c_str());
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return ErrnoError(errno, "socket");
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return ErrnoError(errno, "bind " + staging);
  }
  struct Unlinker {
    const std::string& p;
    ~Unlinker() { ::unlink(p.c_str()); }
  } unlinkStaging{staging};

  std::optional<gid_t> group = channelGroup();
  gid_t allowed = group ? *group : ::getegid();
  if (::chmod(staging.c_str(), 0660) != 0) return ErrnoError(errno, "chmod " + staging);
  if (group && ::chown(staging.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    return ErrnoError(errno, "chown " + staging);
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) return ErrnoError(errno, "listen " + staging);
  if (::link(staging.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return alreadyServed(path);
    return ErrnoError(errno, "link " + path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError(errno, "stat " + path);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    ::unlink(path.c_str());
    return ErrnoError(errno, "eventfd");
  }
  return std::unique_ptr<PipeListener>(std::make_unique<UnixListener>(
      std::move(sock), std::move(wake), path, allowed, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return addr.error();
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return ErrnoError(errno, "socket");
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      return Error::Wrap("dial " + path + ": " + ErrnoError(err).message(), ErrPipeNotFound);
    }
    if (err == EAGAIN) return Error::Wrap("dial " + path + ": all instances busy", ErrPipeBusy);
    return ErrnoError(err, "dial " + path);
  }
  return std::unique_ptr<PipeConn>(std::make_unique<UnixConn>(std::move(sock)));
}

}  // namespace orv::platform
