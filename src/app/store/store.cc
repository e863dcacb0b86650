#include "app/store/store.h"

#include "base/rawjson.h"
#include "base/utf8_path.h"
#include "platform/data_protection.h"
#include "platform/durable_file.h"
#include "platform/make_dirs.h"
#include "platform/user_dirs.h"

namespace orv::app {
namespace {

Result<std::string> baseFolder() {
  std::string local = platform::UserLocalDataDir();
  if (!local.empty()) return local;
  return platform::UserConfigDir();
}

}  // namespace

Result<std::shared_ptr<Store>> OpenStore(const StoreOptions& options) {
  auto base = baseFolder();
  if (!base) return base.error();
  std::string dir = *base + "/" + kDataFolderName;

  if (Error e = platform::MakeDirs(dir + "/" + kCacheFolder, 0700)) return e;

  app::Settings settings;
  if (auto text = ReadWholeFile(dir + "/" + kSettingsFile)) settings = DecodeSettings(*text);
  return std::shared_ptr<Store>(new Store(std::move(dir), options, std::move(settings)));
}

Store::Store(std::string dir, StoreOptions options, app::Settings settings)
    : dir_(std::move(dir)), options_(std::move(options)), settings_(std::move(settings)) {}

app::Settings Store::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

Error Store::UpdateSettings(const std::function<void(app::Settings&)>& edit) {
  std::lock_guard lk(mu_);
  edit(settings_);
  return writeJSON(kSettingsFile, EncodeSettings(settings_));
}

Error Store::LoadCredentials(Credentials& out) const {
  out = Credentials{};
  auto blob = ReadWholeFile(dir_ + "/" + kCredentialsFile);
  if (!blob) return blob.error();
  auto plain = unprotect(*blob);
  if (!plain) return plain.error();
  return DecodeCredentials(*plain, out);
}

Error Store::SaveCredentials(const Credentials& creds) const {
  auto text = EncodeJson(EncodeCredentials(creds));
  if (!text) return text.error();
  auto blob = protect(*text);
  if (!blob) return blob.error();
  return writeAtomic(dir_ + "/" + kCredentialsFile, *blob);
}

std::string Store::cachePath(std::string_view name) const {
  return dir_ + "/" + kCacheFolder + "/" + std::string(name);
}

Error Store::ReadCache(std::string_view name, Json& out) const {
  auto text = ReadWholeFile(cachePath(name));
  if (!text) return text.error();
  auto doc = ParseJson(*text);
  if (!doc) return doc.error();
  out = std::move(*doc);
  return {};
}

Result<std::string> Store::ReadCacheRaw(std::string_view name) const {
  auto text = ReadWholeFile(cachePath(name));
  if (!text) return text.error();
  if (Error e = rawjson::Validate(*text)) return e;
  return text;
}

Error Store::WriteCache(std::string_view name, const Json& value) const {
  return writeJSON(std::string(kCacheFolder) + "/" + std::string(name), value);
}

Error Store::WriteCacheRaw(std::string_view name, std::string_view json_text) const {
  if (Error e = rawjson::Validate(json_text)) return e;
  return writeAtomic(cachePath(name), json_text);
}

Error Store::writeJSON(std::string_view name, const Json& value) const {
  auto text = EncodeJson(value);
  if (!text) return text.error();
  return writeAtomic(dir_ + "/" + std::string(name), *text);
}

Error Store::writeAtomic(const std::string& path, std::string_view data) const {
  std::string tmp = path + ".tmp";
  if (Error e = platform::WriteFileSynced(tmp, data, 0600)) return e;
  return platform::RenameReplacing(tmp, path);
}

Result<std::string> Store::protect(std::string_view data) const {
  return platform::ProtectData(data);
}

Result<std::string> Store::unprotect(std::string_view data) const {
  return platform::UnprotectData(data);
}

std::string Store::machineKey() const { return platform::MachineKey(options_.machine_id_source); }

}  // namespace orv::app
