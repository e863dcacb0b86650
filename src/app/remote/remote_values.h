// The signed remote values: the record the vendor publishes (notice, feature flags,
// replacement texts, support address), its signed envelope, and the signature check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/api_json.h"
#include "base/error.h"

namespace orv::app {

struct Notice {
  std::string id;
  std::string title;
  std::string body;
  std::string url;  // only "https://" addresses survive acceptance; else empty
  std::int64_t min_version_code = 0;
  std::optional<std::int64_t> max_version_code;  // none: no upper bound
  std::vector<std::string> platforms;
};

struct RemoteValues {
  std::int64_t version = 0;
  std::optional<Notice> notice;
  // Absent (null in JSON) when the payload holds none; an empty map stays empty.
  std::optional<std::map<std::string, bool>> flags;
  std::optional<std::map<std::string, std::string>> texts;
  std::string support_email;
};

// The backend's answer and the cache file's content.
struct SignedConfig {
  std::string payload;  // the exact bytes that were signed
  std::string sig;      // standard base64 of a DER ECDSA signature
};

// Decoders: unknown members are ignored, absent and null members leave defaults, a
// member of the wrong type fails.
Result<SignedConfig> DecodeSignedConfig(std::string_view text);
Result<RemoteValues> DecodeRemoteValues(std::string_view payload);

// {"id", "title", "body", "url" (left out when empty), "minVersionCode",
//  "maxVersionCode" (null for none), "platforms"}.
Json EncodeNotice(const Notice& n);

// The public key that verifies remote values: standard base64 of a DER
// SubjectPublicKeyInfo holding a P-256 key. Given with the build.
std::string_view remoteVerifyKey();

// True only when `key_b64` is an ECDSA public key (SPKI, standard base64) and
// `sig_b64` (standard base64, DER) signs the SHA-256 of `payload` exactly as given.
bool verifyRemote(std::string_view key_b64, std::string_view payload, std::string_view sig_b64);

// Strict standard base64 (RFC 4648 alphabet, "=" padding required); line breaks are
// skipped. nullopt on anything else.
std::optional<std::string> DecodeStdBase64(std::string_view text);

}  // namespace orv::app
