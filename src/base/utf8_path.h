// Paths are UTF-8 text throughout this code base. On Windows the standard
// library reads a plain std::string path in the system's narrow code page,
// not UTF-8, so a data folder under a user name such as 张伟 would be a
// different (missing) folder. Every path handed to std::filesystem or a file
// stream goes through here; char8_t text is UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The whole content of the file at `path`; the error names the path.
Result<std::string> ReadWholeFile(const std::string& path);

// The newest part of a log file: at most `max` bytes from its end, starting at
// a line's beginning when the file was cut (so no half line or half character
// leads). The error names the path.
Result<std::string> ReadFileTail(const std::string& path, std::size_t max);

}  // namespace orv
