// QR codes as PNG images, for the subscription link the page shows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::app {

inline constexpr int kQrPixelsPerModule = 6;
inline constexpr int kQrQuietModules = 4;

// Encodes `text` at error-correction level M and renders it as a PNG: 6 pixels per
// module and a quiet zone of 4 modules on every side, so a code of n modules gives
// an image (n + 8) * 6 pixels square. The error text is the encoder's (for example
// "content too long to encode").
Result<std::string> QrCodePng(std::string_view text);

}  // namespace orv::app
