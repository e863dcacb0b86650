// Test controls over users and devices (reached through the admin endpoint only).
#include "backend.h"
#include "crypto.h"
#include "json_body.h"

namespace orv::devbackend {
namespace {

// Reads and changes users and devices directly for tests, without the code check that e-mail
// binding needs. Patching and creating work under mu_ in an inner block and then call AdminUser
// for the answer; the block must end first, because AdminUser locks mu_ again. Int gives the
// fallback for a missing or non-numeric field, which lets a patch leave traffic figures as they
// were.
std::int64_t Int(const Json& j, const char* key, std::int64_t fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

Reply Backend::AdminUser(const std::string& user_id) {
  std::lock_guard lock(mu_);
  SettleUserLocked(user_id);
  User* u = UserLocked(user_id);
  if (u == nullptr) return Reply::Refuse(404, "user_not_found");
  Json devices = Json::array();
  for (const auto& [id, d] : devices_) {
    if (d.user_id == u->id) devices.push_back({{"deviceId", d.id}, {"deviceKey", d.device_key}});
  }
  // "me" and "invite" come from the helpers behind Me and GetInvite, so tests see what the app
  // would. MeLocked may roll a due traffic reset forward, so even this read can change the user.
  return Reply::Ok(Json{{"id", u->id},
                        {"email", u->email},
                        {"createdAt", IsoTime(u->created_ms)},
                        {"disabled", u->disabled},
                        {"hasPaid", u->has_paid},
                        {"devices", devices},
                        {"me", MeLocked(*u)},
                        {"invite", InviteLocked(*u)}});
}

Reply Backend::AdminPatchUser(const std::string& user_id, const Json& patch) {
  if (!patch.is_object()) return Reply::Refuse(400, "bad_request");
  {
    std::lock_guard lock(mu_);
    User* u = UserLocked(user_id);
    if (u == nullptr) return Reply::Refuse(404, "user_not_found");
    const std::int64_t now = clock_.NowMs();
    // A value of the wrong type is ignored, not refused.
    if (auto it = patch.find("disabled"); it != patch.end() && it->is_boolean()) u->disabled = it->get<bool>();
    if (auto it = patch.find("hasPaid"); it != patch.end() && it->is_boolean()) u->has_paid = it->get<bool>();
    if (patch.contains("email")) u->email = Str(patch, "email");
    // Moving the creation date shifts the invitation window and the end of the bonus trial, but
    // not the expiry of an existing subscription.
    if (patch.contains("createdDaysAgo")) u->created_ms = now - Int(patch, "createdDaysAgo", 0) * kDayMs;
    if (auto it = patch.find("subscription"); it != patch.end()) {
      // null removes the subscription, while a missing key leaves it alone.
      if (it->is_null()) {
        u->sub.reset();
      } else if (it->is_object()) {
        // This starting point ends now and has no traffic, so it stays inactive until the patch
        // sets both an expiry and a limit.
        if (!u->sub) u->sub = Subscription{"trial", "试用", now, 0, 0, 0, 0};
        Subscription& s = *u->sub;
        if (it->contains("planId")) s.plan_id = Str(*it, "planId");
        if (it->contains("planName")) s.plan_name = Str(*it, "planName");
        if (it->contains("expiresInSeconds")) s.expires_ms = now + Int(*it, "expiresInSeconds", 0) * kSecondMs;
        s.traffic_limit = Int(*it, "trafficLimitBytes", s.traffic_limit);
        s.traffic_used = Int(*it, "trafficUsedBytes", s.traffic_used);
        if (it->contains("trafficResetInSeconds")) {
          // A negative or non-numeric value turns resets off. 0 makes one due at once: on a plan
          // that is still running, the answer already shows zero used and the next reset 30 days
          // on.
          std::int64_t in = Int(*it, "trafficResetInSeconds", -1);
          s.traffic_reset_ms = in < 0 ? 0 : now + in * kSecondMs;
          s.traffic_period_days = in < 0 ? 0 : 30;
        }
      }
    }
  }
  return AdminUser(user_id);
}

Reply Backend::AdminCreateUser(const Json& body) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    User& u = NewUserLocked();
    // The id is copied out because u must not be read once the lock is released.
    id = u.id;
    u.email = Str(body, "email");
    const std::string key = Str(body, "deviceKey");
    if (!key.empty()) {
      // A device of its own on that computer, so machine rules see the two accounts.
      Device d{NewUuid(), NewToken(), key, u.id};
      devices_[d.id] = d;
    }
  }
  return AdminUser(id);
}

Reply Backend::AdminDevice(const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return Reply::Refuse(404, "device_not_found");
  return Reply::Ok(Json{{"deviceId", it->second.id},
                        {"userId", it->second.user_id},
                        {"deviceKey", it->second.device_key}});
}

}  // namespace orv::devbackend
