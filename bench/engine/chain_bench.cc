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
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain_parts.h"
#include "chain_tools.h"

using orv::engine::Instance;
using orv::bench::SteadyClock;

namespace {

using orv::bench::Die;
using orv::bench::kChainUuid;
using orv::bench::Child;
using orv::bench::connectLoopback;
using orv::bench::freePort;
using orv::bench::makeCert;
using orv::bench::median;
using orv::bench::percentile;
using orv::bench::request;
using orv::bench::Server;
using orv::bench::http204;
using orv::bench::sink;
using orv::bench::sunk;
using orv::bench::v2ray;

// A field of /proc/PID/status in KiB (0: this process), e.g. "VmRSS" or
// "RssAnon" (the private, non-file part).
long statusKiB(pid_t pid, const std::string& field) {
  // /proc/self stands in for pid 0, so callers can ask for this process without looking up its own
  // id.
  std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // Matching the colon as well keeps a field from matching a longer name that starts the same
    // way. strtol skips the padding after it and stops at the unit, so "VmRSS:   5120 kB" gives
    // 5120.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  // An unreadable status file or an absent field gives 0, which leaves a running maximum in the
  // sampler unchanged.
  return 0;
}

long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// Samples a process's RSS while it lives; max() is the highest seen.
class RssSampler {
 public:
  // The first sample is taken before the first sleep, then one about every 20 ms, so a spike
  // shorter than that can be missed. The sampling thread is the sole writer of max_, which is why
  // a separate load and store are enough.
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      max_ = std::max(max_.load(), rssKiB(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  // Joining can take up to one sampling interval, and it must finish before the members the thread
  // uses are destroyed.
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long max() const { return max_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  // Declared last on purpose: members are initialised in declaration order, so pid_, stop_ and
  // max_ are ready before the thread starts reading them.
  std::thread thread_;
};

// Pushes `bytes` into `fd` and returns MiB/s, timed until the sink has them all.
double push(int fd, std::size_t bytes) {
  std::vector<char> chunk(1 << 16, 'x');
  // The counter is shared by all sink connections and is not reset, so progress is measured from
  // this baseline. Runs must therefore not overlap, or one would count the other's bytes.
  std::size_t before = sunk;
  auto t0 = SteadyClock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the bench. A send may take less than the chunk, so the loop advances by what was accepted.
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) Die("push: send failed");
    sent += static_cast<std::size_t>(n);
  }
  while (sunk - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  // 256 MiB that reach the sink in 0.5 s give 512 MiB/s.
  return static_cast<double>(bytes) / (1 << 20) / s;
}

std::string serverConfig(std::uint16_t plain, std::uint16_t tls, const std::string& dir) {
  // `stream` is pasted after the settings object and brings its own leading comma, so an empty
  // string still leaves valid JSON for the plain inbound.
  auto inbound = [&](std::uint16_t port, const std::string& stream) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kChainUuid + R"("}],"decryption":"none"})" + stream +
           "}";
  };
  // The certificate and key are the files makeCert writes into `dir`, so it has to run before the
  // server starts.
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
  // Each call adds one inbound and appends its quoted tag to the list for its security mode. Two
  // plain doors leave plainTags as "p0","p1", ready to drop into a JSON array.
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
           std::to_string(port) + R"(,"users":[{"id":")" + kChainUuid + R"(","encryption":"none"}]}]})" + stream + "}";
  };
  // The bench certificate is self-signed, so the client is given that same file as the authority
  // to verify against. "localhost" is one of the names makeCert puts in it.
  std::string tlsStream = R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost",
    "certificates":[{"usage":"verify","certificateFile":")" + cert + R"("}]}})";
  // Both outbounds lead to the same server, so the inbound tag is what decides whether a door's
  // traffic travels plain or over TLS.
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds + R"(],"outbounds":[)" + out("plain", serverPlain, "") +
         "," + out("tls", serverTls, tlsStream) + R"(],"routing":{"rules":[{"type":"field","inboundTag":[)" + plainTags +
         R"(],"outboundTag":"plain"},{"type":"field","inboundTag":[)" + tlsTags + R"(],"outboundTag":"tls"}]}})";
}

// Release hands the descriptor to the caller, which must close it; bulk and request both do.
int engineDial(Instance& inst, std::uint16_t port) {
  auto conn = inst.Dial(orv::Context::Background().WithTimeout(std::chrono::seconds(5)), "tcp:127.0.0.1:" + std::to_string(port));
  if (!conn) Die("engine dial: " + conn.error().message());
  return conn->release();
}

