#include "app/localapi/app_view.h"

#include <algorithm>

namespace orv::app {

bool visibleNotice(const std::optional<Notice>& notice, const std::string& seen_notice,
                   std::int64_t current) {
  if (!notice || notice->id == seen_notice) return false;
  const auto& p = notice->platforms;
  if (std::find(p.begin(), p.end(), kNoticePlatform) == p.end()) return false;
  if (current < notice->min_version_code) return false;
  return !(notice->max_version_code && *notice->max_version_code < current);
}

Json AppView(const RemoteValues& remote, const Settings& settings, std::int64_t current,
             const std::optional<UpdateView>& update) {
  Json j = Json::object();
  j["flags"] = remote.flags ? Json(*remote.flags) : Json(nullptr);
  j["texts"] = remote.texts ? Json(*remote.texts) : Json(nullptr);
  if (!remote.support_email.empty()) j["supportEmail"] = remote.support_email;
  if (visibleNotice(remote.notice, settings.seen_notice, current)) {
    j["notice"] = EncodeNotice(*remote.notice);
  }
  if (update) j["update"] = EncodeUpdateView(*update);
  return j;
}

Json AppView(const Remote& remote, const Store& store, const Updater& updater) {
  return AppView(*remote.Values(), store.Settings(), appVersionCode(), updater.View());
}

}  // namespace orv::app
