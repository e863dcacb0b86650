// AppView, the page's view of the remote values and the update offer (GET /api/app).
// Built from memory only: it is polled every second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/store/api_json.h"
#include "app/remote/remote.h"
#include "app/store/store.h"
#include "app/update/updater.h"

namespace orv::app {

// This app's platform name in a notice's "platforms" list.
inline constexpr const char* kNoticePlatform = "windows";

// False when there is no notice, it was already seen, "platforms" lacks "windows",
// or `current` lies outside [minVersionCode, maxVersionCode] (both ends inclusive).
bool visibleNotice(const std::optional<Notice>& notice, const std::string& seen_notice,
                   std::int64_t current);

// {"flags" (null when none), "texts" (null when none), "supportEmail" (left out
// when empty), "notice" (left out unless visible), "update" (left out when none)}.
Json AppView(const RemoteValues& remote, const Settings& settings, std::int64_t current,
             const std::optional<UpdateView>& update);

// The same, read from the live objects.
Json AppView(const Remote& remote, const Store& store, const Updater& updater);

}  // namespace orv::app
