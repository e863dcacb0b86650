// Plans, orders, payments and claims.
#include <algorithm>
#include <cctype>

#include "backend.h"
#include "json_body.h"
#include "catalog.h"
#include "crypto.h"

namespace orv::devbackend {
namespace {

// A transaction hash: 64 or more letters and digits, after an optional "0x".
bool WellFormedTxHash(std::string h) {
  // rfind with position 0 tests only the start of the string. The length limits apply to what
  // remains, so "0x" plus 64 digits passes.
  if (h.rfind("0x", 0) == 0) h = h.substr(2);
  return h.size() >= 64 && h.size() <= 128 &&
         std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

Reply Backend::Plans() { return Reply::Ok(PlansJson()); }
Reply Backend::PayOptions() { return Reply::Ok(PayOptionsJson()); }

Json Backend::OrderLocked(Order& o) {
  SettleLocked(o);
  // The status is worked out on each read, not stored. Paid is tested first, so a paid order never
  // turns into an expired one.
  std::string status = o.paid_ms != 0 ? "paid" : (o.expires_ms <= clock_.NowMs() ? "expired" : "pending");
  Json j{{"id", o.id},         {"status", status},         {"planId", o.plan_id},
         {"token", o.token},   {"amount", o.amount},       {"chain", o.chain},
         {"chainName", o.chain_name}, {"address", o.address}, {"createdAt", IsoTime(o.created_ms)},
         {"expiresAt", IsoTime(o.expires_ms)}};
  if (o.paid_ms != 0) j["paidAt"] = IsoTime(o.paid_ms);
  if (!o.tx_hash.empty()) j["txHash"] = o.tx_hash;
  return j;
}

void Backend::SettleLocked(Order& o) {
  if (o.paid_ms != 0 || opts_.pay_after_s < 0) return;
  // Payments "arrive" a set time after the order was made, while it is open.
  const std::int64_t due = o.created_ms + opts_.pay_after_s * kSecondMs;
  // Nothing runs in the background: the payment is made when someone next looks at the order. With
  // a 60 s delay and a 1800 s lifetime it is applied even if that look comes after expiry, but a
  // delay of 1800 s never pays.
  if (clock_.NowMs() >= due && due < o.expires_ms) PayLocked(o, "");
}

void Backend::SettleUserLocked(const std::string& user_id) {
  // PayLocked changes users and the order itself but adds no orders, so the iteration stays valid.
  for (auto& [id, o] : orders_) {
    if (o.user_id == user_id) SettleLocked(o);
  }
}

void Backend::GrantDaysLocked(User& u, std::int64_t days, const std::string& plan_id,
                              const std::string& plan_name, std::int64_t traffic_limit) {
  const std::int64_t now = clock_.NowMs();
  const bool paid_running = u.sub && u.sub->plan_id != "trial" && u.sub->expires_ms > now;
  // A plan with 10 days left that is renewed for 30 ends in 40. The higher of the two traffic
  // limits is kept, and the traffic already used still counts.
  if (paid_running) {
    // Renewal: the end moves out; the traffic keeps its own 30-day rhythm.
    u.sub->expires_ms += days * kDayMs;
    u.sub->plan_id = plan_id;
    u.sub->plan_name = plan_name;
    u.sub->traffic_limit = std::max(u.sub->traffic_limit, traffic_limit);
    return;
  }
  // A trial, a lapsed plan or none at all is replaced outright: remaining trial days are dropped,
  // and usage starts again at zero.
  u.sub = Subscription{plan_id, plan_name, now + days * kDayMs, traffic_limit, 0, 30, now + 30 * kDayMs};
}

void Backend::PayLocked(Order& o, const std::string& tx_hash) {
  // Paying twice has no effect, so a claim, a timed payment and an admin payment cannot grant the
  // same order's days again.
  if (o.paid_ms != 0) return;
  o.paid_ms = clock_.NowMs();
  o.tx_hash = tx_hash;
  if (!tx_hash.empty()) tx_used_[tx_hash] = o.id;
  User* u = UserLocked(o.user_id);
  const Plan* plan = FindPlan(o.plan_id);
  if (u == nullptr || plan == nullptr) return;
  // This has to be read before has_paid is set below; it decides both the buyer's bonus and the
  // inviter's reward.
  const bool first = !u->has_paid;
  std::int64_t days = plan->duration_days;
  if (first && u->pending_bonus) days += kFirstPurchaseBonusDays;
  GrantDaysLocked(*u, days, plan->id, plan->name, plan->traffic_limit_bytes);
  u->has_paid = true;
  u->pending_bonus = false;
  // The inviter is rewarded only for the invited user's first payment, not for renewals.
  if (!first || u->invited_by.empty()) return;
  auto inviter_id = by_invite_.find(u->invited_by);
  if (inviter_id == by_invite_.end()) return;
  User* inviter = UserLocked(inviter_id->second);
  // At the yearly cap the inviter gets neither days nor a higher count; the buyer's own days are
  // already granted.
  if (inviter == nullptr || inviter->rewards_this_year >= kRewardsPerYear) return;
  inviter->rewarded_count++;
  inviter->rewards_this_year++;
  // An inviter with a non-trial plan keeps its id and name. Otherwise the id becomes
  // "invite_reward", which GrantDaysLocked does not treat as a trial, so a further reward extends
  // it while it runs.
  GrantDaysLocked(*inviter, kInviterRewardDays,
                  inviter->sub && inviter->sub->plan_id != "trial" ? inviter->sub->plan_id : "invite_reward",
                  inviter->sub && inviter->sub->plan_id != "trial" ? inviter->sub->plan_name : "邀请奖励",
                  kInviterRewardBytes);
}

Reply Backend::CreateOrder(const Caller& c, const Json& body) {
  const Plan* plan = FindPlan(Str(body, "planId"));
  const PayOption* opt = FindPayOption(Str(body, "token"), Str(body, "chain"));
  if (plan == nullptr || opt == nullptr) return Reply::Refuse(400, "bad_request");
  std::lock_guard lock(mu_);
  if (UserLocked(c.user_id) == nullptr) return Reply::Refuse(401, "invalid_token");
  Order o;
  o.id = NewUuid();
  o.user_id = c.user_id;
  o.plan_id = plan->id;
  o.chain = opt->chain;
  o.chain_name = opt->chain_name;
  o.token = opt->token;
  // Four extra digits tell payments of the same price apart.
  o.amount = std::string(plan->price) + RandomDigits(4);
  o.address = DepositAddress(o.chain);
  o.created_ms = clock_.NowMs();
  o.expires_ms = o.created_ms + opts_.order_ttl_s * kSecondMs;
  Order& stored = orders_[o.id] = std::move(o);
  // OrderLocked settles the order first, so with pay_after_s at 0 and a positive order lifetime
  // the creation answer already says "paid".
  return Reply::Ok(OrderLocked(stored));
}

Reply Backend::GetOrder(const Caller& c, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = orders_.find(id);
  // Another user's order gets the same answer as an unknown id, so the reply does not reveal that
  // it exists.
  if (it == orders_.end() || it->second.user_id != c.user_id) return Reply::Refuse(404, "order_not_found");
  return Reply::Ok(OrderLocked(it->second));
}

Reply Backend::ClaimOrder(const Caller& c, const std::string& id, const Json& body) {
  const std::string tx = Str(body, "txHash");
  std::lock_guard lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end() || it->second.user_id != c.user_id) return Reply::Refuse(404, "order_not_found");
  Order& o = it->second;
  if (!WellFormedTxHash(tx)) return Reply::Refuse(400, "bad_request");
  auto used = tx_used_.find(tx);
  // Repeating a claim with the same hash on the same order gets through, and simply returns the
  // paid order.
  if (used != tx_used_.end() && used->second != o.id) return Reply::Refuse(409, "tx_already_used");
  // The stand-in has no chain to look at: a hash of zeros is "not found",
  // every other well-formed hash is a payment of at least the plan's price.
  if (tx.find_first_not_of("0x") == std::string::npos) return Reply::Refuse(404, "tx_not_found");
  // PayLocked does not look at expires_ms, so a claim also pays an expired order. If the order was
  // already paid, the new hash is not recorded.
  PayLocked(o, tx);
  return Reply::Ok(OrderLocked(o));
}

Reply Backend::AdminOrder(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return Reply::Refuse(404, "order_not_found");
  Json j = OrderLocked(it->second);
  j["userId"] = it->second.user_id;
  return Reply::Ok(j);
}

Reply Backend::AdminPayOrder(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return Reply::Refuse(404, "order_not_found");
  // With an empty hash nothing goes into tx_used_, and the answer has no txHash.
  PayLocked(it->second, "");
  return Reply::Ok(OrderLocked(it->second));
}

Reply Backend::AdminExpireOrder(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return Reply::Refuse(404, "order_not_found");
  // min keeps an end that has already passed. An end equal to now counts as expired, but a timed
  // payment that fell due earlier is still settled by OrderLocked, and the order then shows as
  // paid.
  if (it->second.paid_ms == 0) it->second.expires_ms = std::min(it->second.expires_ms, clock_.NowMs());
  return Reply::Ok(OrderLocked(it->second));
}

}  // namespace orv::devbackend
