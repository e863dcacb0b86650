// What the backend publishes for every installation: the signed remote values
// and the latest Windows release with its generated installer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "crypto.h"
#include "reply.h"

namespace orv::devbackend {

// The installer's bytes are a pure function of (seed, offset), so any size can
// be served and hashed without holding it in memory.
void InstallerBytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t len);

struct Installer {
  std::string file_name;
  std::int64_t size = 0;
  std::uint64_t seed = 0;
  bool send_length = true;  // false: chunked, no Content-Length
  std::string sha256;       // of the bytes served
};

class Publications {
 public:
  explicit Publications(SigningKey key) : key_(std::move(key)) {}

  // {"values": {...}} is signed as its compact JSON text; {"payload": text}
  // is signed as given; a "sig" member is published instead of a signature.
  Error PublishValues(const Json& request);
  void UnpublishValues();
  // {"payload", "sig"} or nothing when unpublished.
  std::optional<Json> SignedConfig();

  // See the README for the members of `wanted`.
  Error PublishRelease(const Json& wanted);
  void UnpublishRelease();
  // The latest-release answer; installer URLs start at `base_url` + "/download/"
  // unless the release names its own prefix.
  std::optional<Json> Latest(const std::string& base_url);
  std::optional<Installer> FindInstaller(const std::string& file_name);

 private:
  const SigningKey key_;
  // Guards the members below; a leaf lock.
  std::mutex mu_;
  std::optional<Json> signed_;
  std::optional<Json> release_;  // the answer without URLs filled in
  std::string url_prefix_;       // empty: the requesting base's /download/
  std::optional<Installer> installer_;
};

// The remote values a fresh backend publishes.
Json DefaultRemoteValues();

}  // namespace orv::devbackend