// CPU time (user + system) a process has used, in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces or parentheses, so parsing starts after the last
  // ')', where field 3 begins.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // after the command name
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;  // fields 3..13
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  // Both figures are in clock ticks: at 100 ticks per second, 150 ticks are 1500 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct BulkRun {
  double mibPerS = 0;
  double cpuMsPerGiB = 0;  // of process `pid`; 0 for this process
};

// Pushes `mib` MiB through a fresh connection from `open` while sampling the
// RSS of process `pid` (0: this one); the peak RSS goes into `peak`.
BulkRun bulk(const std::function<int()>& open, std::size_t mib, pid_t pid, long& peak) {
  // Sampling starts before the connection is opened, so memory taken during set-up counts towards
  // the peak.
  RssSampler rss(pid);
  double cpu0 = pid ? cpuMs(pid) : 0;
  int fd = open();
  if (fd < 0) Die("bulk: open failed");
  BulkRun run{push(fd, mib << 20)};
  ::close(fd);
  // Scaled from the run's size to a GiB: 300 ms for 256 MiB becomes 1200 ms/GiB.
  if (pid) run.cpuMsPerGiB = (cpuMs(pid) - cpu0) * 1024.0 / static_cast<double>(mib);
  // The caller passes the same variable in every round, so it ends up as the highest peak over all
  // of that side's runs, plain and TLS.
  peak = std::max(peak, rss.max());
  return run;
}

