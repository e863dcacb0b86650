// A loopback stand-in for the backend endpoints these tests need, plus a data
// folder and an Api wired to it. Plain HTTP on 127.0.0.1: the code under test
// speaks the same HTTP whatever the scheme.
#pragma once

#include <httplib.h>
#include <openssl/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/api.h"
#include "app/store/store.h"
#include "base/logger.h"

namespace orv::app::testing {

class LoopbackBackend {
 public:
  LoopbackBackend();  // answers /v1/ping with our service identifier
  ~LoopbackBackend();

  // Every GET of `path` answers `status` with `body` (JSON).
  void Answer(const std::string& path, int status, const std::string& body);
  int Hits(const std::string& path);
  // GETs of "/download/<name>" go to `handler` (set up before the first request).
  void Download(const std::string& name, httplib::Server::Handler handler);
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards answers_, hits_ and downloads_
  std::map<std::string, httplib::Server::Handler> downloads_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, int> hits_;
};

// A fresh data folder (LOCALAPPDATA points into it) with its Store and an Api on
// `backend` (or on `base`, trusting `ca_file`).
class AppEnv {
 public:
  explicit AppEnv(const LoopbackBackend& backend) : AppEnv(backend.Base()) {}
  explicit AppEnv(const std::string& base, const std::string& ca_file = "");
  ~AppEnv();
  std::string root;
  std::shared_ptr<Store> store;
  std::shared_ptr<Api> api;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

std::string ReadFile(const std::string& path);

// Lowercase hex SHA-256: of `data`, or what an EVP digest context has taken in.
std::string Sha256Hex(std::string_view data);
std::string HexDigest(evp_md_ctx_st* ctx);

}  // namespace orv::app::testing
