// The vendor's remote values (notice, flags, texts, support address), applied only
// when their signature verifies against the built-in key and their version does not
// go back. The last accepted envelope is cached and verified again at every start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/backend/api.h"
#include "app/remote/remote_values.h"
#include "app/store/store.h"
#include "base/context.h"

namespace orv::app {

inline constexpr const char* kRemoteCacheFile = "remote-config.json";

class Remote;

// Applies the cached envelope when it still verifies; otherwise starts empty.
// `verify_key` is remoteVerifyKey() except in tests.
std::shared_ptr<Remote> NewRemote(std::shared_ptr<Api> api, std::shared_ptr<Store> store,
                                  std::string verify_key = std::string(remoteVerifyKey()));

class Remote {
 public:
  // The held record. It is replaced whole, never changed in place, so the copy
  // stays valid; callers must not modify it.
  std::shared_ptr<const RemoteValues> Values() const;

  // Fetches the published values. Nothing published (404) is success with no log
  // line; a rejected answer is logged and changes nothing; an accepted one is
  // cached, and a failed cache write is returned after it has been applied.
  // Runs on the refresh loop only: reading the held version and replacing the
  // record are separate steps, sound because no other task replaces it.
  Error Refresh(const Context& ctx);

  // Verifies, decodes and cleans up `config`, and holds it when its version is
  // at least `min_version`. Errors: "签名无效", the decoding error, "版本回退".
  Error accept(const SignedConfig& config, std::int64_t min_version);

 private:
  friend std::shared_ptr<Remote> NewRemote(std::shared_ptr<Api>, std::shared_ptr<Store>,
                                           std::string);
  Remote(std::shared_ptr<Api> api, std::shared_ptr<Store> store, std::string verify_key);

  const std::shared_ptr<Api> api_;
  const std::shared_ptr<Store> store_;
  const std::string verify_key_;

  // Guards values_ (the pointer swap only; verification, decoding and network
  // work run outside it). Takes no other lock.
  mutable std::mutex mu_;
  std::shared_ptr<const RemoteValues> values_;
};

}  // namespace orv::app
