// The app's own artwork, drawn with cairo: a ring around a forward chevron. The tray
// has an amber (connected) and a grey (default) version, 64 × 64 with transparency;
// the application icon is the amber mark on the page's dark blue, 256 × 256.
#pragma once

#include <string>

#include "base/error.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace orv::shell {

inline constexpr int kTrayIconSize = 64;
inline constexpr int kAppIconSize = 256;

struct TrayIconFiles {
  std::string idle;       // grey
  std::string connected;  // amber
};

// Writes both tray icons as PNG files into `dir` (the tray host reads them by path).
Result<TrayIconFiles> WriteTrayIcons(const std::string& dir);

// The application icon; the caller owns the reference.
GdkPixbuf* NewAppIcon();

}  // namespace orv::shell
