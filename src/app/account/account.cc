#include "app/account/account.h"

#include <openssl/rand.h>

#include <cstdio>
#include <thread>

namespace orv::app {
namespace {

std::int64_t systemNowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Error randomBytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) return Error::New("no random bytes available");
  return {};
}

std::string base64Url(const unsigned char* data, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Error decodeTokens(const Json& obj, Tokens& t) {
  for (Error e : {ReadString(obj, "userId", t.user_id), ReadString(obj, "accessToken", t.access_token),
                  ReadInt64(obj, "accessExpiresIn", t.access_expires_in),
                  ReadString(obj, "refreshToken", t.refresh_token)}) {
    if (e) return e;
  }
  return {};
}

Decoder intoTokens(Tokens& t) {
  return [&t](std::string_view body) {
    return DecodeObject(body, [&t](const Json& obj) { return decodeTokens(obj, t); });
  };
}

}  // namespace

std::shared_ptr<Account> NewAccount(std::shared_ptr<Api> api, std::shared_ptr<Store> store,
                                    NowMillis now) {
  if (!now) now = systemNowMillis;
  return std::shared_ptr<Account>(new Account(std::move(api), std::move(store), std::move(now)));
}

Account::Account(std::shared_ptr<Api> api, std::shared_ptr<Store> store, NowMillis now)
    : api_(std::move(api)), store_(std::move(store)), now_(std::move(now)) {}

Result<Credentials> Account::newCredentials() {
  unsigned char id[16];
  unsigned char secret[32];
  if (Error e = randomBytes(id, sizeof id)) return e;
  if (Error e = randomBytes(secret, sizeof secret)) return e;
  id[6] = (id[6] & 0x0F) | 0x40;  // version 4
  id[8] = (id[8] & 0x3F) | 0x80;  // variant 1
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  Credentials c;
  c.device_id = text;
  c.secret = base64Url(secret, sizeof secret);
  return c;
}

Result<std::unique_lock<std::timed_mutex>> Account::lock(const Context& ctx) {
  std::unique_lock lk(mu_, std::defer_lock);
  while (!lk.try_lock_for(std::chrono::milliseconds(50))) {
    if (Error e = ctx.Err()) return e;
  }
  return lk;
}

Error Account::loadOrCreateLocked() {
  if (creds_) return {};
  Credentials loaded;
  if (!store_->LoadCredentials(loaded) && !loaded.device_id.empty() && !loaded.secret.empty()) {
    creds_ = std::move(loaded);
    return {};
  }
  auto fresh = newCredentials();
  if (!fresh) return fresh.error();
  // Held even when the save fails, so the next call does not make others.
  creds_ = std::move(*fresh);
  return store_->SaveCredentials(*creds_);
}

Result<Tokens> Account::renewLocked(const Context& ctx) {
  Tokens answer;
  if (!creds_->refresh.empty()) {
    Error err = api_->Request(ctx, "POST", "/v1/auth/refresh", "",
                              Json{{"refreshToken", creds_->refresh}}, intoTokens(answer));
    if (!err) return answer;
    auto refused = ApiError::From(err);
    // Only a refused refresh token justifies registering again; any other failure
    // (the network, a base) leaves the tokens as they are for the next call.
    if (!refused || refused->status != 401) return err;
    answer = Tokens{};
  }
  Json body{{"deviceId", creds_->device_id}, {"secret", creds_->secret}};
  if (std::string key = store_->machineKey(); !key.empty()) body["deviceKey"] = key;
  if (Error err = api_->Request(ctx, "POST", "/v1/auth/device", "", body, intoTokens(answer))) {
    return err;
  }
  return answer;
}

Result<std::string> Account::accessToken(const Context& ctx, bool force) {
  auto lk = lock(ctx);
  if (!lk) return lk.error();
  if (Error e = loadOrCreateLocked()) return e;
  if (!force && !creds_->access.empty() && now_() < creds_->access_exp - kAccessMarginMs) {
    return creds_->access;
  }
  auto answer = renewLocked(ctx);
  if (!answer) return answer.error();
  saveLocked(*answer);
  return creds_->access;
}

void Account::saveLocked(const Tokens& answer) {
  if (!creds_) return;
  creds_->user_id = answer.user_id;
  creds_->access = answer.access_token;
  creds_->refresh = answer.refresh_token;
  creds_->access_exp = now_() + answer.access_expires_in * 1000;
  // The tokens stay in use for this run even when they cannot be saved.
  (void)store_->SaveCredentials(*creds_);
}

Error Account::Request(const Context& ctx, std::string_view method, std::string_view path,
                       const Body& body, const Decoder& out) {
  auto token = accessToken(ctx, false);
  if (!token) return token.error();
  Error err = api_->Request(ctx, method, path, *token, body, out);
  auto refused = ApiError::From(err);
  if (!refused || refused->status != 401) return err;
  token = accessToken(ctx, true);
  if (!token) return token.error();
  return api_->Request(ctx, method, path, *token, body, out);
}

Result<EmailResult> Account::VerifyEmail(const Context& ctx, const std::string& email,
                                         const std::string& code) {
  Tokens tokens;
  EmailResult result;
  Decoder out = [&](std::string_view text) {
    return DecodeObject(text, [&](const Json& obj) -> Error {
      if (Error e = decodeTokens(obj, tokens)) return e;
      if (Error e = ReadBool(obj, "recovered", result.recovered)) return e;
      return ReadBool(obj, "trialBonus", result.trial_bonus);
    });
  };
  if (Error e = Request(ctx, "POST", "/v1/auth/email/verify", Json{{"email", email}, {"code", code}}, out)) {
    return e;
  }
  {
    std::lock_guard lk(mu_);
    saveLocked(tokens);
  }
  return result;
}

Error Account::SendEmailCode(const Context& ctx, const std::string& email) {
  return Request(ctx, "POST", "/v1/auth/email/code", Json{{"email", email}}, nullptr);
}

Result<app::Me> Account::Me(const Context& ctx) {
  app::Me me;
  if (Error e = Request(ctx, "GET", "/v1/me", std::nullopt, [&me](std::string_view text) {
        return DecodeMe(text, me);
      })) {
    return e;
  }
  return me;
}

}  // namespace orv::app
