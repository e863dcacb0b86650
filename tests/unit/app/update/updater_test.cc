/*
 * Takes the updater from a published release to a launched installer against a loopback server,
 * then checks progressWriter and installerFileName on their own. In the fixture, publish sets the
 * server's answer and runs Check, View shows the resulting offer, Start downloads on a background
 * task, and settle polls until the step leaves "downloading". Launch is replaced by a function
 * that records the path, so no installer really runs. The download prefix has to be in the
 * environment before a release is checked, because a URL outside it is not offered.
 */
#include "app/update/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/sync.h"
#include "unit/app/test_env.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;
using testing::AppEnv;
using testing::LoopbackBackend;

// Has the form of a SHA-256 digest but belongs to no body served here. A release carrying it is
// offered, and its download then fails the check.
const std::string kDigest(64, 'a');

// Installer downloads come from the same loopback server, under /download/.
class UpdaterTest : public ::testing::Test {
 protected:
  // backend_ and env_ are declared before updater_ and are ready when this body runs, so prefix()
  // already holds the server's port.
  UpdaterTest() {
    setenv("ORVANTA_DEV_DOWNLOAD_PREFIX", prefix().c_str(), 1);
    updater_ = NewUpdater(env_.api, env_.store);
    // Runs on the download task while the test reads the same members, hence the lock. A default
    // launch_error_ means the launch succeeded.
    updater_->Launch = [this](const platform::HeldInstaller& file) {
      std::lock_guard lk(mu_);
      launched_.push_back(file.path());
      return launch_error_;
    };
  }
  ~UpdaterTest() override {
    // The download task calls Launch, which uses the members below: it ends
    // (with the updater) before they go.
    updater_.reset();
    // The variable belongs to the whole process. Left set, it would carry this server's port into
    // later tests.
    unsetenv("ORVANTA_DEV_DOWNLOAD_PREFIX");
  }

  std::string prefix() const { return backend_.Base() + "/download/"; }
  // The app counts as version 5 in these tests, so codes from 6 up are newer. The size is a fixed
  // 11 whatever the body, and a test that depends on it overwrites it.
  static Json release(int code, std::string url, std::string sha, bool force = false) {
    return Json{{"versionCode", code}, {"versionName", "0.2." + std::to_string(code)},
                {"url", std::move(url)}, {"sha256", std::move(sha)}, {"size", 11},
                {"force", force}};
  }
  // A false Error from Check says only that the check ran, not that the release was offered. A
  // failed ASSERT here leaves this helper but not the calling test.
  void publish(const Json& answer) {
    backend_.Answer("/v1/app/windows/latest", 200, answer.dump());
    ASSERT_FALSE(updater_->Check(Context()));
  }
  // Waits for the download task to leave "downloading".
  UpdateView settle() {
    std::optional<UpdateView> v;
    // The predicate stores each view in v, so the view returned is the very one that ended the
    // wait. An empty view counts as not settled yet.
    if (test::Eventually([&] { return (v = updater_->View()) && v->step != "downloading"; })) return *v;
    ADD_FAILURE() << "download did not finish";
    return {};
  }

  LoopbackBackend backend_;
  AppEnv env_{backend_};
  std::shared_ptr<Updater> updater_;
  std::mutex mu_;  // guards launched_ and launch_error_
  std::vector<std::string> launched_;
  Error launch_error_;
};

