// Icons from our own pixels (icon_art.h), at the size the system asks for.
#pragma once

#include <windows.h>

#include "shell/core/icon_art.h"

namespace orv::shell {

// An icon of the pixels (32-bit colour with alpha); nullptr when the system
// refuses. The caller destroys it (DestroyIcon).
HICON IconFromPixels(const IconPixels& pixels);

}  // namespace orv::shell
