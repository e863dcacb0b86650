#include "base/cert_folder.h"

#include <filesystem>
#include <string_view>

#include "base/utf8_path.h"

namespace orv {
namespace {

// "<8 hex digits>.<digits>": OpenSSL's name for a certificate link (CRL links
// carry an 'r' before the digits and do not count).
bool isHashLinkName(std::string_view name) {
  auto dot = name.find('.');
  if (dot != 8 || name.size() == 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool HoldsHashLinks(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(PathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (isHashLinkName(it->path().filename().string())) return true;
  }
  return false;
}

bool UseHashedRootFolder(const char* certFile, const std::string& dir) {
  if (certFile != nullptr && *certFile != '\0') return false;
  return !dir.empty() && HoldsHashLinks(dir);
}

}  // namespace orv
