// The app's persistent state for the current user: one data folder holding the
// settings (in memory, mirrored to settings.json), the device credentials
// (account.dat, protected for the user), a cache folder of JSON documents, and the
// whole-file replacement every write goes through. Opened once, never closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/store/account_credentials.h"
#include "app/store/api_json.h"
#include "app/store/store_settings.h"
#include "base/error.h"
#include "platform/machine_key.h"

namespace orv::app {

inline constexpr const char* kDataFolderName = "Orvanta";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kCredentialsFile = "account.dat";
inline constexpr const char* kCacheFolder = "cache";

struct StoreOptions {
  // Where machineKey reads the machine identifier (tests point it elsewhere).
  std::string machine_id_source = platform::kMachineIdPath;
};

class Store;

// Finds the data folder (LOCALAPPDATA, else the user's configuration folder, with
// "Orvanta" beneath), creates it and its cache folder (0700) and reads the
// settings. Writes nothing else.
Result<std::shared_ptr<Store>> OpenStore(const StoreOptions& options = {});

class Store {
 public:
  // Full path of the data folder; other parts place their own entries in it.
  const std::string& dir() const { return dir_; }

  // A copy of the in-memory settings.
  app::Settings Settings() const;
  // Applies `edit` to the in-memory settings and rewrites settings.json, all under
  // the lock. Returns the write's error; the in-memory change stands regardless.
  Error UpdateSettings(const std::function<void(app::Settings&)>& edit);

  // Reads and decrypts account.dat. On a decoding error `out` holds what was
  // decoded and the error is returned; on any other error `out` is left empty.
  Error LoadCredentials(Credentials& out) const;
  Error SaveCredentials(const Credentials& creds) const;

  // Cache documents, by file name inside the cache folder. A missing file is an
  // error. The raw forms keep the exact bytes (they must be one JSON value).
  Error ReadCache(std::string_view name, Json& out) const;
  Result<std::string> ReadCacheRaw(std::string_view name) const;
  Error WriteCache(std::string_view name, const Json& value) const;
  Error WriteCacheRaw(std::string_view name, std::string_view json_text) const;

  // Encodes `value` compactly and replaces `name` (relative to the data folder).
  Error writeJSON(std::string_view name, const Json& value) const;
  // Replaces the file at `path` whole: "<path>.tmp" is written (0600) and flushed
  // to disk, then renamed over `path`. A .tmp left by a failure stays.
  Error writeAtomic(const std::string& path, std::string_view data) const;

  // Data protection for the current user (empty input: the "data is invalid" error).
  Result<std::string> protect(std::string_view data) const;
  Result<std::string> unprotect(std::string_view data) const;

  // The machine identifier, or "" on any failure.
  std::string machineKey() const;

 private:
  friend Result<std::shared_ptr<Store>> OpenStore(const StoreOptions&);
  Store(std::string dir, StoreOptions options, app::Settings settings);

  std::string cachePath(std::string_view name) const;

  const std::string dir_;
  const StoreOptions options_;

  // Guards settings_; held across the settings.json write so writes never
  // interleave. The store takes no other lock while holding it.
  mutable std::mutex mu_;
  app::Settings settings_;
};

}  // namespace orv::app
