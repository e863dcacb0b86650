// Devices, tokens, e-mail binding and the account summary.
#include <algorithm>
#include <cctype>
#include <regex>

#include "backend.h"
#include "json_body.h"
#include "crypto.h"

namespace orv::devbackend {
namespace {

// Registers devices, issues and checks bearer tokens, binds e-mail addresses and reports the
// account summary, all on maps guarded by mu_. RegisterDevice gives a new device a trial user and
// a token pair; Authenticate turns the access token into the Caller the account operations take,
// and Refresh trades the refresh token for a new pair. SendEmailCode has to run before
// VerifyEmail, which uses up the code and may move the device to another account. The public
// methods here take mu_ themselves and the Locked helpers expect it held, because a std::mutex
// cannot be locked twice by one thread.
constexpr std::int64_t kTrialDays = 7;
constexpr std::int64_t kTrialBytes = 1'000'000'000;
constexpr std::int64_t kBonusTrialDays = 30;
constexpr std::int64_t kBonusTrialBytes = 6'000'000'000;
constexpr int kMaxCodesPer10Min = 5;
constexpr int kMaxCodeAttempts = 5;
constexpr std::int64_t kZeroTtlGraceSeconds = 10;

// Addresses of throw-away mail services, refused for binding.
constexpr const char* kDisposableDomains[] = {"mailinator.com", "yopmail.com", "10minutemail.com",
                                              "guerrillamail.com", "tempmail.com", "temp-mail.org"};

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can have for a non-ASCII byte.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ValidEmail(const std::string& e) {
  static const std::regex re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return e.size() <= 254 && std::regex_match(e, re);
}

bool Disposable(const std::string& email) {
  // ValidEmail has already ensured a single '@', so this is the whole domain. The comparison is
  // exact, so the address must be in lower case by now.
  std::string domain = email.substr(email.find('@') + 1);
  for (const char* d : kDisposableDomains) {
    if (domain == d) return true;
  }
  return false;
}

std::string NewInviteCode() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  // sizeof counts the terminating NUL, hence the minus one: 32 characters, with I, O, 0 and 1 left
  // out.
  for (int i = 0; i < 6; ++i) code.push_back(kAlphabet[RandomBelow(sizeof kAlphabet - 1)]);
  return code;
}

}  // namespace

Backend::User* Backend::UserLocked(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

Backend::User& Backend::NewUserLocked() {
  User u;
  u.id = "u" + std::to_string(100000 + next_user_++);
  u.created_ms = clock_.NowMs();
  // The last three zeros are traffic used, reset period and reset time, so a trial's traffic never
  // resets.
  u.sub = Subscription{"trial", "试用", u.created_ms + kTrialDays * kDayMs, kTrialBytes, 0, 0, 0};
  do {
    u.invite_code = NewInviteCode();
  } while (by_invite_.count(u.invite_code) != 0);
  u.sub_token = NewToken();
  by_invite_[u.invite_code] = u.id;
  by_sub_[u.sub_token] = u.id;
  // std::move is only a cast here: users_[u.id] reads the key before the assignment empties u.
  return users_[u.id] = std::move(u);
}

std::vector<std::string> Backend::DeviceKeysOfLocked(const std::string& user_id) const {
  std::vector<std::string> keys;
  for (const auto& [id, d] : devices_) {
    // Empty keys are left out, so two devices that sent none are not taken for the same computer.
    if (d.user_id == user_id && !d.device_key.empty()) keys.push_back(d.device_key);
  }
  return keys;
}

Json Backend::IssueTokensLocked(Device& d) {
  // A device holds one token pair at a time; older ones stop working.
  std::erase_if(access_, [&](const auto& kv) { return kv.second.device_id == d.id; });
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second.device_id == d.id; });
  const std::int64_t now = clock_.NowMs();
  std::string access = NewToken();
  std::string refresh = NewToken();
  // A lifetime of 0 tells the app to renew before every call; the token still
  // has to carry that one call.
  const std::int64_t valid_s = opts_.access_ttl_s > 0 ? opts_.access_ttl_s : kZeroTtlGraceSeconds;
  access_[access] = Token{d.id, d.user_id, now + valid_s * kSecondMs};
  refresh_[refresh] = Token{d.id, d.user_id, now + opts_.refresh_ttl_s * kSecondMs};
  // The configured lifetime is reported, not valid_s: with access_ttl_s at 0 the app is told 0
  // while the token is accepted for 10 seconds.
  return Json{{"userId", d.user_id},
              {"accessToken", access},
              {"accessExpiresIn", opts_.access_ttl_s},
              {"refreshToken", refresh}};
}