std::string selfDir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) Die("readlink /proc/self/exe");
  // readlink adds no terminating zero, so the length has to come from its return value.
  std::string p(path, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 256;
  if (::access("/usr/bin/v2ray", X_OK) != 0) Die("needs /usr/bin/v2ray");
  char dirTemplate[] = "/tmp/orv-chain-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) Die("mkdtemp");
  std::string dir = dirTemplate;
  // Registered before anything else can fail, so that Die removes the folder too.
  orv::bench::TrackTempDir(dir);
  // The path is exported before the engine instances and the host are started; the host inherits
  // the variable through fork and exec.
  std::string cert = makeCert(dir);
  ::setenv("ORVANTA_DEV_CA_FILE", cert.c_str(), 1);

  Server sinkServer(sink);
  Server httpServer(http204);
  // Ports are chosen up front because the configurations and the host's arguments must name them
  // before any of these processes listens.
  std::uint16_t serverPlain = freePort(), serverTls = freePort();
  std::uint16_t doorSinkPlain = freePort(), doorHttpPlain = freePort(), doorSinkTls = freePort();
  std::uint16_t hostSinkPlain = freePort(), hostHttpPlain = freePort(), hostSinkTls = freePort();
  auto server = v2ray(dir, "server", serverConfig(serverPlain, serverTls, dir), serverTls);
  long benchBefore = rssKiB(0);
  auto enginePlain = orv::bench::StartVlessInstance(serverPlain, false);
  auto engineTls = orv::bench::StartVlessInstance(serverTls, true);
  long benchIdle = rssKiB(0);
  // Builds the host's argument form: 'p', 4000 and 5000 give "p:4000:5000".
  auto door = [](char kind, std::uint16_t listen, std::uint16_t target) {
    return std::string(1, kind) + ":" + std::to_string(listen) + ":" + std::to_string(target);
  };
  // The host opens its doors in argument order, so waiting for the last one, hostSinkTls, means
  // the earlier ones are listening as well.
  Child host("engine host",
             {selfDir() + "/bench_engine_host", std::to_string(serverPlain), std::to_string(serverTls),
              door('p', hostSinkPlain, sinkServer.port()), door('p', hostHttpPlain, httpServer.port()),
              door('t', hostSinkTls, sinkServer.port())},
             hostSinkTls);
  auto client = v2ray(dir, "client",
                      clientConfig(serverPlain, serverTls, cert,
                                   {{doorSinkPlain, sinkServer.port()}, {doorHttpPlain, httpServer.port()}},
                                   {{doorSinkTls, sinkServer.port()}}),
                      doorSinkTls);
  // Lets start-up activity settle before the idle memory figures are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long hostIdle = rssKiB(host.pid());
  long v2rayIdle = rssKiB(client->pid());
  long hostIdleAnon = statusKiB(host.pid(), "RssAnon");
  long v2rayIdleAnon = statusKiB(client->pid(), "RssAnon");

  // kSides is the number of sides and sizes the arrays below; the order must match sideNames and
  // the initialisers of `runs`.
  enum Side { kDial, kHost, kV2ray, kSides };
  const char* sideNames[kSides] = {"engine Dial", "engine host", "v2ray"};
  std::vector<double> tp[2][kSides];   // [tls][side]
  std::vector<double> cpu[2][kSides];  // CPU ms per GiB of the client process
  long peak[kSides] = {0, 0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int tls = 0; tls < 2; ++tls) {
      // Elements of a braced list are evaluated left to right, so the three transfers run one
      // after another. That keeps them from competing for the CPU and from mixing their bytes in
      // the shared sink counter.
      BulkRun runs[kSides] = {
          bulk([&] { return engineDial(tls ? *engineTls : *enginePlain, sinkServer.port()); }, mib, 0, peak[kDial]),
          bulk([&] { return connectLoopback(tls ? hostSinkTls : hostSinkPlain); }, mib, host.pid(), peak[kHost]),
          bulk([&] { return connectLoopback(tls ? doorSinkTls : doorSinkPlain); }, mib, client->pid(), peak[kV2ray])};
      for (int side = 0; side < kSides; ++side) {
        tp[tls][side].push_back(runs[side].mibPerS);
        cpu[tls][side].push_back(runs[side].cpuMsPerGiB);
      }
    }
  }
  // Set-up: sequential requests, alternating 20 at a time.
  std::vector<double> setup[kSides];
  std::vector<double> dialOnly;
  for (int batch = 0; batch < 10; ++batch) {
    for (int i = 0; i < 20; ++i) {
      // The dial is timed inside the request's own timing, so dialOnly is a part of the matching
      // kDial figure, not an addition to it. Ten batches of 20 give 200 samples a side.
      setup[kDial].push_back(request([&] {
        auto t0 = SteadyClock::now();
        int fd = engineDial(*enginePlain, httpServer.port());
        dialOnly.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        return fd;
      }));
    }
    for (int i = 0; i < 20; ++i) setup[kHost].push_back(request([&] { return connectLoopback(hostHttpPlain); }));
    for (int i = 0; i < 20; ++i) setup[kV2ray].push_back(request([&] { return connectLoopback(doorHttpPlain); }));
  }

  std::printf("chain: client -> VLESS -> v2ray VLESS server (loopback) -> freedom -> local sink; %d rounds of %zu MiB, "
              "sides alternating\n", rounds, mib);
  for (int tls = 0; tls < 2; ++tls) {
    // v2ray's median is the divisor for each side in this mode: 900 MiB/s against 600 prints 1.50,
    // and v2ray's own row prints 1.00.
    double v = median(tp[tls][kV2ray]);
    for (int side = 0; side < kSides; ++side) {
      double x = median(tp[tls][side]);
      std::printf("bulk %-5s %-11s median %4.0f MiB/s, vs v2ray %.2f (runs", tls ? "tls" : "plain", sideNames[side], x,
                  v > 0 ? x / v : 0);
      for (double run : tp[tls][side]) std::printf(" %.0f", run);
      std::printf(")");
      // The Dial side runs inside the bench, whose CPU time would also include the pusher and the
      // sink, so bulk leaves it at 0 and it is not printed.
      if (side != kDial) std::printf(", client CPU %.0f ms/GiB", median(cpu[tls][side]));
      std::printf("\n");
    }
  }
  std::printf("200 sequential HTTP requests over plain VLESS, connect to response head:\n");
  for (int side = 0; side < kSides; ++side) {
    std::printf("  %-11s median %.3f ms p90 %.3f ms\n", sideNames[side], median(setup[side]), percentile(setup[side], 90));
  }
  std::printf("  (Dial alone median %.3f ms)\n", median(dialOnly));
  // The peaks come from the bulk runs alone, while the "anonymous after" values are read here,
  // after the HTTP requests, with both children still running. The bench's own peak includes its
  // sink and sender.
  std::printf("RSS KiB: engine host idle %ld (anonymous %ld), peak under load %ld (anonymous after %ld); v2ray client "
              "idle %ld (anonymous %ld), peak under load %ld (anonymous after %ld); this bench process before its "
              "instances %ld, with them %ld, peak %ld\n",
              hostIdle, hostIdleAnon, peak[kHost], statusKiB(host.pid(), "RssAnon"), v2rayIdle, v2rayIdleAnon,
              peak[kV2ray], statusKiB(client->pid(), "RssAnon"), benchBefore, benchIdle, peak[kDial]);
  // The children are still alive at this point; their destructors stop them as main returns.
  std::system(("rm -rf " + dir).c_str());
}
