#include "app/store/store_settings.h"

namespace orv::app {

Settings DecodeSettings(std::string_view text) {
  Settings s;
  // Every field is read even past a faulty one; the error itself is not wanted.
  (void)DecodeObject(text, [&s](const Json& obj) {
    (void)ReadString(obj, "mode", s.mode);
    (void)ReadString(obj, "nodeId", s.node_id);
    (void)ReadString(obj, "apiBase", s.api_base);
    (void)ReadString(obj, "seenNotice", s.seen_notice);
    return Error();
  });
  NormaliseSettings(s);
  return s;
}

void NormaliseSettings(Settings& s) {
  if (s.mode != kModeGlobal) s.mode = kModeSmart;
  if (s.node_id.empty()) s.node_id = kNodeAuto;
}

Json EncodeSettings(const Settings& s) {
  Json j = Json::object();
  j["mode"] = s.mode;
  j["nodeId"] = s.node_id;
  if (!s.api_base.empty()) j["apiBase"] = s.api_base;
  if (!s.seen_notice.empty()) j["seenNotice"] = s.seen_notice;
  return j;
}

}  // namespace orv::app
