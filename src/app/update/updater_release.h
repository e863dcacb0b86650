// The release the backend announces, what the page sees of it, and the rules that
// decide whether an announced installer may be fetched at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/api_json.h"
#include "base/error.h"

namespace orv::app {

struct Update {
  std::int64_t version_code = 0;
  std::string version_name;
  std::string url;
  std::string sha256;  // 64 hex digits, held in lowercase
  std::int64_t size = 0;
  bool force = false;

  friend bool operator==(const Update&, const Update&) = default;
};

// The update as the page sees it.
struct UpdateView {
  Update update;
  std::string step;  // "idle", "downloading", "launched" or "failed"
  double progress = 0;
  std::string message;
};

// {"versionCode", "versionName", "url", "sha256", "size", "force", "step",
//  "progress", "message" (left out when empty)}.
Json EncodeUpdateView(const UpdateView& view);

// The latest-release answer: the Update members at top level, and "arches" whose
// "amd64" entry (when its "url" is not empty) replaces url, sha256 and size.
// The digest comes back in lowercase; nothing else is checked here.
Result<Update> DecodeRelease(std::string_view text);

// The installer URL prefixes: the build's, which a dev build may override with
// ORVANTA_DEV_DOWNLOAD_PREFIX, and a second one (empty: accepts nothing).
std::string downloadPrefix();
std::string extraDownloadPrefix();

// True when the URL begins with one of the prefixes and the digest is exactly 64
// characters of 0-9 and a-f.
bool allowedDownload(const Update& u);

// The app's own version code.
std::int64_t appVersionCode();

}  // namespace orv::app
