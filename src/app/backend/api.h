// The app's only door to the backend: a fixed list of base addresses, a ping to
// choose one that answers, failover to another base when a request fails for any
// reason but the backend's own refusal, and the conventions of every call
// (headers, error answers, the 4 MiB answer cap).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/api_error.h"
#include "app/store/api_json.h"
#include "app/backend/http_client.h"
#include "app/store/store.h"
#include "base/context.h"

namespace orv::app {

// A request body: any JSON value, or none.
using Body = std::optional<Json>;
// Decodes a success answer's body; an empty function ignores the body.
using Decoder = std::function<Error(std::string_view body)>;

// Decoders for the common destinations.
Decoder IntoJson(Json& out);
// Keeps the exact bytes after checking they are one JSON value.
Decoder IntoRaw(std::string& out);

// Splits a base list at ",", trims blanks around each piece, strips every
// trailing "/" and drops empty pieces, keeping the order.
std::vector<std::string> ParseBases(std::string_view list);

struct ApiOptions {
  std::string bases;       // comma-separated base list
  std::string service_id;  // what the ping answer's "service" must equal
  std::string extra_ca_file;
  std::chrono::milliseconds exchange_timeout{8000};
  std::chrono::milliseconds probe_timeout{6000};
};

// The build's settings; a dev build also takes ORVANTA_DEV_API_BASES and
// ORVANTA_DEV_CA_FILE from the environment.
ApiOptions DefaultApiOptions();

class Api;
std::shared_ptr<Api> NewApi(std::shared_ptr<Store> store,
                            const ApiOptions& options = DefaultApiOptions());

class Api : public std::enable_shared_from_this<Api> {
 public:
  // One backend call: path begins with "/v1/"; an empty token sends none. Tries
  // one other base after a failure that is not the backend's refusal.
  Error Request(const Context& ctx, std::string_view method, std::string_view path,
                std::string_view token, const Body& body, const Decoder& out);

  // Pings every base at once and picks the first other than `current` whose ping
  // carries our service identifier (saving it); `current` only when no other
  // answers; errNoBase when none does within the probe time.
  Result<std::string> probe(const Context& ctx, const std::string& current);
  // Makes `base` current and saves it in the settings (a save failure is ignored).
  void setBase(const std::string& base);
  // One exchange with one base.
  Error http(const Context& ctx, const std::string& base, std::string_view method,
             std::string_view path, std::string_view token, const Body& body,
             const Decoder& out);

  const std::vector<std::string>& bases() const { return bases_; }
  std::string currentBase() const;

 private:
  friend std::shared_ptr<Api> NewApi(std::shared_ptr<Store>, const ApiOptions&);
  Api(std::shared_ptr<Store> store, const ApiOptions& options);

  const std::vector<std::string> bases_;
  const std::shared_ptr<HttpClient> client_;
  const std::shared_ptr<Store> store_;
  const std::string service_id_;
  const std::chrono::milliseconds probe_timeout_;

  // Guards base_ only; never held during network traffic or while calling the
  // store (lock order: an account's lock, then this, then the store's).
  mutable std::mutex mu_;
  std::string base_;
};

}  // namespace orv::app
