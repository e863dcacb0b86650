/*
 * Provides the surroundings for the app tests: an HTTP server on its own thread, a temporary data
 * folder with a Store and an Api, and a log catcher. Requests are handled on the server's threads
 * while the test changes the answers, so both sides go through one mutex. The data folder and the
 * log output are set for the whole process, so these helpers suit one test at a time.
 */
#include "test_env.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "support/sync.h"

namespace orv::app::testing {

LoopbackBackend::LoopbackBackend() {
  server_.Get("/v1/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("{\"service\":\"") + settings::kServiceId + "\"}",
                    "application/json");
  });
  server_.Get(R"(/v1/app/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    // Counted before the lookup, so requests that end in 404 show up in Hits too.
    ++hits_[req.path];
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      res.set_content("{\"error\":\"not_found\"}", "application/json");
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/json");
  });
  server_.Get(R"(/download/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    // The handler is copied out under the lock and run without it. A long transfer would otherwise
    // block other requests, and a handler calling Answer would deadlock.
    httplib::Server::Handler handler;
    {
      std::lock_guard lk(mu_);
      ++hits_[req.path];
      auto it = downloads_.find(req.matches[1]);
      if (it != downloads_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  });
  // Binding comes before the thread starts, so port_ is final by the time anyone asks for Base().
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only ends a server that has begun its loop: before that it does
  // nothing, and the loop would then never end. Nothing signals the start, so
  // look until it shows.
  EXPECT_TRUE(test::Eventually([this] { return server_.is_running(); })) << "the loopback server did not start";
}

LoopbackBackend::~LoopbackBackend() {
  server_.stop();
  // A std::thread that is still joinable when destroyed ends the program, and the handlers use
  // members of this object.
  thread_.join();
}

void LoopbackBackend::Answer(const std::string& path, int status, const std::string& body) {
  std::lock_guard lk(mu_);
  answers_[path] = {status, body};
}

void LoopbackBackend::Download(const std::string& name, httplib::Server::Handler handler) {
  std::lock_guard lk(mu_);
  downloads_[name] = std::move(handler);
}

int LoopbackBackend::Hits(const std::string& path) {
  std::lock_guard lk(mu_);
  // A path never requested is added here with a count of 0.
  return hits_[path];
}

AppEnv::AppEnv(const std::string& base, const std::string& ca_file) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/webapi_test_XXXXXX";
  root = mkdtemp(tmpl);
  // Must precede OpenStore, which reads the variable to find its folder.
  setenv("LOCALAPPDATA", root.c_str(), 1);
  auto opened = OpenStore();
  EXPECT_TRUE(opened) << opened.error().message();
  store = *opened;
  ApiOptions options;
  options.bases = base;
  options.extra_ca_file = ca_file;
  options.service_id = settings::kServiceId;
  api = NewApi(store, options);
}

AppEnv::~AppEnv() {
  // With an error code remove_all does not throw on a file system error, which would be fatal in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

struct LogCapture::Sink : log::Writer {
  std::mutex mu;  // guards text
  std::string text;
  bool Write(std::string_view bytes) override {
    std::lock_guard lk(mu);
    text.append(bytes);
    return true;
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::SetOutput(sink_); }
// Goes back to standard error, not to the output before, so captures cannot be nested.
LogCapture::~LogCapture() { log::SetOutput(log::Stderr()); }

std::string LogCapture::Text() {
  std::lock_guard lk(sink_->mu);
  return sink_->text;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Finishes the digest: the context takes no more data afterwards, and the caller still has to free
// it.
std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  std::string out = HexDigest(ctx);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace orv::app::testing
