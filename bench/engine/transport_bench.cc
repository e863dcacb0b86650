// VLESS under WebSocket and HTTP/2: our engine's outbound against v2ray's own
// client with the same transport, on the same chain: client -> VLESS over the
// transport -> a v2ray 4.34 VLESS server -> freedom -> a sink, a source or an
// HTTP server in this process. v2ray's client side is a dokodemo-door per
// (transport, target). Each measure alternates engine and v2ray runs and
// reports medians. Plain TCP is the reference row.
//
//   bench_engine_transports [rounds] [MiB per bulk run]
#include <array>
#include <atomic>
#include <cstdio>
#include <map>

#include "chain_parts.h"
#include "chain_tools.h"

using namespace orv::bench;

namespace {

std::size_t sourceBytes = 0;

// Sends sourceBytes and closes.
void source(int fd) {
  std::vector<char> chunk(1 << 16, 'y');
  for (std::size_t sent = 0; sent < sourceBytes;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), sourceBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

double mibPerS(std::size_t bytes, SteadyClock::time_point t0) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

double up(int fd, std::size_t bytes) {
  std::vector<char> chunk(1 << 16, 'x');
  std::size_t before = sunk;
  auto t0 = SteadyClock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) Die("up: send failed");
    sent += static_cast<std::size_t>(n);
  }
  while (sunk - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double r = mibPerS(bytes, t0);
  ::close(fd);
  return r;
}

double down(int fd, std::size_t bytes) {
  std::vector<char> buf(1 << 16);
  auto t0 = SteadyClock::now();
  std::size_t got = 0;
  for (ssize_t n; got < bytes && (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
  if (got < bytes) Die("down: the stream ended early");
  double r = mibPerS(bytes, t0);
  ::close(fd);
  return r;
}

struct Transport {
  const char* name;
  const char* network;
  bool tls;
  std::uint16_t serverPort = 0;
};

// The streamSettings both clients and the server use for `t` (the server
// adds its certificate).
std::string stream(const Transport& t, const std::string& tlsExtra) {
  std::string s = R"("streamSettings":{"network":")" + std::string(t.network) + "\"";
  if (std::string(t.network) == "ws") s += R"(,"wsSettings":{"path":"/ray"})";
  if (std::string(t.network) == "http") s += R"(,"httpSettings":{"path":"/ray","host":["bench.test"]})";
  if (t.tls) s += R"(,"security":"tls","tlsSettings":{)" + tlsExtra + "}";
  return s + "}";
}

std::unique_ptr<orv::engine::Instance> engineFor(const Transport& t) {
  auto cfg = orv::engine::LoadConfig(
      R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(t.serverPort) + R"(,"users":[{"id":")" + kChainUuid + R"(","encryption":"none"}]}]},)" +
      stream(t, R"("serverName":"localhost")") + "}]}");
  if (!cfg) Die(cfg.error().message());
  auto inst = orv::engine::Instance::Create(*cfg);
  if (!inst || (*inst)->Start()) Die("engine instance");
  return std::move(*inst);
}

int dial(orv::engine::Instance& inst, std::uint16_t port) {
  auto conn = inst.Dial(orv::Context::Background().WithTimeout(std::chrono::seconds(5)), "tcp:127.0.0.1:" + std::to_string(port));
  if (!conn) Die("engine dial: " + conn.error().message());
  return conn->release();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 50;
  std::size_t bytes = mib << 20;
  sourceBytes = bytes;
  if (::access("/usr/bin/v2ray", X_OK) != 0) Die("needs /usr/bin/v2ray");
  char dirTemplate[] = "/tmp/orv-transport-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) Die("mkdtemp");
  std::string dir = dirTemplate;
  TrackTempDir(dir);
  std::string cert = makeCert(dir);
  ::setenv("ORVANTA_DEV_CA_FILE", cert.c_str(), 1);

  Server sinkServer(sink), sourceServer(source), httpServer(http204);
  // v2ray's client speaks its "http" transport over TLS only.
  std::vector<Transport> transports = {{"tcp", "tcp", false}, {"ws", "ws", false}, {"ws+tls", "ws", true},
                                       {"h2+tls", "http", true}};
  std::string inbounds, outbounds, doors, rules;
  enum Target { kSink, kSource, kHttp, kTargets };
  std::uint16_t targetPorts[kTargets] = {sinkServer.port(), sourceServer.port(), httpServer.port()};
  std::map<std::string, std::array<std::uint16_t, kTargets>> doorPorts;
  std::string serverTls = R"("alpn":["h2","http/1.1"],"certificates":[{"certificateFile":")" + dir +
                          R"(/cert.pem","keyFile":")" + dir + R"(/key.pem"}])";
  std::string clientTls = R"("serverName":"localhost","certificates":[{"usage":"verify","certificateFile":")" + cert + R"("}])";
  for (auto& t : transports) {
    t.serverPort = freePort();
    inbounds += std::string(inbounds.empty() ? "" : ",") + R"({"listen":"127.0.0.1","port":)" + std::to_string(t.serverPort) +
                R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kChainUuid + R"("}],"decryption":"none"},)" +
                stream(t, serverTls) + "}";
    outbounds += std::string(outbounds.empty() ? "" : ",") + R"({"tag":")" + t.name +
                 R"(","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                 std::to_string(t.serverPort) + R"(,"users":[{"id":")" + kChainUuid + R"(","encryption":"none"}]}]},)" +
                 stream(t, clientTls) + "}";
    std::string tags;
    for (int target = 0; target < kTargets; ++target) {
      std::uint16_t port = doorPorts[t.name][target] = freePort();
      std::string tag = std::string(t.name) + "-" + std::to_string(target);
      doors += std::string(doors.empty() ? "" : ",") + R"({"tag":")" + tag + R"(","listen":"127.0.0.1","port":)" +
               std::to_string(port) + R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
               std::to_string(targetPorts[target]) + R"(,"network":"tcp"}})";
      tags += std::string(tags.empty() ? "\"" : ",\"") + tag + "\"";
    }
    rules += std::string(rules.empty() ? "" : ",") + R"({"type":"field","inboundTag":[)" + tags + R"(],"outboundTag":")" +
             t.name + "\"}";
  }
  auto server = v2ray(dir, "server",
                      R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds + R"(],"outbounds":[{"protocol":"freedom"}]})",
                      transports.back().serverPort);
  auto client = v2ray(dir, "client",
                      R"({"log":{"loglevel":"none"},"inbounds":[)" + doors + R"(],"outbounds":[)" + outbounds +
                          R"(],"routing":{"rules":[)" + rules + "]}}",
                      doorPorts[transports.back().name][kHttp]);
  std::vector<std::unique_ptr<orv::engine::Instance>> engines;
  for (const auto& t : transports) engines.push_back(engineFor(t));

  std::printf("%d rounds of %zu MiB each way; medians (min-max)\n\n", rounds, mib);
  std::printf("| transport | direction | engine MiB/s | v2ray MiB/s | ratio |\n|---|---|---|---|---|\n");
  auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f (%.0f–%.0f)", median(v), v.front(), v.back());
    return std::string(buf);
  };
  for (std::size_t i = 0; i < transports.size(); ++i) {
    const auto& t = transports[i];
    std::vector<double> e[2], v[2];  // [down]
    for (int r = 0; r < rounds; ++r) {
      e[0].push_back(up(dial(*engines[i], sinkServer.port()), bytes));
      v[0].push_back(up(connectLoopback(doorPorts[t.name][kSink]), bytes));
      e[1].push_back(down(dial(*engines[i], sourceServer.port()), bytes));
      v[1].push_back(down(connectLoopback(doorPorts[t.name][kSource]), bytes));
    }
    for (int d = 0; d < 2; ++d) {
      std::printf("| %s | %s | %s | %s | %.2f |\n", t.name, d ? "down" : "up", range(e[d]).c_str(), range(v[d]).c_str(),
                  median(e[d]) / median(v[d]));
    }
  }
  std::printf("\n| transport | set-up, connect to response head: engine median (p90) | v2ray median (p90) | ratio |\n|---|---|---|---|\n");
  for (std::size_t i = 0; i < transports.size(); ++i) {
    const auto& t = transports[i];
    std::vector<double> e, v;
    for (int batch = 0; batch < 5; ++batch) {
      for (int k = 0; k < 20; ++k) e.push_back(request([&] { return dial(*engines[i], httpServer.port()); }));
      for (int k = 0; k < 20; ++k) v.push_back(request([&] { return connectLoopback(doorPorts[t.name][kHttp]); }));
    }
    std::printf("| %s | %.2f ms (%.2f) | %.2f ms (%.2f) | %.2f |\n", t.name, median(e), percentile(e, 90), median(v),
                percentile(v, 90), median(v) / median(e));
  }
  engines.clear();
  client.reset();
  server.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
