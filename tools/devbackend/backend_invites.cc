// Invitations and subscription links.
#include <algorithm>
#include <cctype>

#include "backend.h"
#include "catalog.h"
#include "crypto.h"
#include "json_body.h"

namespace orv::devbackend {

// Handles invitation codes and the links that carry a subscription token. RedeemInvite only
// records the code and sets pending_bonus; the extra days and the inviter's reward follow in
// PayLocked, on the first paid order. InviteLocked builds the answer for both invitation calls,
// and its canRedeem repeats the conditions on the user that RedeemInvite enforces. The link calls
// keep by_sub_ in step with each user's sub_token, which is what SubTokenValid relies on.
Json Backend::InviteLocked(const User& u) {
  const std::int64_t until = u.created_ms + kRedeemWindowDays * kDayMs;
  const bool can_redeem = u.invited_by.empty() && !u.has_paid && clock_.NowMs() < until;
  Json j{{"code", u.invite_code},
         {"invitedCount", u.invited_count},
         {"rewardedCount", u.rewarded_count},
         {"rewardsLeftThisYear", std::max(0, kRewardsPerYear - u.rewards_this_year)},
         {"pendingBonus", u.pending_bonus}};
  if (!u.invited_by.empty()) j["invitedBy"] = u.invited_by;
  j["canRedeem"] = can_redeem;
  j["redeemUntil"] = IsoTime(until);
  return j;
}

Reply Backend::GetInvite(const Caller& c) {
  std::lock_guard lock(mu_);
  SettleUserLocked(c.user_id);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  return Reply::Ok(InviteLocked(*u));
}

Reply Backend::RedeemInvite(const Caller& c, const Json& body) {
  std::string code = Str(body, "code");
  // Codes are generated in upper case, so this lets one typed in lower case match.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (code.empty() || code.size() > 32) return Reply::Refuse(400, "bad_request");
  std::lock_guard lock(mu_);
  // Settling first matters: a payment that is due sets has_paid, which rules out redeeming.
  SettleUserLocked(c.user_id);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  if (!u->invited_by.empty()) return Reply::Refuse(409, "invite_already");
  if (u->has_paid) return Reply::Refuse(409, "invite_after_paid");
  if (clock_.NowMs() >= u->created_ms + kRedeemWindowDays * kDayMs) return Reply::Refuse(409, "invite_expired");
  auto owner = by_invite_.find(code);
  if (owner == by_invite_.end()) return Reply::Refuse(404, "invite_code_invalid");
  if (owner->second == u->id) return Reply::Refuse(409, "invite_self");
  // The same computer under another account counts as oneself too.
  std::vector<std::string> mine = DeviceKeysOfLocked(u->id);
  for (const std::string& key : DeviceKeysOfLocked(owner->second)) {
    if (std::find(mine.begin(), mine.end(), key) != mine.end()) return Reply::Refuse(409, "invite_self");
  }
  // A machine can redeem once, whichever account it is on. With no device keys, `mine` is empty
  // and neither machine check applies.
  for (const std::string& key : mine) {
    if (std::find(invited_keys_.begin(), invited_keys_.end(), key) != invited_keys_.end()) {
      return Reply::Refuse(409, "invite_device_used");
    }
  }
  // The refusals all come before this first write, so a refused code leaves the invitation state
  // unchanged.
  u->invited_by = code;
  u->pending_bonus = true;
  invited_keys_.insert(invited_keys_.end(), mine.begin(), mine.end());
  // This counts redemptions; rewarded_count rises only when the invited user pays.
  if (User* inviter = UserLocked(owner->second)) inviter->invited_count++;
  return Reply::Ok(InviteLocked(*u));
}

Reply Backend::GetSubLink(const Caller& c, const std::string& base_url) {
  std::lock_guard lock(mu_);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  return Reply::Ok(Json{{"url", base_url + "/sub/" + u->sub_token}});
}

Reply Backend::ResetSubLink(const Caller& c, const std::string& base_url) {
  std::lock_guard lock(mu_);
  User* u = UserLocked(c.user_id);
  if (u == nullptr) return Reply::Refuse(401, "invalid_token");
  // The old token is the map key, so it has to be erased before sub_token is overwritten. From
  // then on the old link is no longer valid.
  by_sub_.erase(u->sub_token);
  u->sub_token = NewToken();
  by_sub_[u->sub_token] = u->id;
  return Reply::Ok(Json{{"url", base_url + "/sub/" + u->sub_token}});
}

bool Backend::SubTokenValid(const std::string& token) {
  std::lock_guard lock(mu_);
  return by_sub_.count(token) != 0;
}

}  // namespace orv::devbackend
