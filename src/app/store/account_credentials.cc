#include "app/store/account_credentials.h"

namespace orv::app {

Json EncodeCredentials(const Credentials& c) {
  Json j = Json::object();
  j["deviceId"] = c.device_id;
  j["secret"] = c.secret;
  if (!c.user_id.empty()) j["userId"] = c.user_id;
  if (!c.access.empty()) j["access"] = c.access;
  if (c.access_exp != 0) j["accessExp"] = c.access_exp;
  if (!c.refresh.empty()) j["refresh"] = c.refresh;
  return j;
}

Error DecodeCredentials(std::string_view text, Credentials& out) {
  return DecodeObject(text, [&out](const Json& obj) {
    Error first;
    auto keep = [&first](Error e) {
      if (!first) first = std::move(e);
    };
    keep(ReadString(obj, "deviceId", out.device_id));
    keep(ReadString(obj, "secret", out.secret));
    keep(ReadString(obj, "userId", out.user_id));
    keep(ReadString(obj, "access", out.access));
    keep(ReadInt64(obj, "accessExp", out.access_exp));
    keep(ReadString(obj, "refresh", out.refresh));
    return first;
  });
}

}  // namespace orv::app
