// Real peers for engine and bridge tests: loopback TCP servers (echo, HTTP,
// HTTPS with a throw-away certificate) and a runner for code that needs a
// network namespace of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

// Listens on 127.0.0.1 (ephemeral port); each connection gets `handler` on a
// thread of its own; the handler owns nothing, the server closes the fd.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> handler);
  ~LoopbackServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  std::function<void(int)> handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards workers_
  std::vector<std::thread> workers_;
};

// Echoes every byte until the client closes.
std::function<void(int)> EchoHandler();
// Reads a request head, waits `delay`, answers `status` with an empty body.
std::function<void(int)> HttpHandler(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// A self-signed certificate for 127.0.0.1 and localhost, made once per process
// with the openssl tool; empty paths when that failed.
struct TestCert {
  std::string certFile;
  std::string keyFile;
};
const TestCert& LoopbackCert();
// Wraps `inner` in a TLS server session using LoopbackCert(); `inner` then
// reads and writes through the given callbacks.
struct TlsIo {
  std::function<int(char*, int)> read;         // bytes, 0 at the end, <0 on error
  std::function<bool(const char*, int)> write;
};
std::function<void(int)> TlsHandler(std::function<void(TlsIo&)> inner);
void HttpOver(TlsIo& io, int status);

// Runs `body` in a forked child inside a new network namespace (loopback up).
// Returns "" on success, else the child's failure text.
std::string RunInNewNetns(const std::function<std::string()>& body);

}  // namespace orv::testing

namespace orv::testing {

// Debian's v2ray as a VLESS server on 127.0.0.1 (TLS with LoopbackCert() when
// `tls`), forwarding to anything with freedom. running() is false when v2ray
// is missing or did not come up.
class V2rayVless {
 public:
  V2rayVless(const std::string& uuid, bool tls);
  ~V2rayVless();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace orv::testing
