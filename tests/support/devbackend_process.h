// Starts the stand-in backend (build/<preset>/bin/devbackend) for a test, in a
// temporary state folder, and stops it when the object goes away. Also small
// helpers for its admin endpoint and for plain HTTPS calls that trust its CA.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orv::testsupport {

struct HttpReply {
  int status = 0;     // 0 when the exchange failed
  std::string body;
  std::string error;  // transport failure text; empty when an answer came
  nlohmann::json Json() const;  // the body parsed; discarded value when not JSON
};

// One HTTP(S) exchange through libcurl. `ca_file` is trusted for https URLs;
// `headers` are "Name: value" lines.
HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::vector<std::string>& headers = {}, const std::string& ca_file = "",
                   long timeout_ms = 15000);

class DevbackendProcess {
 public:
  // Extra command-line flags, e.g. {"--token-ttl", "2", "--bases", "2"}.
  static Result<std::unique_ptr<DevbackendProcess>> Start(const std::vector<std::string>& args = {});
  ~DevbackendProcess();
  DevbackendProcess(const DevbackendProcess&) = delete;
  DevbackendProcess& operator=(const DevbackendProcess&) = delete;

  const std::string& base_url() const { return base_urls_.front(); }
  const std::vector<std::string>& base_urls() const { return base_urls_; }
  const std::string& admin_url() const { return admin_url_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& state_dir() const { return state_dir_; }
  pid_t pid() const { return pid_; }
  // What the backend logged (its stderr), for failure messages.
  std::string LogText() const;

  // SIGTERM and wait; an error when it did not exit with status 0 in time.
  Error Stop();

  // Admin endpoint.
  HttpReply Admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  Error AddFault(const nlohmann::json& fault);
  Error ClearFaults();
  // Back to the state at start (faults, request log, dead bases, clock, nodes,
  // publications); accounts and orders stay.
  Error Reset();
  // mode: "refuse", "close" or "off"; base -1: every base.
  Error SetDead(const std::string& mode, int base = -1);
  Result<std::string> EmailCode(const std::string& email);
  Error PayOrder(const std::string& order_id);
  Error ExpireTokens(bool refresh_too = false);
  Error SetNodes(const nlohmann::json& nodes);
  Error PublishRemoteValues(const nlohmann::json& values);
  Error PublishRelease(const nlohmann::json& release);
  // {"requests": [...], "last": N} for entries after `since`.
  Result<nlohmann::json> Requests(std::int64_t since = 0);

  // A call to a base, as the app would make it (JSON body when not empty).
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& token = "", int base = 0);

 private:
  DevbackendProcess() = default;
  Error AdminOk(const std::string& method, const std::string& path, const nlohmann::json& body);

  pid_t pid_ = -1;
  std::string temp_dir_;
  std::string state_dir_;
  std::vector<std::string> base_urls_;
  std::string admin_url_;
  std::string ca_file_;
};

}  // namespace orv::testsupport
