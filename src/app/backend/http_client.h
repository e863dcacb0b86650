// HTTPS exchanges through libcurl: certificate verification always on, one time
// limit per exchange (also bounded by the caller's context), prompt cancellation,
// no redirects (a 3xx comes back as it is), and a cap on the answer body.
// Safe for concurrent use; connections are kept and reused between exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv::app {

class TrustStore;

// Every transport failure (resolution, connection, TLS, time limit) wraps this,
// except an exchange ended by its context, which wraps the context's error.
extern const Error ErrTransport;

struct HttpRequest {
  std::string method;                // "GET", "POST", ...
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is when present
};

struct HttpResponse {
  int status = 0;
  std::string body;  // at most max_body bytes; the rest was never read
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{8000};  // connect, send and read the whole answer
  std::size_t max_body = 4 * 1024 * 1024;
  // PEM certificates trusted in addition to the system's (dev builds only).
  std::string extra_ca_file;
  // Asked for a missing root after a failed verification (trust_store.h); the
  // system's when empty. Tests give their own.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> root_fetch;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Any answer with a status is a success here; failures read
  // "<Method> \"<url>\": <cause>".
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);

 private:
  struct Slot;

  struct Attempt;
  Attempt attempt(const Context& ctx, const HttpRequest& req);
  std::unique_ptr<Slot> takeSlot();
  void returnSlot(std::unique_ptr<Slot> slot);

  const HttpClientOptions options_;
  std::shared_ptr<TrustStore> trust_;

  // Guards idle_: transfer handles with their live connections, reused LIFO.
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace orv::app
