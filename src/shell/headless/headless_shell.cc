#include "shell/headless/headless_shell.h"

#include <httplib.h>

#include <strings.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/localapi/router_respond.h"
#include "base/logger.h"
#include "platform/durable_file.h"
#include "shell/headless/bounded_server.h"
#include "shell/headless/headless_gate.h"

namespace orv::shell {
namespace {

// Bodies beyond this are refused outright; up to it they are read and cut at the
// router's limit, so an oversized JSON body still gets the router's own answer.
constexpr size_t kMaxUploadBytes = 1 << 20;

app::WebRequest toWebRequest(const httplib::Request& req, std::string body) {
  app::WebRequest out;
  out.method = req.method;
  std::string_view target = req.target;
  size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& [name, value] : req.headers) {
    // The gate's secrets stop at the gate.
    if (::strcasecmp(name.c_str(), kSessionHeader) == 0 || ::strcasecmp(name.c_str(), kTokenHeader) == 0) continue;
    out.headers.emplace_back(name, value);
  }
  out.body = std::move(body);
  return out;
}

void fromWebResponse(app::WebResponse in, httplib::Response& res) {
  res.status = in.status;
  std::string content_type;
  for (auto& [name, value] : in.headers) {
    if (::strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = value;  // set_content adds it; a second copy would confuse clients
    } else {
      res.set_header(name, value);
    }
  }
  if (content_type.empty()) {
    res.body = std::move(in.body);
  } else {
    res.set_content(std::move(in.body), content_type);
  }
}

class Headless : public HeadlessShell {
 public:
  Headless(HeadlessOptions options, std::uint16_t port, HeadlessGate gate)
      : options_(std::move(options)), port_(port), gate_(std::move(gate)) {}

  // Set-up only, before Run.
  void route(std::unique_ptr<BoundedServer> server) {
    server_ = std::move(server);
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, req.body, res);
    };
    auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      if (!admit(req, res)) return;  // before a byte of the body is read
      std::string body;
      reader([&](const char* data, size_t n) {
        if (body.size() <= app::kMaxBodyBytes) body.append(data, std::min(n, app::kMaxBodyBytes + 1 - body.size()));
        return true;
      });
      forward(req, std::move(body), res);
    };
    server_->Get(".*", plain);
    server_->Options(".*", plain);
    server_->Post(".*", streamed);
    server_->Put(".*", streamed);
    server_->Patch(".*", streamed);
    server_->Delete(".*", streamed);
  }

  Error Run() override {
    std::atomic<bool> listenerEnded{false};
    std::thread listener([this, &listenerEnded] {
      server_->listen_after_bind();
      listenerEnded = true;
    });
    std::string line = std::string(kHeadlessReadyPrefix) + gate_.LoginURL();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!options_.url_file.empty()) {
      // Whole or not at all: a reader polls for the file and reads it once.
      std::string tmp = options_.url_file + ".tmp";
      Error e = platform::WriteFileSynced(tmp, line + "\n", 0600);
      if (!e) e = platform::RenameReplacing(tmp, options_.url_file);
      if (e) log::Print("无法写入地址文件：" + e.message());
    }
    {
      std::unique_lock lock(mu_);
      quit_cv_.wait(lock, [this] { return quitting_; });
    }
    // stop() does nothing to a loop that has not started yet, and the loop
    // would then never end: a quit that comes that early waits for it.
    while (!server_->is_running() && !listenerEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->Stop();
    listener.join();
    return {};
  }

  void ShowWindow() override { log::Print("另一个副本启动：无窗口模式下没有窗口可显示"); }
  void SetTray(const app::TrayView&) override {}

  Error OpenURL(const std::string& url) override {
    log::Print("打开链接：" + url);
    return {};
  }

  bool Copy(const std::string& text) override {
    std::lock_guard lock(mu_);
    copied_ = text;
    log::Print("已复制 " + std::to_string(text.size()) + " 字节");
    return true;
  }

  Error ShowFile(const std::string& path) override {
    log::Print("打开文件夹：" + path);
    return {};
  }

  void Notify(const std::string& title, const std::string& text) override {
    log::Print("通知：" + title + "：" + text);
  }

  std::string LastCopied() const override {
    std::lock_guard lock(mu_);
    return copied_;
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quitting_ = true;
    quit_cv_.notify_all();
  }

 private:
  // Applies the gate; false when it already answered.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    const std::string host = req.get_header_value("Host");
    const std::string token = req.get_header_value(kTokenHeader);
    const std::string session = req.get_header_value(kSessionHeader);
    const std::string origin = req.get_header_value("Origin");
    const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
    const GateDecision decision = gate_.Check({req.method, host, path, token, session, origin, fetch_site});
    BoundedServer::Answering(decision == GateDecision::kServe || decision == GateDecision::kLogin);
    switch (decision) {
      case GateDecision::kServe:
      case GateDecision::kServePublic:
        // Public files may be framed by a page of another site: the page is no one's frame.
        res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
        return true;
      case GateDecision::kLogin:
        res.set_header("Cache-Control", "no-store");
        res.set_content(gate_.LoginAnswer(), "application/json");
        return false;
      case GateDecision::kForbidden:
        res.status = 403;
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(gate_.RefusalPage(), "text/html; charset=utf-8");
        return false;
    }
    return false;
  }

  void serve(const httplib::Request& req, std::string body, httplib::Response& res) {
    if (admit(req, res)) forward(req, std::move(body), res);
  }

  void forward(const httplib::Request& req, std::string body, httplib::Response& res) {
    fromWebResponse(options_.shell.serve(toWebRequest(req, std::move(body))), res);
  }

  const HeadlessOptions options_;
  const std::uint16_t port_;
  HeadlessGate gate_;
  std::unique_ptr<BoundedServer> server_;

  mutable std::mutex mu_;  // guards quitting_ and copied_; a leaf lock
  std::condition_variable quit_cv_;
  bool quitting_ = false;
  std::string copied_;
};

}  // namespace

Result<std::unique_ptr<HeadlessShell>> NewHeadlessShell(HeadlessOptions options) {
  auto server = std::make_unique<BoundedServer>(BoundedServer::Limits{});
  server->set_payload_max_length(kMaxUploadBytes);
  // Per read and write; BoundedServer bounds a request's head as a whole.
  server->set_read_timeout(5);
  server->set_write_timeout(5);
  server->set_keep_alive_max_count(100);
  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error::New("无法在 127.0.0.1 上监听");
  server->WidenBacklog();
  auto gate = HeadlessGate::Make(static_cast<std::uint16_t>(port));
  if (!gate) return gate.error();
  auto shell = std::make_unique<Headless>(std::move(options), static_cast<std::uint16_t>(port), std::move(*gate));
  shell->route(std::move(server));
  return std::unique_ptr<HeadlessShell>(std::move(shell));
}

}  // namespace orv::shell