Reply Backend::RegisterDevice(const Json& body) {
  const std::string device_id = Str(body, "deviceId");
  const std::string secret = Str(body, "secret");
  const std::string device_key = Str(body, "deviceKey");
  if (device_id.empty() || device_id.size() > 64 || secret.size() < 16 || secret.size() > 256) {
    return Reply::Refuse(400, "bad_request");
  }
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  // An unknown id creates a user and a device; a known id has to present the stored secret. Both
  // paths then issue tokens, so calling again replaces the device's old pair.
  if (it == devices_.end()) {
    User& u = NewUserLocked();
    it = devices_.emplace(device_id, Device{device_id, secret, device_key, u.id}).first;
  } else if (!SecretEquals(it->second.secret, secret)) {
    return Reply::Refuse(403, "invalid_device");
  }
  Device& d = it->second;
  // An empty key leaves the stored one in place, so the once-per-machine rules keep working.
  if (!device_key.empty()) d.device_key = device_key;
  User* u = UserLocked(d.user_id);
  if (u == nullptr || u->disabled) return Reply::Refuse(403, "account_disabled");
  return Reply::Ok(IssueTokensLocked(d));
}

Reply Backend::Refresh(const Json& body) {
  const std::string token = Str(body, "refreshToken");
  std::lock_guard lock(mu_);
  auto it = refresh_.find(token);
  // Expiry is exclusive: a token whose expires_ms equals the current time is already refused.
  if (token.empty() || it == refresh_.end() || it->second.expires_ms <= clock_.NowMs()) {
    return Reply::Refuse(401, "invalid_refresh_token");
  }
  auto dev = devices_.find(it->second.device_id);
  if (dev == devices_.end()) return Reply::Refuse(401, "invalid_refresh_token");
  User* u = UserLocked(dev->second.user_id);
  if (u == nullptr || u->disabled) return Reply::Refuse(403, "account_disabled");
  // This erases the presented refresh token, so each one works once, and `it` is invalid
  // afterwards. The user comes from the device, so the new pair follows the account it is on now.
  return Reply::Ok(IssueTokensLocked(dev->second));
}

std::variant<Caller, Reply> Backend::Authenticate(const std::string& authorization) {
  static const std::string kPrefix = "Bearer ";
  // compare stops at the end of a short header, so an empty one is a mismatch, not an exception.
  // Equal sizes mean the token itself is empty.
  if (authorization.compare(0, kPrefix.size(), kPrefix) != 0 || authorization.size() == kPrefix.size()) {
    return Reply::Refuse(401, "unauthorized");
  }
  std::lock_guard lock(mu_);
  auto it = access_.find(authorization.substr(kPrefix.size()));
  if (it == access_.end()) return Reply::Refuse(401, "invalid_token");
  if (it->second.expires_ms <= clock_.NowMs()) return Reply::Refuse(401, "token_expired");
  User* u = UserLocked(it->second.user_id);
  // The flag is checked on each call, so disabling a user takes effect at once for tokens already
  // issued.
  if (u == nullptr || u->disabled) return Reply::Refuse(403, "account_disabled");
  return Caller{it->second.user_id, it->second.device_id};
}

Reply Backend::SendEmailCode(const Caller& c, const Json& body) {
  const std::string email = Lower(Str(body, "email"));
  if (!ValidEmail(email)) return Reply::Refuse(400, "bad_request");
  if (Disposable(email)) return Reply::Refuse(400, "email_not_allowed");
  std::lock_guard lock(mu_);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  // Asking again for the address already bound is allowed; only a different one is refused.
  if (!u->email.empty() && u->email != email) return Reply::Refuse(409, "email_already_bound");
  const std::int64_t now = clock_.NowMs();
  EmailCode& ec = codes_[email];
  while (!ec.sent_ms.empty() && ec.sent_ms.front() <= now - 600 * kSecondMs) ec.sent_ms.pop_front();
  // The window slides per address: after five sends at second 0, a sixth is refused at 599 and
  // accepted at 600. A refused request is not recorded and leaves the earlier code usable.
  if (static_cast<int>(ec.sent_ms.size()) >= kMaxCodesPer10Min) return Reply::Refuse(429, "rate_limited");
  ec.sent_ms.push_back(now);
  ec.code = RandomDigits(6);
  ec.expires_ms = now + opts_.email_code_ttl_s * kSecondMs;
  ec.failed_attempts = 0;
  return Reply::Ok(Json{{"ok", true}});
}

