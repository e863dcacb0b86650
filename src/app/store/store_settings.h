// The user's settings record and its file form, settings.json.
#pragma once

#include <string>
#include <string_view>

#include "app/store/api_json.h"

namespace orv::app {

inline constexpr const char* kModeGlobal = "global";
inline constexpr const char* kModeSmart = "smart";
inline constexpr const char* kNodeAuto = "auto";

struct Settings {
  std::string mode = kModeSmart;  // "global" or "smart"
  std::string node_id = kNodeAuto;  // a node id, or "auto"
  std::string api_base;           // the backend base that last answered; may be empty
  std::string seen_notice;        // id of the dismissed remote notice; may be empty

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings held in `text` laid over the defaults, then normalised. Text that
// cannot be decoded gives what was decoded before the fault (the defaults when
// it is not JSON at all), so a damaged file never stops the app.
Settings DecodeSettings(std::string_view text);

// A mode other than exactly "global" becomes "smart"; an empty node id "auto".
void NormaliseSettings(Settings& s);

// {"mode", "nodeId", "apiBase" (left out when empty), "seenNotice" (likewise)}.
Json EncodeSettings(const Settings& s);

}  // namespace orv::app
