#include "app/account/account_me.h"

namespace orv::app {
namespace {

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Error wrongShape(const char* key) {
  return Error::New(std::string("json: cannot unmarshal field ") + key + ": not an object");
}

Error decodeSubscription(const Json& obj, MeSubscription& s) {
  for (Error e : {ReadString(obj, "planId", s.plan_id), ReadString(obj, "planName", s.plan_name),
                  ReadString(obj, "expiresAt", s.expires_at),
                  ReadInt64(obj, "trafficLimitBytes", s.traffic_limit_bytes),
                  ReadInt64(obj, "trafficUsedBytes", s.traffic_used_bytes),
                  ReadOptionalString(obj, "trafficResetAt", s.traffic_reset_at),
                  ReadBool(obj, "active", s.active)}) {
    if (e) return e;
  }
  return {};
}

}  // namespace

Error DecodeMe(std::string_view text, Me& out) {
  return DecodeObject(text, [&out](const Json& obj) -> Error {
    if (auto it = obj.find("user"); it != obj.end() && !it->is_null()) {
      if (!it->is_object()) return wrongShape("user");
      if (Error e = ReadString(*it, "id", out.user.id)) return e;
      if (Error e = ReadOptionalString(*it, "email", out.user.email)) return e;
    }
    if (auto it = obj.find("subscription"); it != obj.end()) {
      if (it->is_null()) {
        out.subscription.reset();
      } else if (!it->is_object()) {
        return wrongShape("subscription");
      } else {
        out.subscription.emplace();
        if (Error e = decodeSubscription(*it, *out.subscription)) return e;
      }
    }
    return {};
  });
}

Json EncodeMe(const Me& me) {
  Json j = Json::object();
  j["user"] = Json{{"id", me.user.id}, {"email", optionalText(me.user.email)}};
  if (!me.subscription) {
    j["subscription"] = nullptr;
    return j;
  }
  const MeSubscription& s = *me.subscription;
  j["subscription"] = Json{{"planId", s.plan_id},
                           {"planName", s.plan_name},
                           {"expiresAt", s.expires_at},
                           {"trafficLimitBytes", s.traffic_limit_bytes},
                           {"trafficUsedBytes", s.traffic_used_bytes},
                           {"trafficResetAt", optionalText(s.traffic_reset_at)},
                           {"active", s.active}};
  return j;
}

}  // namespace orv::app
