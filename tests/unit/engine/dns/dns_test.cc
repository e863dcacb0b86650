#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "engine/dns/dns_cache.h"
#include "engine/dns/dns_message.h"
#include "engine/dns/query_gate.h"
#include "engine/engine.h"
#include "unit/engine/instance_env.h"
#include "unit/engine/peers.h"

namespace orv::engine {
namespace {

using orv::testing::DnsResponder;

constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kAAAA = 28;


std::string server(std::uint16_t port) {
  return R"({"address":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

// Queries to the servers go direct; port 53 is handed to the dns outbound.
std::string dnsDoc(const std::string& servers, const std::string& strategy = "UseIP",
                   const std::string& extraRules = "") {
  return R"({"log":{"loglevel":"none"},"dns":{"tag":"dns-in","servers":[)" + servers + R"(],"queryStrategy":")" +
         strategy + R"("},"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"dns-out","protocol":"dns"},
         {"tag":"block","protocol":"blackhole"}],"routing":{"rules":[)" + extraRules +
         R"({"type":"field","port":53,"ip":["198.51.100.53"],"outboundTag":"dns-out"}]}})";
}

TEST(DnsOutbound, AnswersOverUdpAndAsksAgainOverTcpWhenTruncated) {
  for (bool truncate : {false, true}) {
    DnsResponder responder({.truncateUdp = truncate});
    auto inst = StartInstance(dnsDoc(server(responder.port())));
    ASSERT_TRUE(inst);
    auto answer = inst->ExchangeDns(Shortly(), DnsResponder::Query(0x1234, "example.test", kA));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->substr(0, 2), "\x12\x34");
    EXPECT_EQ(DnsResponder::AnswerCount(*answer), 1) << "truncate " << truncate;
    EXPECT_EQ(responder.udpQueries(), 1);
    EXPECT_EQ(responder.tcpQueries(), truncate ? 1 : 0);
  }
}

TEST(DnsOutbound, UseIPv4AnswersAaaaHereWithNoRecords) {
  DnsResponder responder({});
  auto inst = StartInstance(dnsDoc(server(responder.port()), "UseIPv4"));
  ASSERT_TRUE(inst);
  auto aaaa = inst->ExchangeDns(Shortly(), DnsResponder::Query(7, "example.test", kAAAA));
  ASSERT_TRUE(aaaa) << aaaa.error().message();
  EXPECT_EQ(DnsResponder::Rcode(*aaaa), 0);
  EXPECT_EQ(DnsResponder::AnswerCount(*aaaa), 0);
  EXPECT_EQ(responder.udpQueries(), 0);
  auto a = inst->ExchangeDns(Shortly(), DnsResponder::Query(8, "example.test", kA));
  ASSERT_TRUE(a);
  EXPECT_EQ(DnsResponder::AnswerCount(*a), 1);
  EXPECT_FALSE(inst->ExchangeDns(Shortly(), "not a query"));
}

TEST(DnsOutbound, SilentServerTimesOutAndTheNextOneAnswers) {
  DnsResponder silent({.silent = true});
  DnsResponder good({});
  auto inst = StartInstance(dnsDoc(server(silent.port()) + "," + server(good.port())));
  ASSERT_TRUE(inst);
  auto answer = inst->ExchangeDns(Shortly(), DnsResponder::Query(9, "example.test", kA));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(DnsResponder::AnswerCount(*answer), 1);
  EXPECT_EQ(silent.udpQueries(), 1);
  // Alone, the silent server fails the query at its own limit (2 s a server,
  // 5 s an exchange), long before the caller's 30 s.
  auto alone = StartInstance(dnsDoc(server(silent.port())));
  auto started = Clock::now();
  EXPECT_FALSE(alone->ExchangeDns(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                  DnsResponder::Query(10, "example.test", kA)));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
}

