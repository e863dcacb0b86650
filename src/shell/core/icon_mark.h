// The app's mark, a ring around a forward chevron, as numbers: every drawing of it
// (cairo in the GTK shell, our own rasteriser for Windows and app.exe's .ico) reads
// them from here. Lengths are fractions of the side of the square drawn into.
#pragma once

namespace orv::shell::mark {

struct Colour {
  double r, g, b;  // 0..1
};
inline constexpr Colour kAmber{0.96, 0.65, 0.14};  // connected
inline constexpr Colour kGrey{0.55, 0.58, 0.65};   // default
inline constexpr Colour kPageBlue{11 / 255.0, 17 / 255.0, 32 / 255.0};

inline constexpr double kRingRadius = 0.38;
inline constexpr double kRingWidth = 0.1;
inline constexpr double kChevronWidth = 0.12;  // round caps and joins
// The chevron's three points, relative to the centre.
inline constexpr double kChevronBackX = -0.08;
inline constexpr double kChevronTipX = 0.1;
inline constexpr double kChevronHalfHeight = 0.16;

// The application icon: the amber mark on a rounded square of the page's blue.
inline constexpr double kAppCornerRadius = 0.2;
inline constexpr double kAppMarkInset = 0.1;  // the mark fills the square less this on each side

}  // namespace orv::shell::mark