TEST_F(UpdaterTest, OffersOnlyNewerReleasesWithAllowedUrlAndDigest) {
  const std::string url = prefix() + "Orvanta-Setup.exe";
  // An amd64 entry with a URL replaces the top-level URL and digest, even if it is then refused.
  // With an empty URL, or with only other architectures listed, the top-level values apply.
  // want_url is read only for offered cases.
  struct Case {
    const char* what;
    Json answer;
    bool offered;
    std::string want_url;
  } cases[] = {
      {"same version as the app", release(5, url, kDigest), false, ""},
      {"outside the download prefix", release(6, "https://elsewhere.example/download/x.exe", kDigest), false, ""},
      {"prefix only as a substring", release(6, "https://x.example/?u=" + url, kDigest), false, ""},
      {"digest of 63 digits", release(6, url, kDigest.substr(1)), false, ""},
      {"digest not hex", release(6, url, std::string(64, 'g')), false, ""},
      {"digest in capitals", release(6, url, std::string(64, 'A')), true, url},
      {"arches without amd64", [&] { auto j = release(6, url, kDigest); j["arches"] = {{"arm64", {{"url", prefix() + "arm.exe"}, {"sha256", kDigest}, {"size", 1}}}}; return j; }(), true, url},
      {"amd64 with empty url", [&] { auto j = release(6, url, kDigest); j["arches"] = {{"amd64", {{"url", ""}, {"sha256", "zz"}, {"size", 1}}}}; return j; }(), true, url},
      {"amd64 entry wins", [&] { auto j = release(6, "", ""); j["arches"] = {{"amd64", {{"url", prefix() + "a.exe"}, {"sha256", kDigest}, {"size", 7}}}}; return j; }(), true, prefix() + "a.exe"},
      {"amd64 entry wins even when unacceptable", [&] { auto j = release(6, url, kDigest); j["arches"] = {{"amd64", {{"url", "https://evil.example/a.exe"}, {"sha256", kDigest}}}}; return j; }(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new updater for each case, so that an offer held from an earlier case cannot pass for the
    // result of this one.
    auto updater = NewUpdater(env_.api, env_.store);
    backend_.Answer("/v1/app/windows/latest", 200, c.answer.dump());
    // A release that is not offered is no error: Check succeeds and View stays empty.
    ASSERT_FALSE(updater->Check(Context()));
    auto view = updater->View();
    ASSERT_EQ(view.has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ(view->update.url, c.want_url);
      // The digest given in capitals must be held in lowercase.
      EXPECT_EQ(view->update.sha256.find_first_of("ABCDEF"), std::string::npos);
      EXPECT_EQ(view->step, "idle");
    }
  }
}

// A dismissal is tied to the version and the force flag together. Version 6 stays hidden when it
// is published again, 7 shows, and 7 shows once more when force turns true.
TEST_F(UpdaterTest, DismissHoldsUntilVersionOrForceChanges) {
  const std::string url = prefix() + "a.exe";
  publish(release(6, url, kDigest));
  ASSERT_TRUE(updater_->View());
  updater_->Dismiss();
  EXPECT_FALSE(updater_->View());

  // The same release again, even with another URL and digest, stays dismissed and
  // keeps the held details.
  publish(release(6, prefix() + "b.exe", std::string(64, 'b')));
  EXPECT_FALSE(updater_->View());

  // Nothing published keeps the offer as it is.
  backend_.Answer("/v1/app/windows/latest", 404, R"({"error":"not_found"})");
  // This 404 means that nothing is published, so Check reports no error, unlike the 500 at the end
  // of the test.
  EXPECT_FALSE(updater_->Check(Context()));

  publish(release(7, url, kDigest));  // a higher version comes back
  ASSERT_TRUE(updater_->View());
  EXPECT_EQ(updater_->View()->update.version_code, 7);
  updater_->Dismiss();
  publish(release(7, url, kDigest, true));  // so does a change of force
  ASSERT_TRUE(updater_->View());
  updater_->Dismiss();  // and a forced release cannot be put aside
  ASSERT_TRUE(updater_->View());
  EXPECT_TRUE(updater_->View()->update.force);

  backend_.Answer("/v1/app/windows/latest", 500, "{}");
  // The failed check returns an error, yet the offer found earlier remains visible.
  EXPECT_TRUE(updater_->Check(Context()));
  EXPECT_TRUE(updater_->View());
}

TEST_F(UpdaterTest, StartDownloadsVerifiesLaunchesAndCallsBack) {
  const std::string body = "installer bytes";
  backend_.Download("setup.EXE", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // The digest is computed from the body actually served, so the verification passes and the task
  // goes on to Launch.
  publish(release(6, prefix() + "setup.EXE", testing::Sha256Hex(body)));
  // Shared with the task, which may outlive this body when an ASSERT ends it.
  auto called = std::make_shared<std::atomic<int>>(0);
  auto calledBack = std::make_shared<test::Gate>();
  updater_->Start(Context(), [called, calledBack] {
    ++*called;
    calledBack->Open();
  });
  UpdateView v = settle();
  EXPECT_EQ(v.step, "launched");
  // The body has 15 bytes while the release announces 11. Either total ends at 1.0: 15/15, or
  // 15/11 capped.
  EXPECT_EQ(v.progress, 1.0);
  EXPECT_EQ(v.message, "");
  // The step shows "launched" just before the call back runs.
  EXPECT_TRUE(calledBack->Wait());
  EXPECT_EQ(called->load(), 1);
  // The file keeps the name from the URL, capitals in the extension included.
  std::string want = env_.store->dir() + "/update/setup.EXE";
  {
    // The lock covers only this block. Held any longer, it would block the task of the next Start,
    // which takes it in Launch.
    std::lock_guard lk(mu_);
    ASSERT_EQ(launched_, std::vector<std::string>{want});
  }
  EXPECT_EQ(testing::ReadFile(want), body);

  // A launch failure and a retry after it.
  {
    std::lock_guard lk(mu_);
    launch_error_ = Error::New("无法启动安装程序");
  }
  // Start is accepted again after "launched" and downloads the file anew. The error set above is
  // in place before the task can reach Launch.
  updater_->Start(Context(), nullptr);
  v = settle();
  EXPECT_EQ(v.step, "failed");
  // The user's text is a fixed prefix followed by the message of the error that Launch returned.
  EXPECT_EQ(v.message, "更新失败：无法启动安装程序");
  EXPECT_EQ(called->load(), 1);
}

TEST_F(UpdaterTest, FailuresEndInFailedWithTheUsersText) {
  backend_.Download("moved.exe", [](const httplib::Request&, httplib::Response& res) {
    // The redirect is not followed: the 302 itself ends the download and its code appears in the
    // message.
    res.set_redirect("https://elsewhere.example/x.exe", 302);
  });
  backend_.Download("other.exe", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not the announced bytes", "application/octet-stream");
  });
  backend_.Download("gone.exe", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
  });
  struct Case {
    std::string url;
    const char* message;
  } cases[] = {
      {prefix() + "moved.exe", "更新失败：下载失败（302）"},
      {prefix() + "gone.exe", "更新失败：下载失败（500）"},
      {prefix() + "other.exe", "更新失败：安装包校验失败"},
  };
  int version = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The version rises with each case (6, 7, 8), so each release is a new offer and Start fetches
    // this case's URL.
    publish(release(version++, c.url, kDigest));
    updater_->Start(Context(), nullptr);
    UpdateView v = settle();
    EXPECT_EQ(v.step, "failed");
    EXPECT_EQ(v.message, c.message);
  }
  {
    std::lock_guard lk(mu_);
    // None of the three failures may get as far as Launch.
    EXPECT_TRUE(launched_.empty());
  }
  // The mismatching file is deleted.
  EXPECT_FALSE(std::filesystem::exists(env_.store->dir() + "/update/other.exe"));
}

