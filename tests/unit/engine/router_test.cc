#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/config.h"
#include "engine/engine.h"
#include "engine/router.h"

namespace orv::engine {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_ = std::filesystem::temp_directory_path() / ("orv-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(assets_ / "geoip");
    std::filesystem::create_directories(assets_ / "geosite");
    std::ofstream(assets_ / "geoip" / "cn.txt") << "# test list\n1.2.3.0/24\n240e::/20\n";
    std::ofstream(assets_ / "geosite" / "cn.txt") << "domain:qq.com\nfull:exact.cn\n";
  }
  void TearDown() override { std::filesystem::remove_all(assets_); }

  std::unique_ptr<Router> build(const std::string& doc, const std::string& assetDir) {
    auto cfg = LoadConfig(doc);
    EXPECT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    auto r = Router::Build(cfg_->routing, cfg_->outbounds, assetDir, log_);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  std::filesystem::path assets_;
  std::shared_ptr<const Config> cfg_;
  EngineLog log_;
};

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
    ASSERT_TRUE(d) << c.dest;
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), c.want) << c.dest;
  }
}

TEST_F(RouterTest, MissingNamedListsMatchNothingButBuiltInPrivateStillWorks) {
  auto router = build(kRules, "");
  for (auto [dest, want] : {std::pair{"tcp:1.2.3.4:443", std::optional<std::size_t>()},
                            std::pair{"tcp:www.qq.com:443", std::optional<std::size_t>()},
                            std::pair{"tcp:10.1.2.3:443", std::optional<std::size_t>(1)}}) {
    auto d = Destination::Parse(dest);
    EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), want) << dest;
  }
}

TEST_F(RouterTest, IpIfNonMatchMatchesLookedUpAddresses) {
  std::string doc = kRules;
  doc.replace(doc.find("\"AsIs\""), 6, "\"IPIfNonMatch\"");
  auto router = build(doc, assets_.string());
  EXPECT_TRUE(router->ResolveOnMiss());
  auto d = Destination::Parse("tcp:some.site:443");
  std::vector<IpAddress> resolved{*IpAddress::Parse("1.2.3.9")};
  EXPECT_EQ(router->Match(RouteQuery{&*d, {}, {}}), std::nullopt);
  EXPECT_EQ(router->Match(RouteQuery{&*d, resolved, {}}), 1u);
}

TEST(Destination, ParsesTheBridgesForm) {
  auto v6 = Destination::Parse("tcp:[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ip && v6->ip->v6);
  EXPECT_EQ(v6->Address(), "[2001:db8::1]:443");
  for (const char* bad : {"tcp", "tcp:host", "tcp:host:0", "tcp:host:70000", "sctp:host:1", "tcp::80", "tcp:2001:db8::1:443"}) {
    EXPECT_FALSE(Destination::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::engine
