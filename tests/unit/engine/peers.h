// Real peers for engine and bridge tests: loopback TCP servers (echo, HTTP,
// HTTPS with a throw-away certificate) and a runner for code that needs a
// network namespace of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

// Listens on 127.0.0.1 (ephemeral port); each connection gets `handler` on a
// thread of its own; the handler owns nothing, the server closes the fd. When
// the server goes it shuts down the connections still open, so a handler blocked
// on its socket returns and the server never waits on a client.
class LoopbackServer {
 public:
  // `port` 0: an ephemeral one.
  explicit LoopbackServer(std::function<void(int fd)> handler, std::uint16_t port = 0);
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
  std::mutex mu_;  // guards workers_ and open_
  std::vector<std::thread> workers_;
  std::set<int> open_;  // connections whose handler still runs
};

// Echoes every byte until the client closes.
std::function<void(int)> EchoHandler();

// Sends every datagram back to where it came from, on 127.0.0.1.
class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// A DNS server on 127.0.0.1, UDP and TCP on one port. A and AAAA queries get
// one record (203.0.113.7, 2001:db8::7), other types an empty answer.
// `truncateUdp`: UDP answers carry no records and the TC bit; `silent`: never
// answers; `silentUnder`: names under this domain are never answered; `names`: names (lower case) answered with their own address
// instead, A or AAAA by its family, the other type with no record. Counts
// the queries seen over each transport.
class DnsResponder {
 public:
  struct Options {
    bool truncateUdp = false;
    bool silent = false;
    std::map<std::string, std::string> names;
    std::string silentUnder;
  };
  explicit DnsResponder(Options options);
  ~DnsResponder();
  std::uint16_t port() const { return port_; }
  int udpQueries() const { return udpQueries_.load(); }
  int tcpQueries() const { return tcpQueries_.load(); }

  // A query for `name` of `type` with the given id, and the helpers tests
  // read answers with.
  static std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type);
  static int AnswerCount(const std::string& message);
  static int Rcode(const std::string& message);

 private:
  void udpLoop();
  void tcpLoop();
  std::string answer(const std::string& query, bool overUdp) const;
  Options options_;
  int udpFd_ = -1;
  int tcpFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::thread udpThread_;
  std::thread tcpThread_;
};
// Reads a request head, waits `delay` (less when the client hangs up first),
// answers `status` with an empty body.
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

// A TCP port of 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t FreeLoopbackPort();

// Runs `body` in a forked child inside a new network namespace (loopback up).
// Returns "" on success, else the child's failure text.
std::string RunInNewNetns(const std::function<std::string()>& body);

}  // namespace orv::testing

namespace orv::testing {

// Debian's v2ray as a VLESS server on 127.0.0.1 (TLS with LoopbackCert() when
// `tls`), forwarding to anything with freedom. running() is false when v2ray
// is missing or did not come up. Its access log names every destination it
// was asked for ("... accepted tcp:b.test:80").
class V2rayVless {
 public:
  struct Options {
    bool tls = false;
    std::string network = "tcp";     // "tcp", "ws" or "http"
    std::string path;                // the ws or http path ("" : v2ray's default "/")
    std::vector<std::string> hosts;  // the http hosts it accepts ({}: v2ray's default)
    std::map<std::string, std::string> resolve;  // names the server resolves to the given addresses
  };
  V2rayVless(const std::string& uuid, const Options& options);
  V2rayVless(const std::string& uuid, bool tls, const std::map<std::string, std::string>& hosts = {})
      : V2rayVless(uuid, Options{tls, "tcp", "", {}, hosts}) {}
  ~V2rayVless();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // The access log so far.
  std::string AccessLog() const;

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace orv::testing