TEST_F(UpdaterTest, SecondStartWhileDownloadingChangesNothing) {
  // The transfer holds until the test opens the gate; shared with the server's
  // thread, and opened on every way out so that neither it nor the download waits on.
  auto requested = std::make_shared<test::Gate>();
  auto open = std::make_shared<test::Gate>();
  // As a local, this is destroyed before the fixture, whose destructor waits for the download
  // task. Without it, a failed ASSERT would leave that task waiting on a closed gate.
  test::OnExit opener([open] { open->Open(); });
  const std::string body(1000, 'x');
  backend_.Download("slow.exe", [requested, open, body](const httplib::Request&, httplib::Response& res) {
    requested->Open();
    res.set_chunked_content_provider("application/octet-stream",
                                     [open, body](size_t, httplib::DataSink& sink) {
                                       // Blocks before the first byte is sent, which keeps the
                                       // step at "downloading" for as long as the test needs.
                                       open->Wait();
                                       sink.write(body.data(), body.size());
                                       sink.done();
                                       return true;
                                     });
  });
  Json answer = release(6, prefix() + "slow.exe", testing::Sha256Hex(body));
  answer["size"] = 0;  // and no Content-Length: the fraction stays unknown
  publish(answer);
  updater_->Start(Context(), nullptr);
  // Once the request has arrived, the second Start is sure to meet a transfer in progress.
  ASSERT_TRUE(requested->Wait()) << "the download never reached the server";
  updater_->Start(Context(), nullptr);
  EXPECT_EQ(updater_->View()->step, "downloading");
  open->Open();
  UpdateView v = settle();
  EXPECT_EQ(v.step, "launched");
  // With no total there is no fraction to report, so progress stays at 0 even though the installer
  // was launched.
  EXPECT_EQ(v.progress, 0.0);
  std::lock_guard lk(mu_);
  // Two calls to Start, one launch.
  EXPECT_EQ(launched_.size(), 1u);
}

