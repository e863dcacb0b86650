// The headless app as a browser and a terminal meet it: the door in front of the
// router, a second launch, and quitting with a signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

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

TEST_F(HeadlessApp, OnlyTheBrowserWithTheRunsSecretIsServed) {
  auto bare = get("/api/view");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403) << "no cookie";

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

  auto login = get(target());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  EXPECT_EQ(login->get_header_value("Location"), "/");
  std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto again = get(target());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "the login URL works once";

  httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto view = get("/api/view", session);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(view->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(view->body.find("\"state\":\"idle\""), std::string::npos) << view->body;

  auto page = get("/", session);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);

  auto stranger = get("/api/view", {{"Cookie", "orvanta_" + std::to_string(port_) + "=guess"}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
}

// A page served from another loopback port is same-site and carries the cookie:
// its changes are refused and change nothing; the page's own origin passes.
TEST_F(HeadlessApp, ChangesFromAnotherLocalOriginAreRefused) {
  auto login = get(target());
  ASSERT_TRUE(login);
  std::string cookie = login->get_header_value("Set-Cookie");
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  auto post = [&](const std::string& origin, const std::string& fetch_site) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10);
    httplib::Headers h = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    if (!origin.empty()) h.emplace("Origin", origin);
    if (!fetch_site.empty()) h.emplace("Sec-Fetch-Site", fetch_site);
    return client.Post("/api/mode?m=global", h, "", "text/plain");
  };
  auto mode = [&] {
    auto v = get("/api/view", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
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
