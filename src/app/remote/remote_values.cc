#include "app/remote/remote_values.h"

#include "build_settings.h"

namespace orv::app {

namespace {

Error wrongType(const Json& v, const std::string& where, const char* want) {
  return Error::New(std::string("json: cannot unmarshal ") + v.type_name() + " into field " +
                    where + " of type " + want);
}

// A member that is present and not null, or nullptr.
const Json* present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
Error readMap(const Json& obj, const char* key, std::optional<std::map<std::string, T>>& out) {
  const Json* v = present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return wrongType(*v, key, "object");
  std::map<std::string, T> m;
  for (const auto& [name, item] : v->items()) {
    T value{};
    if (!item.is_null()) {
      bool ok = std::is_same_v<T, bool> ? item.is_boolean() : item.is_string();
      if (!ok) {
        return wrongType(item, std::string(key) + "." + name,
                         std::is_same_v<T, bool> ? "bool" : "string");
      }
      value = item.template get<T>();
    }
    m[name] = std::move(value);
  }
  out = std::move(m);
  return {};
}

Error readNotice(const Json& obj, std::optional<Notice>& out) {
  const Json* v = present(obj, "notice");
  if (v == nullptr) return {};
  if (!v->is_object()) return wrongType(*v, "notice", "object");
  Notice n;
  const Json& o = *v;
  if (Error e = ReadString(o, "id", n.id)) return e;
  if (Error e = ReadString(o, "title", n.title)) return e;
  if (Error e = ReadString(o, "body", n.body)) return e;
  if (Error e = ReadString(o, "url", n.url)) return e;
  if (Error e = ReadInt64(o, "minVersionCode", n.min_version_code)) return e;
  if (present(o, "maxVersionCode") != nullptr) {
    std::int64_t value = 0;
    if (Error e = ReadInt64(o, "maxVersionCode", value)) return e;
    n.max_version_code = value;
  }
  if (const Json* list = present(o, "platforms")) {
    if (!list->is_array()) return wrongType(*list, "platforms", "array");
    for (const Json& p : *list) {
      if (!p.is_null() && !p.is_string()) return wrongType(p, "platforms", "string");
      n.platforms.push_back(p.is_null() ? std::string() : p.get<std::string>());
    }
  }
  out = std::move(n);
  return {};
}

}  // namespace

Result<SignedConfig> DecodeSignedConfig(std::string_view text) {
  SignedConfig c;
  Error err = DecodeObject(text, [&](const Json& o) -> Error {
    if (Error e = ReadString(o, "payload", c.payload)) return e;
    return ReadString(o, "sig", c.sig);
  });
  if (err) return err;
  return c;
}

Result<RemoteValues> DecodeRemoteValues(std::string_view payload) {
  RemoteValues v;
  Error err = DecodeObject(payload, [&](const Json& o) -> Error {
    if (Error e = ReadInt64(o, "version", v.version)) return e;
    if (Error e = readNotice(o, v.notice)) return e;
    if (Error e = readMap(o, "flags", v.flags)) return e;
    if (Error e = readMap(o, "texts", v.texts)) return e;
    return ReadString(o, "supportEmail", v.support_email);
  });
  if (err) return err;
  return v;
}

Json EncodeNotice(const Notice& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["body"] = n.body;
  if (!n.url.empty()) j["url"] = n.url;
  j["minVersionCode"] = n.min_version_code;
  j["maxVersionCode"] = n.max_version_code ? Json(*n.max_version_code) : Json(nullptr);
  j["platforms"] = n.platforms;
  return j;
}

std::string_view remoteVerifyKey() { return settings::kVerifyKey; }

}  // namespace orv::app
