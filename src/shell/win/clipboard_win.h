// The clipboard as Unicode text.
#pragma once

#include <windows.h>

#include <string>

namespace orv::shell {

// Replaces the clipboard's contents with `text` (UTF-8), owned by `owner` (the
// system refuses data from a clipboard opened without a window). False when the
// clipboard could not be had or the data was refused.
bool SetClipboardText(HWND owner, const std::string& text);

}  // namespace orv::shell
