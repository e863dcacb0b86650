// Named lists at full size (bench/geodata/make_lists.py writes them):
//   bench_geodata load DIR   one engine instance from DIR/smart.json with DIR
//                            as the asset folder; prints the time LoadConfig
//                            plus Instance::Create took and this process's RSS
//                            before and after, as "key=value" words.
//   bench_geodata route DIR  the router of that document, and the time of one
//                            Router::Match by name and by address, each call
//                            timed on its own over a few thousand destinations
//                            (hits and misses of every rule).
// Targets: RSS after load at most a third of v2ray's; median route at most 1 µs.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/matching/geodata.h"
#include "engine/matching/regular_file.h"
#include "engine/routing/router.h"

using namespace orv;
using namespace orv::engine;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_geodata: %s\n", why.c_str());
  std::exit(1);
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string slurp(const std::string& path) {
  auto text = ReadRegularFile(Context(), path, kMaxListBytes);
  if (!text) die(text.error().message());
  return std::move(*text);
}

int load(const std::string& dir) {
  ::setenv(kAssetDirEnv, dir.c_str(), 1);
  const std::string doc = slurp(dir + "/smart.json");
  const long before = rssKiB();
  auto t0 = Clock::now();
  auto cfg = LoadConfig(doc);
  if (!cfg) die(cfg.error().message());
  auto instance = Instance::Create(*cfg);
  if (!instance) die(instance.error().message());
  auto t1 = Clock::now();
  std::printf("load_ms=%.1f rss_before_kib=%ld rss_kib=%ld\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
              before, rssKiB());
  return 0;
}

// Values of one geosite code's entries of `type`, read with the engine's own reader.
std::vector<std::string> entries(const std::string& dat, const std::string& code, DomainKind type) {
  std::vector<std::string> out;
  auto r = ParseGeoSite(Context(), dat, {code}, [&](std::size_t, const SiteEntry& e) {
    if (e.type == static_cast<std::uint64_t>(type)) out.emplace_back(e.value);
  });
  if (!r || !(*r)[0]) die("geosite.dat has no " + code);
  return out;
}

std::vector<IpPrefix> prefixes(const std::string& dat, const std::string& code) {
  auto r = ParseGeoIp(Context(), dat, {code});
  if (!r || !(*r)[0]) die("geoip.dat has no " + code);
  return (*r)[0]->prefixes;
}

// An address inside `p`, its host bits random.
IpAddress inside(const IpPrefix& p, std::mt19937& rng) {
  IpAddress a = p.address;
  const int size = a.v6 ? 16 : 4;
  for (int bit = p.bits; bit < size * 8; ++bit) {
    if (rng() & 1) a.bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
  return a;
}

struct Timing {
  double median = 0, p99 = 0;
  std::size_t hits = 0;  // routed direct
};

// Each destination routed `rounds` times, every call timed on its own.
Timing time(const Router& router, const std::vector<Destination>& dests, int rounds) {
  std::vector<double> ns;
  ns.reserve(dests.size() * static_cast<std::size_t>(rounds));
  Timing t;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& d : dests) {
      auto t0 = Clock::now();
      auto out = router.Match(RouteQuery{&d, {}, {}});
      auto t1 = Clock::now();
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      if (r == 0 && out == 1u) ++t.hits;
    }
  }
  std::sort(ns.begin(), ns.end());
  t.median = ns[ns.size() / 2];
  t.p99 = ns[ns.size() * 99 / 100];
  return t;
}

double clockCost() {
  std::vector<double> ns;
  for (int i = 0; i < 100000; ++i) {
    auto t0 = Clock::now();
    auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

int route(const std::string& dir) {
  const std::string site = slurp(dir + "/geosite.dat");
  const std::string ip = slurp(dir + "/geoip.dat");
  auto cfg = LoadConfig(slurp(dir + "/smart.json"));
  if (!cfg) die(cfg.error().message());
  EngineLog log;
  NamedLists lists(dir, log);
  auto t0 = Clock::now();
  auto router = Router::Build(Context(), (*cfg)->routing, (*cfg)->outbounds, lists);
  auto t1 = Clock::now();
  if (!router) die(router.error().message());

  std::mt19937 rng(16);
  auto pick = [&rng](const auto& v) { return v[rng() % v.size()]; };
  auto dest = [](const std::string& host) {
    auto d = Destination::Parse("tcp:" + host + ":443");
    if (!d) die("bad host " + host);
    return *d;
  };
  // By name: a quarter each under a domain entry, on a full entry, holding a
  // keyword, and names of another list (misses: every domain structure is
  // asked, then the rules after).
  const auto domains = entries(site, "cn", DomainKind::Domain);
  const auto fulls = entries(site, "cn", DomainKind::Full);
  const auto keywords = entries(site, "cn", DomainKind::Keyword);
  const auto others = entries(site, "geolocation-!cn", DomainKind::Domain);
  std::vector<Destination> kinds[4];
  for (int i = 0; i < 1000; ++i) {
    kinds[0].push_back(dest("img" + std::to_string(i) + "." + pick(domains)));
    kinds[1].push_back(dest(pick(fulls)));
    kinds[2].push_back(dest("x" + pick(keywords) + ".example"));
    kinds[3].push_back(dest("www.nohit-" + pick(others)));
  }
  std::vector<Destination> byName;
  for (int i = 0; i < 1000; ++i) {
    for (const auto& k : kinds) byName.push_back(k[static_cast<std::size_t>(i)]);
  }
  // By address: in geoip:cn, private, and outside both (another code's).
  const auto cn = prefixes(ip, "cn");
  const auto us = prefixes(ip, "us");
  const char* privates[] = {"10.1.2.3", "192.168.1.1", "172.20.0.5", "[fd00::1]", "[fe80::2]"};
  std::vector<Destination> byAddress;
  for (int i = 0; i < 1000; ++i) {
    for (const auto& a : {inside(pick(cn), rng), inside(pick(cn), rng), inside(pick(us), rng)}) {
      byAddress.push_back(dest(a.v6 ? "[" + a.ToString() + "]" : a.ToString()));
    }
    byAddress.push_back(dest(privates[i % 5]));
  }
  for (int warm = 0; warm < 3; ++warm) {
    time(**router, byName, 1);
    time(**router, byAddress, 1);
  }
  const Timing n = time(**router, byName, 50);
  const Timing a = time(**router, byAddress, 50);
  std::printf("router build (lists read and compiled): %.1f ms; clock read costs %.0f ns (included below)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), clockCost());
  std::printf("| by name (%zu destinations, %zu direct) | %.0f ns | %.0f ns |\n", byName.size(), n.hits, n.median, n.p99);
  std::printf("| by address (%zu destinations, %zu direct) | %.0f ns | %.0f ns |\n", byAddress.size(), a.hits, a.median,
              a.p99);
  const char* labels[] = {"under a domain entry", "a full entry", "holding a keyword", "another list's names"};
  for (int k = 0; k < 4; ++k) {
    const Timing t = time(**router, kinds[k], 50);
    std::printf("| by name: %s (%zu direct) | %.0f ns | %.0f ns |\n", labels[k], t.hits, t.median, t.p99);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: bench_geodata load|route DIR");
  const std::string mode = argv[1];
  if (mode == "load") return load(argv[2]);
  if (mode == "route") return route(argv[2]);
  die("usage: bench_geodata load|route DIR");
}
