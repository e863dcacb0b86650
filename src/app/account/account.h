// The device account: device credentials made on first use and kept protected in
// account.dat, access and refresh tokens renewed before they expire or after the
// backend refuses them, e-mail binding (which may move the device onto an earlier
// account) and the account summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/account_credentials.h"
#include "app/account/account_me.h"
#include "app/backend/api.h"
#include "app/store/store.h"
#include "base/context.h"

namespace orv::app {

// The answer of the two token endpoints.
struct Tokens {
  std::string user_id;                 // "userId"
  std::string access_token;            // "accessToken"
  std::int64_t access_expires_in = 0;  // "accessExpiresIn", seconds
  std::string refresh_token;           // "refreshToken"
};

struct EmailResult {
  bool recovered = false;    // the address belonged to an earlier account, now this device's
  bool trial_bonus = false;  // the binding granted extra trial time or traffic
};

// The current time in Unix milliseconds (tests pass a clock of their own).
using NowMillis = std::function<std::int64_t()>;

// A held access token is renewed when it expires within this margin.
inline constexpr std::int64_t kAccessMarginMs = 60'000;

class Account;
std::shared_ptr<Account> NewAccount(std::shared_ptr<Api> api, std::shared_ptr<Store> store,
                                    NowMillis now = nullptr);

class Account {
 public:
  // A backend call with the user's rights: the access token is supplied, and a
  // 401 answer leads to one forced renewal and one repeat.
  Error Request(const Context& ctx, std::string_view method, std::string_view path,
                const Body& body, const Decoder& out);

  Result<EmailResult> VerifyEmail(const Context& ctx, const std::string& email,
                                  const std::string& code);
  Error SendEmailCode(const Context& ctx, const std::string& email);
  Result<app::Me> Me(const Context& ctx);

  // Internal steps, open to tests.
  //
  // A usable access token: loads or makes the credentials, then (unless the held
  // token is good for more than the margin and `force` is off) refreshes, or
  // registers the device when there is no refresh token or the refresh got 401.
  // Runs under mu_, exchanges included, so renewals happen one at a time.
  Result<std::string> accessToken(const Context& ctx, bool force);
  // Takes a token answer into the held credentials and saves them (mu_ held).
  void saveLocked(const Tokens& answer);
  // A fresh device id (version 4 UUID) and secret (43 characters, base64url).
  static Result<Credentials> newCredentials();

 private:
  friend std::shared_ptr<Account> NewAccount(std::shared_ptr<Api>, std::shared_ptr<Store>,
                                             NowMillis);
  Account(std::shared_ptr<Api> api, std::shared_ptr<Store> store, NowMillis now);

  // Takes mu_, giving up when the context ends first.
  Result<std::unique_lock<std::timed_mutex>> lock(const Context& ctx);
  Error loadOrCreateLocked();
  Result<Tokens> renewLocked(const Context& ctx);

  const std::shared_ptr<Api> api_;
  const std::shared_ptr<Store> store_;
  const NowMillis now_;

  // Guards creds_ and makes token renewal single-file. Taken before the Api's and
  // the store's locks, never after them; held across renewal exchanges only.
  std::timed_mutex mu_;
  std::optional<Credentials> creds_;
};

}  // namespace orv::app