TEST(ProgressWriter, ReportsTheFractionOnlyWithAKnownTotal) {
  std::vector<double> seen;
  // The first two values are the total and the bytes done so far. The writes give 50/200 = 0.25,
  // 200/200 = 1, and 210/200 = 1.05, which is capped.
  progressWriter known{200, 0, [&](double f) { seen.push_back(f); }};
  EXPECT_EQ(known.Write(std::string(50, 'x')), 50u);
  known.Write(std::string(150, 'x'));
  known.Write(std::string(10, 'x'));  // more than announced: capped at 1
  EXPECT_EQ(seen, (std::vector<double>{0.25, 1.0, 1.0}));

  seen.clear();
  // With a total of 0 the bytes are still counted, but the callback is not called, which also
  // avoids a division by zero.
  progressWriter unknown{0, 0, [&](double f) { seen.push_back(f); }};
  EXPECT_EQ(unknown.Write("abc"), 3u);
  EXPECT_EQ(unknown.done, 3);
  EXPECT_TRUE(seen.empty());
}

// The name is what follows the last slash, backslash or colon, with trailing slashes dropped
// first. If it does not end in .exe, in either case, a name built from the version is used.
TEST(InstallerFileName, KeepsAnExeNameElseFallsBackAndNeverLeavesTheFolder) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h/download/setup.EXE", "setup.EXE"},
      {"https://h/download/Orvanta-0.2.exe/", "Orvanta-0.2.exe"},
      {"https://h/download?id=3", "Orvanta-Setup-0.2.0.exe"},
      {"https://h/download/a.exe?x=1", "Orvanta-Setup-0.2.0.exe"},
      {"https://h/download/x?name=a.exe", "x?name=a.exe"},  // a query stays part of the name
      {"https://h/download/..\\..\\evil.exe", "evil.exe"},
      {"https://h/download/C:evil.exe", "evil.exe"},
      {"", "Orvanta-Setup-0.2.0.exe"},
      {"///", "Orvanta-Setup-0.2.0.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installerFileName(c.url, "0.2.0"), c.want) << c.url;
  }
  // The version goes through the same cut: the fallback "Orvanta-Setup-..\..\1.0.exe" keeps only
  // what follows its last backslash.
  EXPECT_EQ(installerFileName("https://h/x", "..\\..\\1.0"), "1.0.exe");
}

}  // namespace
}  // namespace orv::app
