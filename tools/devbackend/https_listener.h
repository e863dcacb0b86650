// One HTTPS base of the stand-in backend on 127.0.0.1, which tests can make
// "dead": refusing connections (the listening socket is closed) or accepting
// and closing them at once without an answer. Reviving listens on the same port
// again with a fresh server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tls_files.h"

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace orv::devbackend {

enum class DeadMode { kOff, kRefuse, kClose };

Result<DeadMode> ParseDeadMode(const std::string& s);
const char* DeadModeName(DeadMode m);

class HttpsListener {
 public:
  // `setup` registers the routes on every new server, once its port and so
  // its URL are known.
  using Setup = std::function<void(httplib::Server&, const std::string& url)>;

  HttpsListener(TlsFiles tls, Setup setup) : tls_(std::move(tls)), setup_(std::move(setup)) {}
  ~HttpsListener() { Stop(); }

  // Listens on `port` (0: a free one) and serves on a thread of its own.
  Error Start(int port);
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  Error SetDead(DeadMode mode);
  DeadMode dead();
  // Ends serving for good and waits for every thread.
  void Stop();

 private:
  Error StartServerLocked();
  void RetireServerLocked();
  Error StartCloserLocked();
  void StopCloserLocked();

  const TlsFiles tls_;
  const Setup setup_;
  std::atomic<int> port_{0};

  // Guards every member below. Order: this lock, then nothing of ours
  // (httplib's own locks only).
  std::mutex mu_;
  DeadMode mode_ = DeadMode::kOff;
  bool stopped_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread server_thread_;
  // Servers stopped by a "dead" switch finish their last requests here.
  std::vector<std::pair<std::unique_ptr<httplib::SSLServer>, std::thread>> retired_;
  int closer_fd_ = -1;
  std::thread closer_thread_;
  std::atomic<bool> closer_stop_{false};
};

}  // namespace orv::devbackend
