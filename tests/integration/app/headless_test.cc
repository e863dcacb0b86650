// The headless app as a browser and a terminal meet it: the door in front of the
// router, a second launch, and quitting with a signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "integration/app/app_process.h"
#include "unit/app/controller/fake_channel.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

class HeadlessApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<test::AppProcess>(home_, std::vector<std::string>{"--headless"}, home_.env());
    auto url = app_->url();
    ASSERT_TRUE(url) << "no ready line";
    url_ = *url;
    port_ = test::PortOf(url_);
  }

  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(target.c_str(), headers);
  }

  std::string target() const { return url_.substr(url_.find('/', std::string("http://").size())); }

  test::AppHome home_;
  std::unique_ptr<test::AppProcess> app_;
  std::string url_;
  int port_ = 0;
};

TEST_F(HeadlessApp, OnlyThePageWithTheRunsSecretIsServed) {
  auto bare = get("/api/view");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403) << "no session";

  auto rebound = get(target(), {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403) << "Host names another site";

  // The printed URL with "localhost" in it: a short page saying which address
  // to open, without the token (which stays unused).
  auto localhost = get(target(), {{"Host", "localhost:" + std::to_string(port_)}});
  ASSERT_TRUE(localhost);
  EXPECT_EQ(localhost->status, 403);
  EXPECT_EQ(localhost->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(localhost->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(localhost->body.find("请打开启动时显示的地址"), std::string::npos) << localhost->body;
  EXPECT_NE(localhost->body.find("http://127.0.0.1:" + std::to_string(port_) + "/?token=…"), std::string::npos);
  EXPECT_EQ(localhost->body.find(url_.substr(url_.find("token=") + 6)), std::string::npos) << "no token in it";
  EXPECT_EQ(bare->body, localhost->body) << "every refusal says the same";

  // The page itself holds no secret: it loads for anyone, sets no cookie and is
  // no other site's frame.
  auto page = get(target());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");

  std::string session = test::HeadlessLogin(url_);
  ASSERT_EQ(session.size(), 64u);
  EXPECT_EQ(test::HeadlessLogin(url_), "") << "the token works once";

  auto view = get("/api/view", {{"X-Orvanta-Session", session}});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(view->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(view->body.find("\"state\":\"idle\""), std::string::npos) << view->body;
  EXPECT_FALSE(view->has_header("Set-Cookie"));

  auto stranger = get("/api/view", {{"X-Orvanta-Session", std::string(64, '0')}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
}

// A page served from another loopback port is same-site: even with the session,
// its changes are refused and change nothing; the page's own origin passes.
TEST_F(HeadlessApp, ChangesFromAnotherLocalOriginAreRefused) {
  const std::string session = test::HeadlessLogin(url_);
  ASSERT_FALSE(session.empty());
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  auto post = [&](const std::string& origin, const std::string& fetch_site) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10);
    httplib::Headers h = {{"X-Orvanta-Session", session}};
    if (!origin.empty()) h.emplace("Origin", origin);
    if (!fetch_site.empty()) h.emplace("Sec-Fetch-Site", fetch_site);
    return client.Post("/api/mode?m=global", h, "", "text/plain");
  };
  auto mode = [&] {
    auto v = get("/api/view", {{"X-Orvanta-Session", session}});
    return v && v->body.find("\"mode\":\"global\"") != std::string::npos;
  };
  ASSERT_FALSE(mode()) << "a fresh home starts in smart mode";
  for (auto [origin, site] : {std::pair<std::string, std::string>{"http://127.0.0.1:1", "same-site"},
                              {"", ""}, {own, "cross-site"}}) {
    auto r = post(origin, site);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << "Origin " << origin << ", Sec-Fetch-Site " << site;
  }
  EXPECT_FALSE(mode()) << "a refused request changed the mode";
  auto ok = post(own, "same-origin");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_TRUE(mode());
}

// Another local user holds many connections that send their requests a byte at a
// time, and opens more as the listener drops them: the page is still answered,
// and each slow one ends within its head time.
TEST_F(HeadlessApp, SlowConnectionsDoNotStallThePage) {
  const std::string session = test::HeadlessLogin(url_);
  ASSERT_FALSE(session.empty());
  constexpr int kSlow = 100;  // beyond the listener's connection bound
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    return fd;
  };
  // Alone, one slow connection ends at its head time: dripping does not extend it.
  {
    int fd = open();
    ASSERT_GE(fd, 0);
    char b = 'E';
    bool ended_alone = false;
    for (int i = 0; i < 75 && !ended_alone; ++i) {  // 15 s, three times the head time
      std::this_thread::sleep_for(200ms);
      ended_alone = ::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
    ::close(fd);
    EXPECT_TRUE(ended_alone) << "a dripping connection outlived its head time";
  }
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(open());
  std::atomic<bool> done{false};
  std::atomic<int> ended{0};
  // Drips a byte to each every 200 ms; one the listener ended is replaced.
  std::thread dripper([&] {
    while (!done) {
      for (int& fd : slow) {
        char b = 'E';
        if (fd < 0 || ::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
          if (fd >= 0) {
            ::close(fd);
            ++ended;
          }
          fd = open();
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    for (int fd : slow) if (fd >= 0) ::close(fd);
  });
  for (int i = 0; i < 10; ++i) {  // the page's polls, each on a new connection
    auto view = get("/api/view", {{"X-Orvanta-Session", session}});
    EXPECT_TRUE(view && view->status == 200) << "poll " << i << ": " << httplib::to_string(view.error());
    if (!view) break;
    std::this_thread::sleep_for(500ms);
  }
  for (int i = 0; i < 200 && ended < kSlow; ++i) std::this_thread::sleep_for(50ms);
  done = true;
  dripper.join();
  EXPECT_GE(ended.load(), kSlow) << "slow connections were kept (past the bound or their head time)";
}

TEST_F(HeadlessApp, ASecondLaunchEndsAtOnceAndLeavesTheFirst) {
  test::AppProcess second(home_, {"--headless"}, home_.env());
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_FALSE(second.url(0ms)) << "the second copy must not serve";
  EXPECT_TRUE(app_->running());
}

TEST(HeadlessQuit, QuittingWhileIdleStillSendsOneStop) {
  test::AppHome home;
  test::FakeChannel service(home.pipe(), [](const ipc::Request&) {
    ipc::Response r;
    r.status.emplace();
    r.status->version = "test";
    return r;
  });
  test::AppProcess app(home, {"--headless"}, home.env());
  auto url = app.url();
  ASSERT_TRUE(url);
  // At once: the ready line comes before the server's loop runs, and a quit
  // that early must still end the program.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(20s), 0);
  EXPECT_EQ(service.requestCount("stop"), 1);
}

}  // namespace
