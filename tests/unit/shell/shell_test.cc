// The shell's logic without a display: the tray for each state, the headless door,
// the single-instance lock and the log file's size rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/store/app_log.h"
#include "app/shell.h"
#include "base/logger.h"
#include "shell/headless/headless_gate.h"
#include "shell/core/single_instance.h"
#include "support/sync.h"

namespace fs = std::filesystem;
using namespace orv;
using namespace std::chrono_literals;

namespace {

fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orv-shell-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

TEST(TrayView, FollowsTheControllerState) {
  struct Case {
    const char* state;
    bool connected;
    const char* label;
    bool enabled;
  };
  const Case cases[] = {
      {"idle", false, "连接", true},       {"connecting", false, "连接", false},
      {"connected", true, "断开", true},   {"disconnecting", false, "连接", false},
      {"failed", false, "连接", true},
  };
  for (const Case& c : cases) {
    app::TrayView v = app::TrayViewFor(c.state, std::string("tip ") + c.state);
    EXPECT_EQ(v.tooltip, std::string("tip ") + c.state) << c.state;
    EXPECT_EQ(v.connected, c.connected) << c.state;
    EXPECT_EQ(v.connect_label, c.label) << c.state;
    EXPECT_EQ(v.connect_enabled, c.enabled) << c.state;
  }
}

// No secret travels in a cookie (a browser sends those to every port of the host):
// the one-time token is traded once for the session, which then rides in a header.
TEST(HeadlessGate, ServesOnlyThePageThatTradedTheToken) {
  shell::HeadlessGate gate(4242, "tok", "sess");
  const std::string host = "127.0.0.1:4242", own = "http://127.0.0.1:4242";
  using D = shell::GateDecision;
  EXPECT_EQ(gate.LoginURL(), "http://127.0.0.1:4242/?token=tok");
  EXPECT_EQ(gate.LoginAnswer(), R"({"session":"sess"})");

  struct Case {
    const char* what;
    std::string method, host, path, token, session;
    D want;
  };
  const Case before[] = {
      {"no session", "GET", host, "/api/view", "", "", D::kForbidden},
      {"wrong session", "GET", host, "/api/view", "", "other", D::kForbidden},
      {"a prefix of it", "GET", host, "/api/view", "", "ses", D::kForbidden},
      {"the token is no session", "GET", host, "/api/view", "", "tok", D::kForbidden},
      {"the page's files hold no secret", "GET", host, "/", "", "", D::kServePublic},
      {"nor does config.js", "HEAD", host, "/config.js", "", "", D::kServePublic},
      {"an escaped path may name /api/", "GET", host, "/%61pi/view", "", "", D::kForbidden},
      {"files are only read", "POST", host, "/index.html", "", "", D::kForbidden},
      {"rebound name", "GET", "evil.example:4242", "/", "", "", D::kForbidden},
      {"other port in Host", "GET", "127.0.0.1:80", "/", "", "", D::kForbidden},
      {"wrong token", "POST", host, shell::kLoginPath, "tik", "", D::kForbidden},
      {"the token elsewhere", "POST", host, "/api/toggle", "tok", "", D::kForbidden},
      {"a login is a POST", "GET", host, shell::kLoginPath, "tok", "", D::kForbidden},
  };
  auto check = [&](const Case& c) {
    return gate.Check({c.method, c.host, c.path, c.token, c.session, c.method == "POST" ? own : "", ""});
  };
  for (const Case& c : before) EXPECT_EQ(check(c), c.want) << c.what;

  EXPECT_EQ(check({"", "POST", host, shell::kLoginPath, "tok", "", {}}), D::kLogin);
  EXPECT_EQ(check({"", "POST", host, shell::kLoginPath, "tok", "", {}}), D::kForbidden) << "the token works once";
  EXPECT_EQ(check({"", "GET", host, "/api/view", "", "sess", {}}), D::kServe);
  EXPECT_EQ(check({"", "GET", "localhost:4242", "/api/view", "", "sess", {}}), D::kForbidden);
}

// A refused browser is told, in the page's language, which address opens the
// page; the answer holds no secret of the gate.
TEST(HeadlessGate, RefusalPageNamesThePrintedAddressAndNoSecret) {
  shell::HeadlessGate gate(4242, "tok3n", "s3ss");
  std::string page = gate.RefusalPage();
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("请打开启动时显示的地址"), std::string::npos);
  EXPECT_NE(page.find("http://127.0.0.1:4242/?token=…"), std::string::npos);
  EXPECT_NE(page.find("localhost"), std::string::npos) << "says that another name does not work";
  EXPECT_EQ(page.find("tok3n"), std::string::npos);
  EXPECT_EQ(page.find("s3ss"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// A page on another loopback port is same-site; even holding the session, its
// changes are refused: only the listener's own origin may change anything.
TEST(HeadlessGate, ChangesComeOnlyFromTheListenersOwnOrigin) {
  shell::HeadlessGate gate(4242, "tok", "sess");
  using D = shell::GateDecision;
  struct Case {
    const char* what;
    std::string method, origin, fetch_site;
    D want;
  };
  const Case cases[] = {
      {"own origin", "POST", "http://127.0.0.1:4242", "same-origin", D::kServe},
      {"own origin, no fetch metadata", "POST", "http://127.0.0.1:4242", "", D::kServe},
      {"another local port", "POST", "http://127.0.0.1:8080", "same-site", D::kForbidden},
      {"another port claiming same-origin", "POST", "http://127.0.0.1:8080", "same-origin", D::kForbidden},
      {"own origin but cross-site metadata", "POST", "http://127.0.0.1:4242", "cross-site", D::kForbidden},
      {"localhost spelling", "POST", "http://localhost:4242", "", D::kForbidden},
      {"no origin", "POST", "", "", D::kForbidden},
      {"opaque origin", "POST", "null", "", D::kForbidden},
      {"other methods too", "DELETE", "http://127.0.0.1:8080", "", D::kForbidden},
      {"reading needs no origin", "GET", "", "", D::kServe},
      {"nor does a head", "HEAD", "http://127.0.0.1:8080", "same-site", D::kServe},
  };
  for (const Case& c : cases) {
    shell::GateRequest r{c.method, "127.0.0.1:4242", "/api/toggle", "", "sess", c.origin, c.fetch_site};
    EXPECT_EQ(gate.Check(r), c.want) << c.what;
  }
}

TEST(SingleInstance, ALaterCopyAsksTheFirstToShow) {
  fs::path dir = tempDir();
  // Declared before the lock, whose thread calls back into them until it goes.
  std::atomic<int> shown{0};
  test::Gate showed;
  auto first = shell::ClaimInstance(dir, "net.orvanta.test");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  (*first)->ServeShowRequests([&] {
    ++shown;
    showed.Open();
  });

  auto second = shell::ClaimInstance(dir, "net.orvanta.test");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  EXPECT_TRUE(showed.Wait()) << "the first copy was not asked to show";
  EXPECT_EQ(shown, 1);

  first->reset();  // the first copy ends: the next start is the first again
  auto third = shell::ClaimInstance(dir, "net.orvanta.test");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
  third->reset();
  fs::remove_all(dir);
}

TEST(SetupLog, EmptiesOnlyAFileOverOneMebibyte) {
  fs::path dir = tempDir();
  fs::path file = dir / "app.log";
  struct Case {
    std::uintmax_t size;
    bool emptied;
  };
  for (Case c : {Case{1048576, false}, Case{1048577, true}}) {
    { std::ofstream(file, std::ios::trunc) << std::string(c.size, 'x'); }
    ASSERT_FALSE(app::setupLog(dir.string()));
    log::Print("line");
    log::SetOutput(log::Stderr());
    std::uintmax_t line = log::Prefix().size() + 5;
    EXPECT_EQ(fs::file_size(file), (c.emptied ? 0 : c.size) + line) << c.size;
  }
  fs::remove(file);
  ASSERT_FALSE(app::setupLog(dir.string()));
  log::SetOutput(log::Stderr());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(app::setupLog((dir / "missing").string())) << "a folder that is not there is an error";
  fs::remove_all(dir);
}

}  // namespace