Reply Backend::VerifyEmail(const Caller& c, const Json& body) {
  const std::string email = Lower(Str(body, "email"));
  const std::string code = Str(body, "code");
  if (!ValidEmail(email) || code.empty()) return Reply::Refuse(400, "bad_request");
  std::lock_guard lock(mu_);
  auto ec = codes_.find(email);
  const std::int64_t now = clock_.NowMs();
  // An empty code marks one that was used or burned. The entry itself stays, because its send
  // times still count towards the rate limit.
  if (ec == codes_.end() || ec->second.code.empty() || ec->second.expires_ms <= now) {
    return Reply::Refuse(400, "invalid_code");
  }
  if (!SecretEquals(ec->second.code, code)) {
    // Too many wrong guesses burn the code.
    if (++ec->second.failed_attempts >= kMaxCodeAttempts) ec->second.code.clear();
    return Reply::Refuse(400, "invalid_code");
  }
  User* me = UserLocked(c.user_id);
  auto dev = devices_.find(c.device_id);
  if (me == nullptr || dev == devices_.end()) return Reply::Refuse(401, "invalid_token");

  User* owner = nullptr;
  for (auto& [id, u] : users_) {
    if (u.email == email) owner = &u;
  }
  Json answer;
  bool recovered = false;
  bool bonus = false;
  // Three cases follow: another user holds the address and the device moves there; nobody holds it
  // and it is bound here; or the caller already holds it, and only fresh tokens result.
  if (owner != nullptr && owner->id != me->id) {
    // The address belongs to an earlier account: this device moves onto it,
    // unless that would strand a plan bought on the current one.
    if (me->has_paid && ActiveLocked(*me)) return Reply::Refuse(409, "account_has_plan");
    if (owner->disabled) return Reply::Refuse(403, "account_disabled");
    dev->second.user_id = owner->id;
    recovered = true;
  } else if (owner == nullptr) {
    // SendEmailCode checks this too, but a user with no address may have requested codes for two
    // addresses and bound one since.
    if (!me->email.empty()) return Reply::Refuse(409, "email_already_bound");
    me->email = email;
    // The longer trial is granted once per computer.
    const std::string& key = dev->second.device_key;
    bool machine_had_it = !key.empty() && std::find(bonus_keys_.begin(), bonus_keys_.end(), key) != bonus_keys_.end();
    if (!machine_had_it && me->sub && me->sub->plan_id == "trial") {
      // The longer trial counts from account creation, not from now: an account 10 days old gets
      // 20 more days. max keeps an end or limit that is already higher.
      me->sub->expires_ms = std::max(me->sub->expires_ms, me->created_ms + kBonusTrialDays * kDayMs);
      me->sub->traffic_limit = std::max(me->sub->traffic_limit, kBonusTrialBytes);
      bonus = true;
      if (!key.empty()) bonus_keys_.push_back(key);
    }
  }
  ec->second.code.clear();  // a code is good for one verification
  // Tokens copy the device's user_id, so they must be issued after the move above.
  answer = IssueTokensLocked(dev->second);
  answer["recovered"] = recovered;
  answer["trialBonus"] = bonus;
  return Reply::Ok(answer);
}

bool Backend::ActiveLocked(const User& u) const {
  // Both bounds are strict: at the exact end time, or with used equal to the limit, the user is
  // inactive.
  return u.sub && u.sub->expires_ms > clock_.NowMs() && u.sub->traffic_used < u.sub->traffic_limit;
}

Json Backend::MeLocked(User& u) {
  Json user{{"id", u.id}, {"email", u.email.empty() ? Json(nullptr) : Json(u.email)}};
  if (!u.sub) return Json{{"user", user}, {"subscription", nullptr}};
  Subscription& s = *u.sub;
  // Traffic resets roll forward period by period.
  const std::int64_t now = clock_.NowMs();
  // With a reset due on day 30, a 30-day period and today at day 65, the date steps to 60, then
  // 90, and stops. The test for a positive period keeps the loop from running forever.
  while (s.traffic_period_days > 0 && s.traffic_reset_ms != 0 && s.traffic_reset_ms <= now &&
         s.traffic_reset_ms < s.expires_ms) {
    s.traffic_used = 0;
    s.traffic_reset_ms += s.traffic_period_days * kDayMs;
  }
  // A reset that would fall on or after the end of the plan never happens, so it is shown as null.
  bool reset_shown = s.traffic_reset_ms != 0 && s.traffic_reset_ms < s.expires_ms;
  return Json{{"user", user},
              {"subscription",
               {{"planId", s.plan_id},
                {"planName", s.plan_name},
                {"expiresAt", IsoTime(s.expires_ms)},
                {"trafficLimitBytes", s.traffic_limit},
                {"trafficUsedBytes", s.traffic_used},
                {"trafficResetAt", reset_shown ? Json(IsoTime(s.traffic_reset_ms)) : Json(nullptr)},
                {"active", ActiveLocked(u)}}}};
}

Reply Backend::Me(const Caller& c) {
  std::lock_guard lock(mu_);
  // Due payments are applied first, so a plan that has just been paid for shows in this answer.
  SettleUserLocked(c.user_id);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  return Reply::Ok(MeLocked(*u));
}

std::optional<Reply> Backend::RequireActive(const Caller& c) {
  std::lock_guard lock(mu_);
  SettleUserLocked(c.user_id);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  if (!ActiveLocked(*u)) return Reply::Refuse(403, "subscription_required");
  return std::nullopt;
}

std::optional<std::string> Backend::LastEmailCode(const std::string& email) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(Lower(email));
  // Only used or burned codes count as absent; an expired one is still returned.
  if (it == codes_.end() || it->second.code.empty()) return std::nullopt;
  return it->second.code;
}

void Backend::AdminExpireTokens(bool refresh_too) {
  std::lock_guard lock(mu_);
  const std::int64_t past = clock_.NowMs() - 1;
  // Access tokens are aged rather than erased, so Authenticate answers token_expired instead of
  // invalid_token. Refresh tokens are removed outright.
  for (auto& [t, tok] : access_) tok.expires_ms = past;
  if (refresh_too) refresh_.clear();
}

}  // namespace orv::devbackend
