#include <cctype>

#include "platform/machine_key.h"

namespace orv::platform {

std::string MachineKeyFromText(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string key;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    key += c;
  }
  return key.size() == 32 ? key : "";
}

}  // namespace orv::platform
