// "measure" through the service: the probe's answer and the service's limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/rawjson.h"
#include "integration/service/service_process.h"
#include "unit/engine/peers.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP server answering every request with `reply`; an empty reply
// means it accepts and stays silent.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        ++accepted_;
        if (reply_.empty()) {
          held.push_back(c);
          continue;
        }
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
      for (int c : held) ::close(c);
    });
  }
  ~TinyHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  std::string reply_;
  std::atomic<int> accepted_{0};
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

constexpr char kNodeUser[] = "5783a3e7-e373-51cd-8642-c83782b807c5";

std::string measureLine(const std::string& outbound, const std::string& url, std::int32_t timeoutMs) {
  std::string line = R"({"op":"measure","outbound":)" + rawjson::EncodeString(outbound) + R"(,"url":")" + url + "\"";
  if (timeoutMs != 0) line += ",\"timeoutMs\":" + std::to_string(timeoutMs);
  return line + "}\n";
}

// Probes go through a node: a VLESS server on loopback (v2ray), which
// fetches the probe address for the service.
class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<orv::testing::V2rayVless>(kNodeUser, false);
    if (!node_->running()) GTEST_SKIP() << "v2ray is not available as the node";
    service_ = std::make_unique<test::ServiceProcess>(dir_, std::vector<std::string>{"debug"});
    ASSERT_TRUE(service_->waitListening()) << service_->output();
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(SIGINT), 0);
    }
  }

  std::string nodeOutbound() const {
    return R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(node_->port()) + R"(,"users":[{"id":")" + kNodeUser + R"(","encryption":"none"}]}]}})";
  }

  // The answer and how long it took.
  std::pair<std::string, Clock::duration> measure(const std::string& url, std::int32_t timeoutMs) {
    return measureThrough(nodeOutbound(), url, timeoutMs);
  }
  std::pair<std::string, Clock::duration> measureThrough(const std::string& outbound, const std::string& url,
                                                         std::int32_t timeoutMs) {
    auto begin = Clock::now();
    std::string answer = test::rawExchange(dir_.socket(), measureLine(outbound, url, timeoutMs));
    return {answer, Clock::now() - begin};
  }

  std::unique_ptr<orv::testing::V2rayVless> node_;
  test::ServiceDir dir_;
  std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(MeasureTest, StatusDecidesTheResult) {
  TinyHttpServer ok("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  TinyHttpServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  auto [good, _] = measure(ok.url(), 3000);
  // Under a millisecond reads 0 and is left out of the answer.
  EXPECT_TRUE(std::regex_match(good, std::regex(R"(\{("delay":[0-9]+)?\}\n)"))) << good;
  EXPECT_EQ(measure(missing.url(), 3000).first, "{\"delay\":-1}\n");
}

// The service's own connections pass the kill switch: only a node's
// outbound may be measured, or any user could make it fetch anything from
// outside the tunnel. The refusal names the protocol and connects nowhere.
TEST_F(MeasureTest, OnlyANodesProxyOutboundIsMeasured) {
  TinyHttpServer target("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* outbound;
    const char* named;
  };
  for (const Case& c : {
           Case{R"({"protocol":"freedom"})", R"(\"freedom\")"},
           Case{R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:1"}})", R"(\"freedom\")"},
           Case{R"({"protocol":"blackhole"})", R"(\"blackhole\")"},
           Case{R"({"protocol":"dns"})", R"(\"dns\")"},
           Case{R"({"tag":"proxy"})", R"(\"\")"},
       }) {
    SCOPED_TRACE(c.outbound);
    std::string answer = measureThrough(c.outbound, target.url(), 3000).first;
    EXPECT_NE(answer.find("测速只接受节点的代理出站，不接受出站协议 " + std::string(c.named)), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"delay\":-1"), std::string::npos) << answer;
  }
  EXPECT_EQ(target.accepted(), 0);
  // Text that is not one object is no node either: -1, as before.
  EXPECT_EQ(measureThrough("{} {}", target.url(), 3000).first, "{\"delay\":-1}\n");
}

TEST_F(MeasureTest, LimitOutsideOneTo15000MeansFiveSeconds) {
  TinyHttpServer silent("");
  auto [quick, quickTook] = measure(silent.url(), 300);
  EXPECT_EQ(quick, "{\"delay\":-1}\n");
  EXPECT_GE(quickTook, 250ms);
  EXPECT_LT(quickTook, 4s);

  std::vector<std::future<std::pair<std::string, Clock::duration>>> fallbacks;
  for (std::int32_t t : {0, -5, 15001}) {
    fallbacks.push_back(std::async(std::launch::async, [&, t] { return measure(silent.url(), t); }));
  }
  for (auto& f : fallbacks) {
    auto [answer, took] = f.get();
    EXPECT_EQ(answer, "{\"delay\":-1}\n");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9s);
  }
}

}  // namespace
