/*
 * Checks how a router built from a JSON document picks an outbound, and how text list files in an
 * asset folder feed its geoip and geosite rules. The fixture writes a small folder, and its build
 * helper takes a document through LoadConfig, NamedLists and Router::Build. A test then wraps a
 * parsed destination in a RouteQuery and compares the answer of Match, which is an index into the
 * document's outbounds or nullopt when no rule matched. List files must be in place before build
 * runs, because Router::Build is handed the lists made from that folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/config.h"
#include "engine/engine.h"
#include "engine/geodata.h"
#include "engine/router.h"

namespace orv::engine {
namespace {

// Owns the temporary asset folder and what a router was built from. The config and the lists are
// members so that they outlive build and stay valid while a test queries its router; another build
// in the same test replaces both.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart. Tests in one process
    // share the path, which works because they run one after another and TearDown removes the
    // folder.
    assets_ = std::filesystem::temp_directory_path() / ("orv-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(assets_ / "geoip");
    std::filesystem::create_directories(assets_ / "geosite");
    // Each stream is a temporary, closed and flushed at the end of its statement, so the files are
    // complete before a test reads them.
    std::ofstream(assets_ / "geoip" / "cn.txt") << "# test list\n1.2.3.0/24\n240e::/20\n";
    std::ofstream(assets_ / "geosite" / "cn.txt") << "domain:qq.com\nfull:exact.cn\n";
  }
  void TearDown() override { std::filesystem::remove_all(assets_); }

  std::unique_ptr<Router> build(const std::string& doc, const std::string& assetDir) {
    auto cfg = LoadConfig(doc);
    EXPECT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    lists_ = std::make_unique<NamedLists>(assetDir, log_);
    auto r = Router::Build(Context(), cfg_->routing, cfg_->outbounds, *lists_);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  std::filesystem::path assets_;
  std::shared_ptr<const Config> cfg_;
  EngineLog log_;
  std::unique_ptr<NamedLists> lists_;
};

// Outbounds are numbered by position: proxy 0, direct 1, block 2. Rules are tried from the top, so
// a destination that fits two of them takes the upper one's outbound. No rule names proxy, so
// unmatched traffic shows up as nullopt and not as 0.
constexpr char kRules[] = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"},
  {"tag":"block","protocol":"blackhole"}],
  "routing":{"domainStrategy":"AsIs","rules":[
    {"type":"field","domain":["full:ads.example.com","regexp:^track\\d+\\."],"outboundTag":"block"},
    {"type":"field","ip":["geoip:private","geoip:cn"],"outboundTag":"direct"},
    {"type":"field","domain":["geosite:cn","domain:example.cn","keyword:baidu"],"outboundTag":"direct"},
    {"type":"field","port":"6881-6889","network":"tcp","outboundTag":"block"},
    {"type":"field","port":53,"network":"udp","outboundTag":"block"},
    {"type":"field","source":["10.0.0.0/8"],"outboundTag":"block"}]}})";

TEST_F(RouterTest, PicksTheFirstMatchingRuleElseTheFirstOutbound) {
  auto router = build(kRules, assets_.string());
  // All conditions of a rule must hold together: udp to port 53 gives 2, while tcp to the same
  // port fails the rule's network and falls through to nullopt.
  struct Case {
    const char* dest;
    std::optional<std::size_t> want;
  } cases[] = {
      {"tcp:ads.example.com:443", 2},     // full
      {"tcp:x.ads.example.com:443", std::nullopt},
      {"tcp:track12.example.org:80", 2},  // regexp
      {"tcp:192.168.1.10:80", 1},         // geoip:private
      {"tcp:[fe80::1]:80", 1},
      {"tcp:1.2.3.4:443", 1},             // geoip:cn from the asset folder
      {"tcp:[240e::8]:443", 1},
      {"tcp:1.2.4.4:443", std::nullopt},
      {"tcp:www.qq.com:443", 1},          // geosite:cn, domain:
      {"tcp:qq.com:443", 1},
      {"tcp:exact.cn:443", 1},
      {"tcp:sub.exact.cn:443", std::nullopt},
      {"tcp:a.example.cn:80", 1},
      {"tcp:example.cn.evil.com:80", std::nullopt},
      {"tcp:www.BAIDU.com:80", 1},        // keyword, case folded
      {"tcp:peer.example:6885", 2},       // port range + network
      {"udp:peer.example:6885", std::nullopt},
      {"udp:resolver.example:53", 2},
      {"tcp:resolver.example:53", std::nullopt},
      {"tcp:8.8.8.8:443", std::nullopt},  // source rules never match a Dial
  };
  for (const auto& c : cases) {
    auto d = Destination::Parse(c.dest);
    // Ends the test before d is dereferenced if a destination does not parse.
    ASSERT_TRUE(d) << c.dest;
    // The query points at the parsed destination, so d must live through the call.
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), c.want) << c.dest;
  }
}

TEST_F(RouterTest, MissingNamedListsMatchNothingButBuiltInPrivateStillWorks) {
  auto router = build(kRules, "");
  // The empty optional is spelled out because the braced list needs pairs of one type.
  for (auto [dest, want] : {std::pair{"tcp:1.2.3.4:443", std::optional<std::size_t>()},
                            std::pair{"tcp:www.qq.com:443", std::optional<std::size_t>()},
                            std::pair{"tcp:10.1.2.3:443", std::optional<std::size_t>(1)}}) {
    auto d = Destination::Parse(dest);
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), want) << dest;
  }
}

TEST_F(RouterTest, IpIfNonMatchMatchesLookedUpAddresses) {
  std::string doc = kRules;
  // Six characters cover AsIs and its two quotes, so the new strategy is again a quoted JSON
  // string.
  doc.replace(doc.find("\"AsIs\""), 6, "\"IPIfNonMatch\"");
  auto router = build(doc, assets_.string());
  EXPECT_TRUE(router->ResolveOnMiss());
  auto d = Destination::Parse("tcp:some.site:443");
  std::vector<IpAddress> resolved{*IpAddress::Parse("1.2.3.9")};
  EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), std::nullopt);
  EXPECT_EQ(router->Match(RouteQuery{&*d, resolved, {}}), 1u);
}

// A list file is read only when it is a regular file of bounded size: anything
// else in its place (planted by whoever could write the folder) matches
// nothing, and never blocks or grows the engine.
TEST_F(RouterTest, ListsThatAreNotSmallRegularFilesMatchNothing) {
  namespace fs = std::filesystem;
  const fs::path site = assets_ / "geosite";
  // Opening a FIFO for reading normally waits for a writer, so a loader that did this would hang
  // the test.
  ASSERT_EQ(::mkfifo((site / "fifo.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", site / "zero.txt");
  // The target is the good list, which holds qq.com, so a loader that followed the link would
  // produce a match below.
  fs::create_symlink(site / "cn.txt", site / "link.txt");
  fs::create_directory(site / "dir.txt");
  { std::ofstream(site / "huge.txt") << "domain:qq.com\n"; }
  // One byte past the limit. The file still begins with a valid qq.com line, so nullopt shows that
  // its size ruled it out.
  fs::resize_file(site / "huge.txt", kMaxListBytes + 1);  // sparse: costs no disk
  for (const char* name : {"fifo", "zero", "link", "dir", "huge"}) {
    std::string doc = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"}],
      "routing":{"rules":[{"type":"field","domain":["geosite:)" + std::string(name) + R"("],"outboundTag":"direct"}]}})";
    auto router = build(doc, assets_.string());
    // An unusable list does not fail the build; only the rule that names it goes without matches.
    ASSERT_TRUE(router) << name;
    auto d = Destination::Parse("tcp:www.qq.com:443");
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), std::nullopt) << name;
  }
}

// Linear-time matching: with a backtracking engine this pattern takes
// exponential time in the host's length (seconds at 27 characters, forever here).
TEST_F(RouterTest, RegexpMatchingDoesNotBacktrack) {
  // 200 times a fits the first pattern and gives block, here index 1. With a c at the end neither
  // fits: the first allows nothing but a, and the second needs a b, so a backtracking matcher
  // would try every way to split the run.
  auto router = build(R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":[{"type":"field","domain":["regexp:^(a|a)*$","regexp:^(a+)+b"],"outboundTag":"block"}]}})",
                      assets_.string());
  for (auto [host, want] : {std::pair{std::string(200, 'a'), std::optional<std::size_t>(1)},
                            std::pair{std::string(200, 'a') + "c", std::optional<std::size_t>()}}) {
    auto d = Destination::Parse("tcp:" + host + ":443");
    ASSERT_TRUE(d);
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), want) << host.size();
  }
}

// A document may name one list thousands of times: it is read once and shared
// (copies per rule would take 100 million entries here).
TEST_F(RouterTest, AListNamedByManyRulesIsReadOnce) {
  {
    // Truncates the list that SetUp wrote. qq.com goes last, so matching it takes the whole file,
    // and the enclosing scope closes the stream before build reads it.
    std::ofstream big(assets_ / "geosite" / "cn.txt");
    for (int i = 0; i < 20000; ++i) big << "domain:d" << i << ".example\n";
    big << "domain:qq.com\n";
  }
  std::string rules;
  // Makes 10,000 rules, half by name and half by address. 5,000 copies of the 20,001 names would
  // be the 100 million entries.
  for (int i = 0; i < 5000; ++i) {
    rules += R"({"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},)";
    rules += R"({"type":"field","ip":["geoip:cn"],"outboundTag":"direct"},)";
  }
  // Drops the comma after the last rule, which JSON does not allow.
  rules.pop_back();
  std::string doc = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[)" + rules + "]}}";
  auto router = build(doc, assets_.string());
  for (const char* dest : {"tcp:www.qq.com:443", "tcp:1.2.3.4:443"}) {
    auto d = Destination::Parse(dest);
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), 1u) << dest;
  }
}

TEST_F(RouterTest, BuildingStopsWhenItsContextEnds) {
  auto cfg = LoadConfig(kRules);
  ASSERT_TRUE(cfg);
  // Build is called directly because the helper expects success. The config was loaded before the
  // cancel, so the ended context is what makes Build fail.
  NamedLists lists(assets_.string(), log_);
  auto ctx = Context().WithCancel();
  ctx.Cancel();
  auto r = Router::Build(ctx, (*cfg)->routing, (*cfg)->outbounds, lists);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  auto loaded = LoadConfig(kRules, ctx);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(ErrCanceled));
}

TEST_F(RouterTest, ConnectionsFromAnInboundMatchBySourceProtocolAndSniffedName) {
  auto router = build(R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"},
      {"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":[
      {"type":"field","source":["10.0.0.0/8"],"sourcePort":"5000-5999","outboundTag":"block"},
      {"type":"field","protocol":["quic"],"outboundTag":"block"},
      {"type":"field","domain":["domain:a.test"],"outboundTag":"direct"},
      {"type":"field","ip":["203.0.113.0/24"],"outboundTag":"direct"}]}})",
                      assets_.string());
  auto address = *Destination::Parse("tcp:198.51.100.7:443");
  auto named = *Destination::Parse("tcp:www.a.test:443");
  IpAddress inside = *IpAddress::Parse("10.1.2.3"), outside = *IpAddress::Parse("192.168.1.2");
  struct Case {
    const char* what;
    const Destination* dest;
    const IpAddress* source;
    std::uint16_t sourcePort;
    const char* protocol;
    const char* name;
    std::optional<std::size_t> want;
  } cases[] = {
      {"source and its port", &address, &inside, 5001, "", "", 2},
      {"source, another port", &address, &inside, 6001, "", "", std::nullopt},
      {"another source", &address, &outside, 5001, "", "", std::nullopt},
      {"no source (Dial)", &address, nullptr, 0, "", "", std::nullopt},
      {"sniffed protocol", &address, &outside, 1, "quic", "x.test", 2},
      {"sniffed name of an address", &address, &outside, 1, "tls", "www.a.test", 1},
      {"sniffed name that no rule names", &address, &outside, 1, "tls", "b.test", std::nullopt},
      {"a name destination as before", &named, &outside, 1, "", "", 1},
  };
  for (const auto& c : cases) {
    RouteQuery q{c.dest, {}, "tun", c.source, c.sourcePort, c.protocol, c.name};
    EXPECT_EQ(router->Match(q), c.want) << c.what;
  }
}

TEST(Destination, ParsesTheBridgesForm) {
  auto v6 = Destination::Parse("tcp:[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ip && v6->ip->v6);
  EXPECT_EQ(v6->Address(), "[2001:db8::1]:443");
  // Each breaks one part: no host, no port, port 0, a port above 65535, an unknown network, an
  // empty host, and an IPv6 address without the brackets that set it apart from the port.
  for (const char* bad : {"tcp", "tcp:host", "tcp:host:0", "tcp:host:70000", "sctp:host:1", "tcp::80", "tcp:2001:db8::1:443"}) {
    EXPECT_FALSE(Destination::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::engine
