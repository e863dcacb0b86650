// The backend's account summary (GET /v1/me), passed on to the page in the same
// form; members the app does not know are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/api_json.h"

namespace orv::app {

struct MeUser {
  std::string id;                    // "id"
  std::optional<std::string> email;  // "email", null when none is bound
};

struct MeSubscription {
  std::string plan_id;                         // "planId"
  std::string plan_name;                       // "planName"
  std::string expires_at;                      // "expiresAt", ISO 8601
  std::int64_t traffic_limit_bytes = 0;        // "trafficLimitBytes"
  std::int64_t traffic_used_bytes = 0;         // "trafficUsedBytes"
  std::optional<std::string> traffic_reset_at; // "trafficResetAt", may be null
  bool active = false;                         // "active"
};

struct Me {
  MeUser user;                                // "user"
  std::optional<MeSubscription> subscription; // "subscription", null when none
};

Error DecodeMe(std::string_view text, Me& out);
Json EncodeMe(const Me& me);

}  // namespace orv::app
