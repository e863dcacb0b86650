// The mark (icon_mark.h) drawn into pixels by our own code, for systems that take
// icons as pixels: the Windows tray and window icons, and app.exe's .ico. Edges
// are anti-aliased from each shape's distance to the pixel's centre.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::shell {

// A square image: rows from the top, 4 bytes a pixel (R, G, B, A), colours not
// multiplied by alpha.
struct IconPixels {
  int size = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const IconPixels&) const = default;
};

// The tray's mark on transparency: amber when connected, grey otherwise.
IconPixels DrawTrayIcon(int size, bool connected);

// The application icon: the amber mark on a rounded square of the page's blue.
IconPixels DrawAppIcon(int size);

}  // namespace orv::shell
