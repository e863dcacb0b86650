// Our engine's VLESS outbound against v2ray as the client, side by side, on
// the same chain: client -> VLESS (plain or TLS) -> a v2ray VLESS server ->
// freedom -> a sink or HTTP server in this process. v2ray's client side is a
// dokodemo-door inbound per target. Each measure alternates engine and v2ray
// runs and reports medians, since the machine is shared with other work.
//
//   bench_engine_chain [rounds] [MiB per bulk run]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

using orv::engine::Instance;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chain bench: %s\n", what.c_str());
  std::exit(1);
}

int listenLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(&port));
  return port;
}

int connectLoopback(std::uint16_t port) {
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
    fd_ = listenLoopback(&port_);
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

std::atomic<std::size_t> sunk{0};

void sink(int fd) {
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) sunk += static_cast<std::size_t>(n);
}

void http204(int fd) {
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

// A v2ray process from a configuration text; killed on destruction.
class V2ray {
 public:
  V2ray(const std::string& dir, const std::string& name, const std::string& config, std::uint16_t readyPort) {
    std::string path = dir + "/" + name + ".json";
    std::ofstream(path) << config;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execl("/usr/bin/v2ray", "v2ray", "-config", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = connectLoopback(readyPort);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("v2ray " + name + " did not come up");
  }
  ~V2ray() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Resident set size in KiB of a process (0: self).
long rssKiB(pid_t pid) {
  std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Samples a process's RSS while it lives; max() is the highest seen.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      max_ = std::max(max_.load(), rssKiB(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long max() const { return max_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread thread_;
};

// Pushes `bytes` into `fd` and returns MiB/s, timed until the sink has them all.
double push(int fd, std::size_t bytes) {
  std::vector<char> chunk(1 << 16, 'x');
  std::size_t before = sunk;
  auto t0 = SteadyClock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) die("push: send failed");
    sent += static_cast<std::size_t>(n);
  }
  while (sunk - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return static_cast<double>(bytes) / (1 << 20) / s;
}

// One HTTP request on a fresh connection opened by `open`; milliseconds from
// before the connection to the end of the response head.
double request(const std::function<int()>& open) {
  auto t0 = SteadyClock::now();
  int fd = open();
  if (fd < 0) die("request: open failed");
  const char get[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  ::send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) die("request: no response");
    head.append(buf, static_cast<std::size_t>(n));
  }
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  ::close(fd);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

std::string makeCert(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=orvanta-bench -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) die("openssl failed");
  return dir + "/cert.pem";
}

std::string serverConfig(std::uint16_t plain, std::uint16_t tls, const std::string& dir) {
  auto inbound = [&](std::uint16_t port, const std::string& stream) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuid + R"("}],"decryption":"none"})" + stream +
           "}";
  };
  std::string tlsStream = R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[
    {"certificateFile":")" + dir + R"(/cert.pem","keyFile":")" + dir + R"(/key.pem"}]}})";
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + inbound(plain, "") + "," + inbound(tls, tlsStream) +
         R"(],"outbounds":[{"protocol":"freedom"}]})";
}

// v2ray as the client: a dokodemo-door per (target, security).
std::string clientConfig(std::uint16_t serverPlain, std::uint16_t serverTls, const std::string& cert,
                         const std::vector<std::pair<std::uint16_t, std::uint16_t>>& plainDoors,
                         const std::vector<std::pair<std::uint16_t, std::uint16_t>>& tlsDoors) {
  std::string inbounds;
  std::string plainTags;
  std::string tlsTags;
  auto door = [&](std::uint16_t listen, std::uint16_t target, const std::string& tag, std::string& tags) {
    if (!inbounds.empty()) inbounds += ",";
    inbounds += R"({"tag":")" + tag + R"(","listen":"127.0.0.1","port":)" + std::to_string(listen) +
                R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(target) +
                R"(,"network":"tcp"}})";
    tags += std::string(tags.empty() ? "" : ",") + "\"" + tag + "\"";
  };
  for (std::size_t i = 0; i < plainDoors.size(); ++i) door(plainDoors[i].first, plainDoors[i].second, "p" + std::to_string(i), plainTags);
  for (std::size_t i = 0; i < tlsDoors.size(); ++i) door(tlsDoors[i].first, tlsDoors[i].second, "t" + std::to_string(i), tlsTags);
  auto out = [&](const std::string& tag, std::uint16_t port, const std::string& stream) {
    return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]})" + stream + "}";
  };
  std::string tlsStream = R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost",
    "certificates":[{"usage":"verify","certificateFile":")" + cert + R"("}]}})";
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds + R"(],"outbounds":[)" + out("plain", serverPlain, "") +
         "," + out("tls", serverTls, tlsStream) + R"(],"routing":{"rules":[{"type":"field","inboundTag":[)" + plainTags +
         R"(],"outboundTag":"plain"},{"type":"field","inboundTag":[)" + tlsTags + R"(],"outboundTag":"tls"}]}})";
}

