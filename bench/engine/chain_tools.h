// Pieces the engine's chain benches share: loopback connections, a threaded
// accept loop, child processes (v2ray among them), one timed HTTP request,
// medians, a throw-away certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain_parts.h"

namespace orv::bench {

using SteadyClock = std::chrono::steady_clock;

inline std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(ListenLoopback(&port));
  return port;
}

inline int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections and gives each to `serve` on a thread of its own, so a
// connection whose end is slow to arrive never holds up the next one.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // closed
        std::thread([serve = serve_, c] {
          serve(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A child process (stdout and stderr dropped), up once `readyPort` accepts;
// killed on destruction.
class Child {
 public:
  Child(const std::string& name, std::vector<std::string> argv, std::uint16_t readyPort) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Die kills it from here on, the failed start below included.
    orv::bench::TrackChild(pid_);
    for (int i = 0; i < 200; ++i) {
      int fd = connectLoopback(readyPort);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Die(name + " did not come up");
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    orv::bench::UntrackChild(pid_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A v2ray process from a configuration text.
inline std::unique_ptr<Child> v2ray(const std::string& dir, const std::string& name, const std::string& config,
                             std::uint16_t readyPort) {
  std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << config;
  return std::make_unique<Child>("v2ray " + name, std::vector<std::string>{"/usr/bin/v2ray", "-config", path}, readyPort);
}

// One HTTP request on a fresh connection opened by `open`; milliseconds from
// before the connection to the end of the response head.
inline double request(const std::function<int()>& open) {
  auto t0 = SteadyClock::now();
  int fd = open();
  if (fd < 0) Die("request: open failed");
  const char get[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  ::send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) Die("request: no response");
    head.append(buf, static_cast<std::size_t>(n));
  }
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  ::close(fd);
  return ms;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

inline std::string makeCert(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=orvanta-bench -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) Die("openssl failed");
  return dir + "/cert.pem";
}

// Bytes the sink servers have read, all of them together.
inline std::atomic<std::size_t> sunk{0};

inline void sink(int fd) {
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) sunk += static_cast<std::size_t>(n);
}

inline void http204(int fd) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
}

}  // namespace orv::bench
