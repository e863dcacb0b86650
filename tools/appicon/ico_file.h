// Icon files (.ico) with PNG images inside, as Windows reads them since Vista:
// the application icon of app.exe is one, written from our own artwork.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/core/icon_art.h"

namespace orv::tools {

// One entry per image, each stored as a PNG.
Result<std::string> EncodeIco(const std::vector<shell::IconPixels>& images);

// The images of a file EncodeIco wrote (PNG entries only).
Result<std::vector<shell::IconPixels>> DecodeIco(std::string_view file);

// The sizes app.exe's icon carries: what Explorer, the taskbar and shortcuts ask
// for at 100 % to 250 %, and the large views.
inline constexpr int kAppIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

}  // namespace orv::tools
