// The stand-in backend's account-side state and the operations of the /v1
// endpoints that touch it: devices, users, tokens, e-mail codes, the account
// summary, plans, payment options, orders, invitations and subscription links.
// Everything lives in memory for the life of the process.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.h"
#include "reply.h"

namespace orv::devbackend {

struct BackendOptions {
  std::int64_t access_ttl_s = 3600;
  std::int64_t refresh_ttl_s = 30 * 86400;
  std::int64_t order_ttl_s = 30 * 60;
  std::int64_t pay_after_s = -1;  // orders pay themselves after this long; -1: never
  std::int64_t email_code_ttl_s = 600;
};

// Who a valid access token speaks for.
struct Caller {
  std::string user_id;
  std::string device_id;
};

class Backend {
 public:
  Backend(BackendOptions opts, Clock& clock) : opts_(opts), clock_(clock) {}

  // Token endpoints (no access token).
  Reply RegisterDevice(const Json& body);
  Reply Refresh(const Json& body);
  // Resolves "Bearer <token>" to its caller, or the refusal to answer with.
  std::variant<Caller, Reply> Authenticate(const std::string& authorization);

  Reply SendEmailCode(const Caller& c, const Json& body);
  Reply VerifyEmail(const Caller& c, const Json& body);
  Reply Me(const Caller& c);
  // 403 subscription_required unless the caller's plan or trial is active.
  std::optional<Reply> RequireActive(const Caller& c);

  static Reply Plans();
  static Reply PayOptions();
  Reply CreateOrder(const Caller& c, const Json& body);
  Reply GetOrder(const Caller& c, const std::string& id);
  Reply ClaimOrder(const Caller& c, const std::string& id, const Json& body);

  Reply GetInvite(const Caller& c);
  Reply RedeemInvite(const Caller& c, const Json& body);

  // `base_url` is the HTTPS base the request came in on; links point back at it.
  Reply GetSubLink(const Caller& c, const std::string& base_url);
  Reply ResetSubLink(const Caller& c, const std::string& base_url);
  bool SubTokenValid(const std::string& token);

  // Test controls (admin endpoint).
  std::optional<std::string> LastEmailCode(const std::string& email);
  Reply AdminUser(const std::string& user_id);
  Reply AdminPatchUser(const std::string& user_id, const Json& patch);
  Reply AdminCreateUser(const Json& body);
  Reply AdminDevice(const std::string& device_id);
  Reply AdminOrder(const std::string& id);
  Reply AdminPayOrder(const std::string& id);
  Reply AdminExpireOrder(const std::string& id);
  // Ends every access token now (and every refresh token when asked).
  void AdminExpireTokens(bool refresh_too);

 private:
  struct Subscription {
    std::string plan_id;
    std::string plan_name;
    std::int64_t expires_ms = 0;
    std::int64_t traffic_limit = 0;
    std::int64_t traffic_used = 0;
    std::int64_t traffic_period_days = 0;  // 0: never resets
    std::int64_t traffic_reset_ms = 0;     // 0: none
  };
  struct User {
    std::string id;
    std::string email;  // lower case; empty when none is bound
    std::int64_t created_ms = 0;
    std::optional<Subscription> sub;
    bool disabled = false;
    bool has_paid = false;
    std::string invite_code;
    std::string invited_by;  // the code this user redeemed
    bool pending_bonus = false;
    int invited_count = 0;
    int rewarded_count = 0;
    int rewards_this_year = 0;
    std::string sub_token;
  };
  struct Device {
    std::string id;
    std::string secret;
    std::string device_key;
    std::string user_id;
  };
  struct Token {
    std::string device_id;
    std::string user_id;
    std::int64_t expires_ms = 0;
  };
  struct EmailCode {
    std::string code;
    std::int64_t expires_ms = 0;
    int failed_attempts = 0;
    std::deque<std::int64_t> sent_ms;  // recent sends, for the rate limit
  };
  struct Order {
    std::string id;
    std::string user_id;
    std::string plan_id;
    std::string chain;
    std::string chain_name;
    std::string token;
    std::string amount;
    std::string address;
    std::int64_t created_ms = 0;
    std::int64_t expires_ms = 0;
    std::int64_t paid_ms = 0;  // 0: not paid
    std::string tx_hash;
  };

  // All private helpers expect mu_ held.
  User& NewUserLocked();
  Json IssueTokensLocked(Device& d);
  Json MeLocked(User& u);
  Json InviteLocked(const User& u);
  Json OrderLocked(Order& o);
  void SettleLocked(Order& o);
  void SettleUserLocked(const std::string& user_id);
  void PayLocked(Order& o, const std::string& tx_hash);
  void GrantDaysLocked(User& u, std::int64_t days, const std::string& plan_id, const std::string& plan_name,
                       std::int64_t traffic_limit);
  bool ActiveLocked(const User& u) const;
  std::vector<std::string> DeviceKeysOfLocked(const std::string& user_id) const;
  User* UserLocked(const std::string& id);

  const BackendOptions opts_;
  Clock& clock_;

  // Guards every member below; a leaf lock (nothing else is taken while held).
  std::mutex mu_;
  std::map<std::string, User> users_;
  std::map<std::string, Device> devices_;
  std::map<std::string, Token> access_;
  std::map<std::string, Token> refresh_;
  std::map<std::string, EmailCode> codes_;       // by lower-case address
  std::map<std::string, std::string> by_invite_; // invite code -> user id
  std::map<std::string, std::string> by_sub_;    // subscription token -> user id
  std::map<std::string, Order> orders_;
  std::map<std::string, std::string> tx_used_;   // tx hash -> order id
  std::vector<std::string> bonus_keys_;          // machines that had the e-mail trial bonus
  std::vector<std::string> invited_keys_;        // machines that redeemed an invitation
  int next_user_ = 1;
};

}  // namespace orv::devbackend