std::unique_ptr<Instance> engineInstance(std::uint16_t serverPort, bool tls) {
  std::string stream = tls ? R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost"}})" : "";
  auto cfg = orv::engine::LoadConfig(
      R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(serverPort) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]})" + stream + "}]}");
  if (!cfg) die(cfg.error().message());
  auto inst = Instance::Create(*cfg);
  if (!inst || (*inst)->Start()) die("engine instance");
  return std::move(*inst);
}

int engineDial(Instance& inst, std::uint16_t port) {
  auto conn = inst.Dial(orv::Context::Background().WithTimeout(std::chrono::seconds(5)), "tcp:127.0.0.1:" + std::to_string(port));
  if (!conn) die("engine dial: " + conn.error().message());
  return conn->release();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 256;
  if (::access("/usr/bin/v2ray", X_OK) != 0) die("needs /usr/bin/v2ray");
  char dirTemplate[] = "/tmp/orv-chain-bench-XXXXXX";
  std::string dir = ::mkdtemp(dirTemplate);
  std::string cert = makeCert(dir);
  ::setenv("ORVANTA_DEV_CA_FILE", cert.c_str(), 1);

  Server sinkServer(sink);
  Server httpServer(http204);
  std::uint16_t serverPlain = freePort(), serverTls = freePort();
  std::uint16_t doorSinkPlain = freePort(), doorHttpPlain = freePort(), doorSinkTls = freePort();
  V2ray server(dir, "server", serverConfig(serverPlain, serverTls, dir), serverTls);
  long engineBefore = rssKiB(0);
  auto enginePlain = engineInstance(serverPlain, false);
  auto engineTls = engineInstance(serverTls, true);
  long engineIdle = rssKiB(0);
  V2ray client(dir, "client",
               clientConfig(serverPlain, serverTls, cert, {{doorSinkPlain, sinkServer.port()}, {doorHttpPlain, httpServer.port()}},
                            {{doorSinkTls, sinkServer.port()}}),
               doorSinkTls);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long v2rayIdle = rssKiB(client.pid());

  std::vector<double> tp[2][2];  // [tls][engine=0, v2ray=1]
  long engineLoad = 0, v2rayLoad = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int tls = 0; tls < 2; ++tls) {
      {
        RssSampler rss(0);
        int fd = engineDial(tls ? *engineTls : *enginePlain, sinkServer.port());
        tp[tls][0].push_back(push(fd, mib << 20));
        ::close(fd);
        engineLoad = std::max(engineLoad, rss.max());
      }
      {
        RssSampler rss(client.pid());
        int fd = connectLoopback(tls ? doorSinkTls : doorSinkPlain);
        if (fd < 0) die("v2ray door");
        tp[tls][1].push_back(push(fd, mib << 20));
        ::close(fd);
        v2rayLoad = std::max(v2rayLoad, rss.max());
      }
    }
  }
  // Set-up: sequential requests, alternating 20 at a time.
  std::vector<double> setup[2];
  std::vector<double> dialOnly;
  for (int batch = 0; batch < 10; ++batch) {
    for (int i = 0; i < 20; ++i) {
      setup[0].push_back(request([&] {
        auto t0 = SteadyClock::now();
        int fd = engineDial(*enginePlain, httpServer.port());
        dialOnly.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        return fd;
      }));
    }
    for (int i = 0; i < 20; ++i) setup[1].push_back(request([&] { return connectLoopback(doorHttpPlain); }));
  }

  std::printf("chain: client -> VLESS -> v2ray VLESS server (loopback) -> freedom -> local sink; %d rounds of %zu MiB, "
              "engine and v2ray alternating\n", rounds, mib);
  for (int tls = 0; tls < 2; ++tls) {
    double e = median(tp[tls][0]), v = median(tp[tls][1]);
    std::printf("bulk %-5s engine median %.0f MiB/s, v2ray median %.0f MiB/s, ratio %.2f (runs engine:", tls ? "tls" : "plain", e, v,
                v > 0 ? e / v : 0);
    for (double x : tp[tls][0]) std::printf(" %.0f", x);
    std::printf("; v2ray:");
    for (double x : tp[tls][1]) std::printf(" %.0f", x);
    std::printf(")\n");
  }
  std::printf("200 sequential HTTP requests over plain VLESS, connect to response head: engine median %.3f ms p90 %.3f ms "
              "(Dial alone median %.3f ms); v2ray median %.3f ms p90 %.3f ms\n",
              median(setup[0]), percentile(setup[0], 90), median(dialOnly), median(setup[1]), percentile(setup[1], 90));
  std::printf("RSS: engine process (bench + sink + two instances) before instances %ld KiB, idle %ld KiB, peak under load "
              "%ld KiB; v2ray client idle %ld KiB, peak under load %ld KiB\n",
              engineBefore, engineIdle, engineLoad, v2rayIdle, v2rayLoad);
  std::system(("rm -rf " + dir).c_str());
}
