// The installer download on its own: the size cap, the digest, and the failure
// texts that depend on how far the transfer got.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/update/updater.h"
#include "support/sync.h"
#include "unit/app/test_env.h"

namespace orv::app {
namespace {

using testing::AppEnv;
using testing::LoopbackBackend;

// 300 MiB made of one repeated 64 KiB block, generated as it is sent.
constexpr size_t kBlock = 65536;
constexpr size_t kBlocks = kMaxInstallerBytes / kBlock;
static_assert(kBlocks * kBlock == kMaxInstallerBytes);

std::string block() {
  std::string b(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) b[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return b;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Digests of exactly the cap, and of the cap plus one byte ("!").
    const std::string b = block();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t i = 0; i < kBlocks; ++i) EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_MD_CTX* plus = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(plus, ctx);
    EVP_DigestUpdate(plus, "!", 1);
    digest_exact_ = testing::HexDigest(ctx);
    digest_plus_one_ = testing::HexDigest(plus);
    EVP_MD_CTX_free(ctx);
    EVP_MD_CTX_free(plus);
  }

  void SetUp() override {
    for (bool extra : {false, true}) {
      backend_.Download(extra ? "big-plus.exe" : "big.exe",
                        [extra](const httplib::Request&, httplib::Response& res) {
        auto b = std::make_shared<std::string>(block());
        res.set_content_provider(
            kMaxInstallerBytes + (extra ? 1 : 0), "application/octet-stream",
            [b](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset == kMaxInstallerBytes) return sink.write("!", 1);
              return sink.write(b->data(), b->size());
            });
      });
    }
  }

  Update update(const std::string& name, const std::string& digest) {
    return Update{6, "0.2.0", backend_.Base() + "/download/" + name, digest, 0, false};
  }
  std::string pathOf(const std::string& name) { return env_.store->dir() + "/update/" + name; }

  static inline std::string digest_exact_, digest_plus_one_;
  LoopbackBackend backend_;
  AppEnv env_{backend_};
  std::shared_ptr<Updater> updater_ = NewUpdater(env_.api, env_.store);
};

TEST_F(DownloadTest, ExactlyTheCapIsAcceptedAndOneByteMoreIsRefusedAndDeleted) {
  auto ok = updater_->download(Context(), update("big.exe", digest_exact_));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->path(), pathOf("big.exe"));
  EXPECT_EQ(std::filesystem::file_size(ok->path()), kMaxInstallerBytes);

  // The digest matches all the bytes sent: only the cap refuses them.
  auto over = updater_->download(Context(), update("big-plus.exe", digest_plus_one_));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "安装包校验失败");
  EXPECT_FALSE(std::filesystem::exists(pathOf("big-plus.exe")));
  EXPECT_FALSE(std::filesystem::exists(pathOf("big.exe")));  // the folder was emptied
}

TEST_F(DownloadTest, TransportFailuresBeforeAndDuringTheBody) {
  // Nothing listens on a port we bound and closed.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  Update dead{6, "0.2.0", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.exe",
              digest_exact_, 0, false};
  auto refused = updater_->download(Context(), dead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "无法连接下载服务器");

  // The app quitting mid-transfer: the context ends once body bytes reached the file.
  Context ctx = Context().WithCancel();
  const std::string partial = pathOf("endless.exe");
  backend_.Download("endless.exe", [ctx, partial](const httplib::Request&, httplib::Response& res) {
    auto b = std::make_shared<std::string>(block());
    res.set_content_provider(
        kMaxInstallerBytes, "application/octet-stream",
        [b, ctx, partial](size_t offset, size_t, httplib::DataSink& sink) {
          // After the first block, the next waits until the client's file shows
          // bytes (nothing signals that; looked at until it does), then the
          // app quits.
          if (offset > 0 && !ctx.Done()) {
            test::Eventually([&] {
              std::error_code ec;
              return std::filesystem::file_size(partial, ec) > 0 && !ec;
            });
            ctx.Cancel();
          }
          return sink.write(b->data(), b->size());
        });
  });
  auto cut = updater_->download(ctx, update("endless.exe", digest_exact_));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "下载中断，请重试") << cut.error().cause().message();
  EXPECT_TRUE(std::filesystem::exists(pathOf("endless.exe")));  // stays until the next download
}

