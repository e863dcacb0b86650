// The device credentials record: the whole content of account.dat once decrypted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/store/api_json.h"

namespace orv::app {

struct Credentials {
  std::string device_id;       // "deviceId": lowercase version 4 UUID
  std::string secret;          // "secret": 32 random bytes, base64url without "="
  std::string user_id;         // "userId", left out when empty
  std::string access;          // "access", left out when empty
  std::int64_t access_exp = 0; // "accessExp": Unix milliseconds, left out when 0
  std::string refresh;         // "refresh", left out when empty

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

Json EncodeCredentials(const Credentials& c);
// Fills `out` member by member; on error `out` holds what was decoded before it.
Error DecodeCredentials(std::string_view text, Credentials& out);

}  // namespace orv::app
