/*
 * Checks how a router picks outbounds when its geosite and geoip rules draw on two binary files
 * that hold many lists each. siteDat and ipDat encode those files, the fixture puts them in a
 * folder next to an engine log, and build turns a JSON document into a router. Tests compare the
 * outbound index that Match returns and count log lines to see which lists were reported. The
 * files must be written before build, which reads the lists the document names; removing them
 * afterwards does not change the router.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/matching/geodata.h"
#include "engine/routing/router.h"
#include "unit/engine/dat_writer.h"

namespace orv::engine {
namespace {

// The lists every routing test reads: codes in upper case as published.
std::string siteDat() {
  using test::DatDomain;
  // The number in each entry is its kind, as the cases below show: 0 keyword, 1 regexp, 2 domain
  // with its subdomains, 3 full name. The last member holds attributes, so cn@ads selects only
  // ads.qq.com out of CN.
  return test::GeoSiteDat({
      {"GOOGLE", {DatDomain{2, "google.com", {}}}},
      {"CN",
       {DatDomain{2, "qq.com", {}}, DatDomain{3, "exact.cn", {}}, DatDomain{0, "alipay", {}},
        DatDomain{1, R"(^cdn\d+\.example\.net$)", {}}, DatDomain{2, "Mixed.Case.example", {}},
        DatDomain{2, "ads.qq.com", {"ads"}}}},
  });
}

std::string ipDat() {
  return test::GeoIpDat({
      {"CN", {"1.2.3.0/24", "240e::/20"}, false},
      {"PRIVATE", {"8.8.8.0/24"}, false},  // never used: "geoip:private" is built in
      {"NOT-CN", {"1.2.3.0/24", "0.0.0.0/1", "::/0"}, true},
  });
}

// Holds the folder, the log and what the latest router was built from. The config and lists are
// members so that they outlive build while a test queries the router; the next build replaces
// them.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_ = std::filesystem::temp_directory_path() / ("orv-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(assets_);
    test::WriteFile(assets_ / kGeoSiteFile, siteDat());
    test::WriteFile(assets_ / kGeoIpFile, ipDat());
    // The log goes into the test's own folder so that logged can read it back. Open returns an
    // error value, which is false on success, and the folder has to exist by then.
    LogConfig lc;
    lc.errorPath = (assets_ / "engine.log").string();
    ASSERT_FALSE(log_.Open(lc));
  }
  void TearDown() override { std::filesystem::remove_all(assets_); }

  // Goes from JSON text to a router that the caller alone owns. An empty assetDir means that no
  // folder is set.
  std::unique_ptr<Router> build(const std::string& doc, const std::string& assetDir) {
    auto cfg = LoadConfig(doc);
    EXPECT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    lists_ = std::make_unique<NamedLists>(assetDir, log_);
    auto r = Router::Build(Context(), cfg_->routing, cfg_->outbounds, *lists_);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // Asks as a Dial would, with neither source nor looked-up addresses, and returns the outbound's
  // index or nullopt when no rule matches.
  std::optional<std::size_t> route(const Router& router, const std::string& dest) {
    auto d = Destination::Parse(dest);
    EXPECT_TRUE(d) << dest;
    return router.Match(RouteQuery{&*d, {}, {}});
  }

  // How many lines of the engine log name `what`.
  int logged(const std::string& what) {
    // Reads the file from its start on every call, so tests that want only new lines subtract an
    // earlier count. A line that holds the text twice counts once.
    std::ifstream in(assets_ / "engine.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  }

  std::filesystem::path assets_;
  std::shared_ptr<const Config> cfg_;
  EngineLog log_;
  std::unique_ptr<NamedLists> lists_;
};

constexpr char kRules[] = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"},
  {"tag":"block","protocol":"blackhole"}],
  "routing":{"domainStrategy":"AsIs","rules":[
    {"type":"field","domain":["full:ads.example.com","regexp:^track\\d+\\.","geosite:cn@ads"],"outboundTag":"block"},
    {"type":"field","ip":["geoip:private","geoip:cn"],"outboundTag":"direct"},
    {"type":"field","domain":["geosite:CN","domain:example.cn","keyword:baidu"],"outboundTag":"direct"},
    {"type":"field","ip":["geoip:not-cn"],"outboundTag":"block"},
    {"type":"field","port":"6881-6889","network":"tcp","outboundTag":"block"},
    {"type":"field","port":53,"network":"udp","outboundTag":"block"},
    {"type":"field","source":["10.0.0.0/8"],"outboundTag":"block"}]}})";

TEST_F(RouterTest, PicksTheFirstMatchingRuleElseTheFirstOutbound) {
  auto router = build(kRules, assets_.string());
  struct Case {
    const char* dest;
    std::optional<std::size_t> want;
  } cases[] = {
      {"tcp:ads.example.com:443", 2},     // full
      {"tcp:track12.example.org:80", 2},  // regexp
      {"tcp:ads.qq.com:443", 2},          // geosite:cn@ads: only the entry carrying "ads"
      {"tcp:x.ads.qq.com:443", 2},
      {"tcp:192.168.1.10:80", 1},         // geoip:private, built in
      {"tcp:[fe80::1]:80", 1},
      {"tcp:8.8.8.8:443", std::nullopt},  // in the file's PRIVATE, which is never read
      {"tcp:1.2.3.4:443", 1},             // geoip:cn from geoip.dat
      {"tcp:[240e::8]:443", 1},
      {"tcp:[2001:db8::1]:443", std::nullopt},  // geoip:not-cn is reversed: outside its prefixes
      {"tcp:200.1.1.1:443", 2},
      {"tcp:100.1.1.1:443", std::nullopt},
      {"tcp:www.qq.com:443", 1},          // geosite:cn, a domain entry
      {"tcp:qq.com:443", 1},
      {"tcp:fakeqq.com:443", std::nullopt},
      {"tcp:exact.cn:443", 1},            // a full entry
      {"tcp:sub.exact.cn:443", std::nullopt},
      {"tcp:www.alipay.hk:443", 1},       // a keyword entry
      {"tcp:cdn12.example.net:443", 1},   // a regexp entry
      {"tcp:cdn12.example.net.evil:443", std::nullopt},
      {"tcp:a.mixed.case.example:443", 1},
      {"tcp:a.example.cn:80", 1},
      {"tcp:example.cn.evil.com:80", std::nullopt},
      {"tcp:www.BAIDU.com:80", 1},        // keyword, case folded
      {"tcp:peer.example:6885", 2},       // port range + network
      {"udp:peer.example:6885", std::nullopt},
      {"udp:resolver.example:53", 2},
      {"tcp:resolver.example:53", std::nullopt},
      {"tcp:some.site:443", std::nullopt},  // source rules never match a Dial
  };
  for (const auto& c : cases) EXPECT_EQ(route(*router, c.dest), c.want) << c.dest;
  EXPECT_EQ(logged("geo"), 0) << "every list was found";
}

// Whatever is missing or unreadable, a named list matches nothing (traffic
// falls through to the proxy, never direct by accident) and the log names it
// once however many rules name it.
TEST_F(RouterTest, ListsThatCannotBeReadMatchNothingAndAreLoggedOnce) {
  namespace fs = std::filesystem;
  const std::string site = siteDat();
  const std::string ip = ipDat();
  // make fills an empty folder with one kind of missing or unusable files. Those that need the
  // good bytes capture the two strings above by reference, which holds because the setups run
  // inside this test.
  struct Setup {
    const char* name;
    std::function<void(const fs::path&)> make;
  } setups[] = {
      {"no files", [](const fs::path&) {}},
      {"other codes", [](const fs::path& d) {
         // Well-formed files whose only code is US. Their contents would match the test
         // destinations, so a hit would mean that a list of another code was used.
         test::WriteFile(d / kGeoSiteFile, test::GeoSiteDat({{"US", {{2, "qq.com", {}}}}}));
         test::WriteFile(d / kGeoIpFile, test::GeoIpDat({{"US", {"1.2.3.0/24"}, false}}));
       }},
      {"cut short", [&](const fs::path& d) {
         // Three bytes off the end damage only the last list of each file, yet google, which is
         // listed first, must match nothing either: a file that does not parse to its end is
         // refused whole.
         test::WriteFile(d / kGeoSiteFile, site.substr(0, site.size() - 3));
         test::WriteFile(d / kGeoIpFile, ip.substr(0, ip.size() - 3));
       }},
      // Never blocks, never follows, never grows the engine.
      {"fifo", [](const fs::path& d) {
         // Opening a FIFO for reading normally waits for a writer, so a loader that did this would
         // hang here.
         ASSERT_EQ(::mkfifo((d / kGeoSiteFile).c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo((d / kGeoIpFile).c_str(), 0600), 0);
       }},
      {"links", [this](const fs::path& d) {
         fs::create_symlink("/dev/zero", d / kGeoSiteFile);
         fs::create_symlink(assets_ / kGeoIpFile, d / kGeoIpFile);
       }},
      {"folders", [](const fs::path& d) {
         fs::create_directory(d / kGeoSiteFile);
         fs::create_directory(d / kGeoIpFile);
       }},
      {"huge", [&](const fs::path& d) {
         for (const char* f : {kGeoSiteFile, kGeoIpFile}) {
           // f is compared with the constant by address, which works because the loop took it from
           // that same constant.
           test::WriteFile(d / f, f == kGeoSiteFile ? site : ip);
           fs::resize_file(d / f, kMaxListBytes + 1);  // sparse: costs no disk
         }
       }},
  };
  // geosite:cn and geoip:cn each stand in two rules, so a report per rule would show up as two
  // lines instead of one.
  const std::string doc = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
      {"type":"field","domain":["geosite:cn","geosite:google"],"outboundTag":"direct"},
      {"type":"field","ip":["geoip:cn","geoip:private"],"outboundTag":"direct"},
      {"type":"field","ip":["geoip:cn"],"outboundTag":"direct"}]}})";
  int n = 0;
  for (const auto& s : setups) {
    // Each setup gets a new folder, while the log is shared by them all; hence the counts taken
    // before each build.
    const fs::path dir = assets_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    s.make(dir);
    // The search text includes the quotes, so a longer name that starts with geosite:cn is not
    // counted.
    const int before = logged("\"geosite:cn\"");
    const int beforeIp = logged("\"geoip:cn\"");
    auto router = build(doc, dir.string());
    for (const char* dest : {"tcp:www.qq.com:443", "tcp:google.com:443", "tcp:1.2.3.4:443"}) {
      EXPECT_EQ(route(*router, dest), std::nullopt) << s.name << " " << dest;
    }
    // The rule also names geoip:cn, which could not be read. That must not disable geoip:private
    // beside it.
    EXPECT_EQ(route(*router, "tcp:10.1.2.3:443"), 1u) << s.name;
    EXPECT_EQ(logged("\"geosite:cn\"") - before, 1) << s.name;
    EXPECT_EQ(logged("\"geoip:cn\"") - beforeIp, 1) << s.name;
  }
  // The document names six lists in its rules, but repeats add no line and the built-in private
  // list needs no folder, which leaves three reports.
  auto router = build(doc, "");
  EXPECT_EQ(route(*router, "tcp:www.qq.com:443"), std::nullopt);
  EXPECT_EQ(logged("no asset folder is set"), 3) << "geosite:cn, geosite:google, geoip:cn";
}

TEST_F(RouterTest, IpIfNonMatchMatchesLookedUpAddresses) {
  std::string doc = kRules;
  // The six characters replaced are AsIs and its quotes, so the JSON stays well formed.
  doc.replace(doc.find("\"AsIs\""), 6, "\"IPIfNonMatch\"");
  auto router = build(doc, assets_.string());
  EXPECT_TRUE(router->ResolveOnMiss());
  auto d = Destination::Parse("tcp:some.site:443");
  std::vector<IpAddress> resolved{*IpAddress::Parse("1.2.3.9")};
  EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), std::nullopt);
  EXPECT_EQ(router->Match(RouteQuery{&*d, resolved, {}}), 1u);
}

// Each file is read once for every list the document names, the dns
// servers' included: with the files gone after the first list, the rest are
// still there.
TEST_F(RouterTest, EachFileIsReadOnceForEveryListTheDocumentNames) {
  // google and cn@ads are named only by the dns server and no rule uses them, so finding them
  // later shows that the build's single read covered the dns section too.
  auto router = build(R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"},
      {"protocol":"dns","tag":"dns-out"}],
    "dns":{"servers":[{"address":"192.0.2.53","domains":["geosite:google","geosite:cn@ads"]}]},
    "routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
      {"type":"field","ip":["geoip:cn"],"outboundTag":"direct"}]}})",
                      assets_.string());
  // From here on a list can come only from memory.
  std::filesystem::remove(assets_ / kGeoSiteFile);
  std::filesystem::remove(assets_ / kGeoIpFile);
  // GOOGLE is asked for in capitals although the document wrote it in lower case: the code's case
  // makes no difference.
  for (const char* name : {"google", "cn@ads", "GOOGLE"}) {
    auto list = lists_->Site(Context(), name, "dns");
    ASSERT_TRUE(list);
    EXPECT_FALSE((*list)->Empty()) << name;
  }
  // The document does not name us, so this call needs the file again. A missing file gives an
  // empty list and a log line, not an error.
  auto notNamed = lists_->Site(Context(), "us", "dns");
  ASSERT_TRUE(notNamed);
  EXPECT_TRUE((*notNamed)->Empty()) << "read on its own, from a file now gone";
  EXPECT_EQ(logged("\"geosite:us\" matches nothing"), 1);
  EXPECT_EQ(route(*router, "tcp:www.qq.com:443"), 1u);
  EXPECT_EQ(route(*router, "tcp:1.2.3.4:443"), 1u);
}

// Linear-time matching: with a backtracking engine this pattern takes
// exponential time in the host's length (seconds at 27 characters, forever here).
TEST_F(RouterTest, RegexpMatchingDoesNotBacktrack) {
  // 200 times a fits the first pattern. The added c spoils both, and only after the whole run has
  // been read, which is where a backtracking matcher would start trying every split.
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
  // Replaces the file from SetUp with a CN list of 20,001 domains. qq.com goes last, so matching
  // it takes the entire list.
  test::DatSite cn{"CN", {}};
  for (int i = 0; i < 20000; ++i) cn.domains.push_back({2, "d" + std::to_string(i) + ".example", {}});
  cn.domains.push_back({2, "qq.com", {}});
  test::WriteFile(assets_ / kGeoSiteFile, test::GeoSiteDat({cn}));
  std::string rules;
  // Half of the 10,000 rules share the names and half the addresses.
  for (int i = 0; i < 5000; ++i) {
    rules += R"({"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},)";
    rules += R"({"type":"field","ip":["geoip:cn"],"outboundTag":"direct"},)";
  }
  rules.pop_back();
  std::string doc = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[)" + rules + "]}}";
  auto router = build(doc, assets_.string());
  // d19999 is the last generated name and d20000 the first that was not, so the two checks show
  // that the list is complete and holds nothing extra.
  for (const char* dest : {"tcp:www.qq.com:443", "tcp:d19999.example:443", "tcp:1.2.3.4:443"}) {
    EXPECT_EQ(route(*router, dest), 1u) << dest;
  }
  EXPECT_EQ(route(*router, "tcp:d20000.example:443"), std::nullopt);
}

TEST_F(RouterTest, BuildingStopsWhenItsContextEnds) {
  auto cfg = LoadConfig(kRules);
  ASSERT_TRUE(cfg);
  // The build helper expects success, so Build is called directly. The config was loaded before
  // the cancel, which leaves the ended context as the reason for the error.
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
  // Port 0 and 70000 lie on either side of the valid 1 to 65535. The last form is refused because
  // an IPv6 address without brackets cannot be told from its port.
  for (const char* bad : {"tcp", "tcp:host", "tcp:host:0", "tcp:host:70000", "sctp:host:1", "tcp::80", "tcp:2001:db8::1:443"}) {
    EXPECT_FALSE(Destination::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::engine