TEST_F(DownloadTest, ProgressFollowsTheContentLengthOrTheAnnouncedSize) {
  const std::string body(300000, 'z');
  // Copies: the server's threads may still run these after this body has returned.
  backend_.Download("sized.exe", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  backend_.Download("chunked.exe", [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [body](size_t offset, httplib::DataSink& sink) {
                                       sink.write(body.data(), body.size());
                                       sink.done();
                                       return true;
                                     });
  });
  const std::string digest = testing::Sha256Hex(body);

  struct Case {
    const char* name;
    std::int64_t size;
    double want;
  } cases[] = {
      {"sized.exe", 0, 1.0},             // from Content-Length
      {"chunked.exe", 600000, 0.5},      // no length: the announced size is the total
      {"chunked.exe", 0, 0.0},           // neither: no fraction at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    Update u = update(c.name, digest);
    u.size = c.size;
    auto updater = NewUpdater(env_.api, env_.store);
    std::string published = Json{{"versionCode", 6}, {"versionName", "0.2.0"}, {"url", u.url},
                                 {"sha256", digest}, {"size", c.size}}.dump();
    backend_.Answer("/v1/app/windows/latest", 200, published);
    setenv("ORVANTA_DEV_DOWNLOAD_PREFIX", (backend_.Base() + "/download/").c_str(), 1);
    ASSERT_FALSE(updater->Check(Context()));
    unsetenv("ORVANTA_DEV_DOWNLOAD_PREFIX");
    updater->Launch = [](const platform::HeldInstaller&) { return Error(); };
    updater->Start(Context(), nullptr);
    EXPECT_TRUE(test::Eventually([&] { return updater->View()->step != "downloading"; }));
    auto v = updater->View();
    EXPECT_EQ(v->step, "launched") << v->message;
    EXPECT_DOUBLE_EQ(v->progress, c.want);
  }
}

// What runs is what was hashed: an installer put in the checked one's place after
// the check (here a rename over its path, between the check and the start) is not
// the one started; and when the build names a publisher, this system (no
// Authenticode) refuses the file and removes it.
TEST_F(DownloadTest, TheCheckedFileIsTheOneStartedAndAPublisherIsEnforced) {
  const std::string marker = env_.store->dir() + "/ran";
  auto script = [&](const std::string& who) {
    return "#!/bin/sh\nprintf '" + who + "' > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n";
  };
  const std::string good = script("checked");
  backend_.Download("setup.exe", [good](const httplib::Request&, httplib::Response& res) {
    res.set_content(good, "application/octet-stream");
  });
  const std::string digest = testing::Sha256Hex(good);

  auto held = updater_->download(Context(), update("setup.exe", digest));
  ASSERT_TRUE(held) << held.error().message() << ": " << held.error().cause().message();
  EXPECT_EQ(std::filesystem::status(env_.store->dir() + "/update").permissions(), std::filesystem::perms::owner_all);
  const std::string other = env_.store->dir() + "/other.exe";
  std::ofstream(other) << script("swapped");
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  std::filesystem::rename(other, held->path());  // the path now names another file
  ASSERT_FALSE(launchInstaller(*held));
  EXPECT_TRUE(test::Eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(testing::ReadFile(marker), "checked");

  updater_->Publisher = "Orvanta Test Publisher";
  auto refused = updater_->download(Context(), update("setup.exe", digest));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "安装包校验失败");
  EXPECT_FALSE(std::filesystem::exists(pathOf("setup.exe")));
}

}  // namespace
}  // namespace orv::app