TEST(DnsOutbound, ServesPort53OverDatagramsAndTcpFraming) {
  DnsResponder responder({});
  auto inst = StartInstance(dnsDoc(server(responder.port())));
  ASSERT_TRUE(inst);
  auto udp = inst->DialPacket(Shortly(), "udp:198.51.100.53:53");
  ASSERT_TRUE(udp) << udp.error().message();
  // Two queries in flight at once, as resolvers send A and AAAA.
  for (auto [id, type] : {std::pair{1, kA}, std::pair{2, kAAAA}}) {
    std::string q = DnsResponder::Query(static_cast<std::uint16_t>(id), "example.test", type);
    ASSERT_EQ(::send(udp->fd(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  }
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    char buf[512];
    ssize_t n = ::recv(udp->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ(DnsResponder::AnswerCount(std::string(buf, static_cast<std::size_t>(n))), 1);
    ids.insert(static_cast<unsigned char>(buf[1]));
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));

  auto tcp = inst->Dial(Shortly(), "tcp:198.51.100.53:53");
  ASSERT_TRUE(tcp) << tcp.error().message();
  std::string q = DnsResponder::Query(3, "example.test", kA);
  std::string framed = std::string{0, static_cast<char>(q.size())} + q;
  // The frame arrives split: the session waits for the whole query.
  ASSERT_EQ(::send(tcp->fd(), framed.data(), 5, 0), 5);
  ASSERT_EQ(::send(tcp->fd(), framed.data() + 5, framed.size() - 5, 0), static_cast<ssize_t>(framed.size() - 5));
  ::shutdown(tcp->fd(), SHUT_WR);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(tcp->fd(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ASSERT_GT(got.size(), 2u);  // the answer, then the end after the last one
  EXPECT_EQ(std::size_t(static_cast<unsigned char>(got[0]) << 8 | static_cast<unsigned char>(got[1])), got.size() - 2);
  EXPECT_EQ(DnsResponder::AnswerCount(got.substr(2)), 1);
}

TEST(DnsQueryGate, ASourcePastItsShareIsRefusedAndAFullGateEndsTheBiggestHoldersOldest) {
  dns::QueryGate gate({2, 4});
  std::vector<std::string> evicted;
  std::deque<dns::QueryGate::Ticket> held;
  auto admit = [&](const std::string& source, const std::string& query) {
    auto t = gate.Admit(source, [&evicted, query] { evicted.push_back(query); });
    if (t) held.push_back(std::move(*t));
    return t.has_value();
  };
  EXPECT_TRUE(admit("a", "a1"));
  EXPECT_TRUE(admit("a", "a2"));
  EXPECT_FALSE(admit("a", "a3")) << "past the source's share";
  EXPECT_TRUE(admit("b", "b1"));
  EXPECT_TRUE(admit("c", "c1"));
  // Full: "a" holds the most, its oldest goes; then all hold one, and the
  // one that came to one first goes.
  EXPECT_TRUE(admit("d", "d1"));
  EXPECT_TRUE(admit("e", "e1"));
  EXPECT_TRUE(admit("a", "a4"));
  EXPECT_EQ(evicted, (std::vector<std::string>{"a1", "b1", "c1"}));
  EXPECT_EQ(gate.InFlight(), 4u);
  held.pop_front();  // a1's ticket, evicted already: frees nothing twice
  EXPECT_EQ(gate.InFlight(), 4u);
  held.pop_back();  // a4
  EXPECT_EQ(gate.InFlight(), 3u);
  EXPECT_TRUE(admit("f", "f1")) << "a released slot is free";
  EXPECT_EQ(evicted.size(), 3u);
  held.clear();
  EXPECT_EQ(gate.InFlight(), 0u);
  EXPECT_TRUE(admit("a", "a5"));
  EXPECT_TRUE(admit("a", "a6"));
}

// A session asking never-answered names has its share waiting and the rest
// answered SERVFAIL at once; another session's lookup is answered meanwhile.
TEST(DnsOutbound, ASessionPastItsShareGetsServfailAtOnce) {
  DnsResponder responder({.silentUnder = "never.test"});
  auto inst = StartInstance(dnsDoc(server(responder.port())));
  ASSERT_TRUE(inst);
  auto flood = inst->DialPacket(Shortly(), "udp:198.51.100.53:53");
  auto other = inst->DialPacket(Shortly(), "udp:198.51.100.53:53");
  ASSERT_TRUE(flood && other);
  constexpr int kQueries = 40, kShare = 16;
  for (int id = 1; id <= kQueries; ++id) {
    std::string q = DnsResponder::Query(static_cast<std::uint16_t>(id), "n" + std::to_string(id) + ".never.test", kA);
    ASSERT_EQ(::send(flood->fd(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  }
  std::string q = DnsResponder::Query(99, "example.test", kA);
  ASSERT_EQ(::send(other->fd(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  char buf[512];
  ssize_t n = ::recv(other->fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 12);
  EXPECT_EQ(DnsResponder::AnswerCount(std::string(buf, static_cast<std::size_t>(n))), 1);
  // The refused come first, before the silent server's time is up for any.
  std::set<int> refused;
  for (int i = 0; i < kQueries - kShare; ++i) {
    n = ::recv(flood->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ(DnsResponder::Rcode(std::string(buf, static_cast<std::size_t>(n))), 2);
    refused.insert(static_cast<unsigned char>(buf[1]));
  }
  EXPECT_EQ(refused.size(), std::size_t(kQueries - kShare));
  EXPECT_GT(*refused.begin(), kShare);
}

TEST(DnsOutbound, QueriesToServersAreRoutedByTheDnsTag) {
  DnsResponder responder({});
  struct Case {
    const char* rule;
    const char* error;
  } cases[] = {
      {R"({"type":"field","inboundTag":["dns-in"],"outboundTag":"block"},)", "blackhole"},
      {R"({"type":"field","network":"udp","outboundTag":"dns-out"},)", "routed back to dns outbound"},
  };
  for (const auto& c : cases) {
    auto inst = StartInstance(dnsDoc(server(responder.port()), "UseIP", c.rule));
    ASSERT_TRUE(inst);
    auto answer = inst->ExchangeDns(Shortly(), DnsResponder::Query(4, "example.test", kA));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find(c.error), std::string::npos) << answer.error().message();
  }
  EXPECT_EQ(responder.udpQueries(), 0);
}

TEST(DnsRouting, IpIfNonMatchAsksTheDnsOutboundAndKeepsTheAnswerWhileFresh) {
  DnsResponder responder({});
  orv::testing::LoopbackServer echo(orv::testing::EchoHandler());
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"dns":{"tag":"dns-in","servers":[)" +
                            server(responder.port()) + R"(]},
    "outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"},
      {"tag":"direct","protocol":"freedom"},
      {"tag":"site","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
                            std::to_string(echo.port()) + R"("}}],
    "routing":{"domainStrategy":"IPIfNonMatch","rules":[
      {"type":"field","inboundTag":["dns-in"],"outboundTag":"direct"},
      {"type":"field","ip":["203.0.113.7/32"],"outboundTag":"site"}]}})");
  ASSERT_TRUE(inst);
  // The name matches no rule; its address (from the responder) does.
  for (int round = 0; round < 2; ++round) {
    auto c = inst->Dial(Shortly(), "tcp:some.test:80");
    ASSERT_TRUE(c) << c.error().message();
  }
  EXPECT_EQ(responder.udpQueries(), 2) << "one A and one AAAA query, then the cache";
}

TEST(DnsRouting, AnswersAreParsedPastOtherRecordsAndCachedForTheirTtl) {
  // example.test CNAME b.test; b.test A 203.0.113.9 (TTL 30); b.test A 203.0.113.10 (TTL 20)
  std::string q = dns::Query(0x1234, "example.test", dns::kTypeA);
  ASSERT_FALSE(q.empty());
  std::string r = q;
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80);
  r[7] = 3;  // three answers
  auto record = [&](std::uint16_t type, std::uint32_t ttl, std::string data) {
    r += std::string{static_cast<char>(0xc0), 12};  // the question's name
    r += {static_cast<char>(type >> 8), static_cast<char>(type), 0, 1, static_cast<char>(ttl >> 24),
          static_cast<char>(ttl >> 16), static_cast<char>(ttl >> 8), static_cast<char>(ttl),
          static_cast<char>(data.size() >> 8), static_cast<char>(data.size())};
    r += data;
  };
  record(5, 300, std::string("\x01\x62\x04test\x00", 8));
  record(dns::kTypeA, 30, std::string("\xcb\x00\x71\x09", 4));
  record(dns::kTypeA, 20, std::string("\xcb\x00\x71\x0a", 4));
  auto parsed = dns::ParseAddresses(r, dns::kTypeA);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->addresses.size(), 2u);
  EXPECT_EQ(parsed->addresses[1].ToString(), "203.0.113.10");
  EXPECT_EQ(parsed->ttl, 20u);
  // Cut anywhere inside the records: refused, never read past the end.
  for (std::size_t n = q.size(); n < r.size(); ++n) EXPECT_FALSE(dns::ParseAddresses(r.substr(0, n), dns::kTypeA)) << n;
  r[3] = static_cast<char>(0x83);  // NXDOMAIN
  EXPECT_FALSE(dns::ParseAddresses(r, dns::kTypeA));

  DnsCache cache(2);
  auto t0 = DnsCache::Clock::now();
  cache.Put("a.test", parsed->addresses, std::chrono::seconds(20), t0);
  cache.Put("b.test", {}, std::chrono::seconds(0), t0);  // no records: kept for the least time
  EXPECT_TRUE(cache.Find("a.test", t0 + std::chrono::seconds(19)));
  EXPECT_FALSE(cache.Find("a.test", t0 + std::chrono::seconds(20)));
  EXPECT_TRUE(cache.Find("b.test", t0 + DnsCache::kMinTtl - std::chrono::seconds(1)));
  cache.Put("c.test", {}, std::chrono::seconds(60), t0);
  cache.Put("d.test", {}, std::chrono::seconds(60), t0);  // full: the least recently used goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.Find("b.test", t0));
  EXPECT_TRUE(cache.Find("d.test", t0));
}

}  // namespace
}  // namespace orv::engine
