/*
 * Runs one HTTPS server on the loopback address and switches it between answering, refusing and
 * closing connections. The port is fixed by the first successful start, and every later server or
 * closer socket binds that same port. SetDead first takes down whatever holds the port and then
 * starts what the new mode needs, all under the mutex. Stopped servers are parked with their
 * threads in a list, and Stop joins them at the end; after that no mode change is accepted.
 */
#include "https_listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orv::devbackend {
namespace {

constexpr size_t kWorkerThreads = 32;

}  // namespace

Result<DeadMode> ParseDeadMode(const std::string& s) {
  if (s == "off" || s.empty()) return DeadMode::kOff;
  if (s == "refuse") return DeadMode::kRefuse;
  if (s == "close") return DeadMode::kClose;
  return Error::New("mode is one of off, refuse, close");
}

const char* DeadModeName(DeadMode m) {
  switch (m) {
    case DeadMode::kRefuse:
      return "refuse";
    case DeadMode::kClose:
      return "close";
    case DeadMode::kOff:
      break;
  }
  return "off";
}

Error HttpsListener::Start(int port) {
  std::lock_guard lock(mu_);
  port_ = port;
  return StartServerLocked();
}

Error HttpsListener::StartServerLocked() {
  auto server = std::make_unique<httplib::SSLServer>(tls_.server_cert.c_str(), tls_.server_key.c_str());
  if (!server->is_valid()) return Error::New("TLS set-up failed for " + tls_.server_cert);
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // One request per connection: a "dead" switch then takes effect at once,
  // with no kept-alive connection still answering.
  server->set_keep_alive_max_count(1);
  if (port_ == 0) {
    int p = server->bind_to_any_port("127.0.0.1");
    if (p <= 0) return Error::New("cannot listen on 127.0.0.1");
    // The free port is remembered, so url() is right for the setup call below and a revived server
    // comes back at the same address.
    port_ = p;
  } else if (!server->bind_to_port("127.0.0.1", port_)) {
    return Error::New("cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  setup_(*server, url());
  httplib::SSLServer* raw = server.get();
  // The thread gets the raw pointer because ownership moves to server_ below; the server object
  // itself does not move.
  server_thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() is a no-op until the server reports running; wait for that.
  for (int i = 0; i < 500 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server_ = std::move(server);
  return {};
}

void HttpsListener::RetireServerLocked() {
  if (!server_) return;
  server_->stop();
  // Joining here would hold the lock until running requests end, so the server and its thread are
  // kept for Stop to join.
  retired_.emplace_back(std::move(server_), std::move(server_thread_));
}

Error HttpsListener::StartCloserLocked() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_.load()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    Error e = ErrnoError(errno, "listen for close mode");
    ::close(fd);
    return e;
  }
  closer_fd_ = fd;
  closer_stop_ = false;
  closer_thread_ = std::thread([this, fd] {
    while (!closer_stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms timeout lets the loop notice closer_stop_ when nobody connects, so joining this
      // thread is quick.
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    }
  });
  return {};
}

void HttpsListener::StopCloserLocked() {
  if (closer_fd_ < 0) return;
  closer_stop_ = true;
  closer_thread_.join();
  ::close(closer_fd_);
  closer_fd_ = -1;
}

Error HttpsListener::SetDead(DeadMode mode) {
  std::lock_guard lock(mu_);
  if (stopped_) return Error::New("stopped");
  if (mode == mode_) return {};
  // Both calls do nothing when their part is not running. They come before the new start because
  // the old listening socket must release the port first.
  RetireServerLocked();
  StopCloserLocked();
  mode_ = mode;
  if (mode == DeadMode::kClose) return StartCloserLocked();
  if (mode == DeadMode::kOff) return StartServerLocked();
  return {};
}

DeadMode HttpsListener::dead() {
  std::lock_guard lock(mu_);
  return mode_;
}

void HttpsListener::Stop() {
  std::vector<std::pair<std::unique_ptr<httplib::SSLServer>, std::thread>> done;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    RetireServerLocked();
    StopCloserLocked();
    done.swap(retired_);
  }
  // The list was swapped out under the lock, so these joins run without it and a request still
  // finishing can call dead() without a deadlock. Each server lives until its own thread has been
  // joined.
  for (auto& [server, thread] : done) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace orv::devbackend
