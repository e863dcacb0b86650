#include "app/update/updater_release.h"

#include <cctype>

#include "base/dev_env.h"
#include "build_settings.h"

namespace orv::app {

namespace {

struct Artifact {
  std::string url, sha256;
  std::int64_t size = 0;
};

Error readArtifact(const Json& obj, Artifact& a) {
  if (Error e = ReadString(obj, "url", a.url)) return e;
  if (Error e = ReadString(obj, "sha256", a.sha256)) return e;
  return ReadInt64(obj, "size", a.size);
}

// "arches": every entry must decode; only "amd64" is kept.
Error readArches(const Json& obj, std::optional<Artifact>& amd64) {
  auto it = obj.find("arches");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error::New("json: cannot unmarshal arches into an object");
  for (const auto& [name, entry] : it->items()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return Error::New("json: cannot unmarshal arches." + name + " into an object");
    Artifact a;
    if (Error e = readArtifact(entry, a)) return e;
    if (name == "amd64") amd64 = std::move(a);
  }
  return {};
}

}  // namespace

Json EncodeUpdateView(const UpdateView& view) {
  const Update& u = view.update;
  Json j = Json::object();
  j["versionCode"] = u.version_code;
  j["versionName"] = u.version_name;
  j["url"] = u.url;
  j["sha256"] = u.sha256;
  j["size"] = u.size;
  j["force"] = u.force;
  j["step"] = view.step;
  j["progress"] = view.progress;
  if (!view.message.empty()) j["message"] = view.message;
  return j;
}

Result<Update> DecodeRelease(std::string_view text) {
  Update u;
  Artifact top;
  std::optional<Artifact> amd64;
  Error err = DecodeObject(text, [&](const Json& o) -> Error {
    if (Error e = ReadInt64(o, "versionCode", u.version_code)) return e;
    if (Error e = ReadString(o, "versionName", u.version_name)) return e;
    if (Error e = readArtifact(o, top)) return e;
    if (Error e = ReadBool(o, "force", u.force)) return e;
    return readArches(o, amd64);
  });
  if (err) return err;
  const Artifact& chosen = amd64 && !amd64->url.empty() ? *amd64 : top;
  u.url = chosen.url;
  u.sha256 = chosen.sha256;
  u.size = chosen.size;
  for (char& c : u.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

std::string downloadPrefix() {
  return DevOverride("ORVANTA_DEV_DOWNLOAD_PREFIX").value_or(settings::kDownloadPrefix);
}

std::string extraDownloadPrefix() { return settings::kExtraDownloadPrefix; }

bool allowedDownload(const Update& u) {
  std::string main = downloadPrefix(), extra = extraDownloadPrefix();
  // An empty prefix would accept every URL, so it accepts none.
  bool prefix_ok = (!main.empty() && u.url.starts_with(main)) ||
                   (!extra.empty() && u.url.starts_with(extra));
  if (!prefix_ok || u.sha256.size() != 64) return false;
  for (char c : u.sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::int64_t appVersionCode() { return settings::kVersionCode; }

}  // namespace orv::app
