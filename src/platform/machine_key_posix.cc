#include "platform/machine_key.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace orv::platform {

std::string MachineKey(const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return "";
  std::ostringstream raw;
  raw << in.rdbuf();
  if (in.bad()) return "";

  // The file is one line of hex digits; a GUID-style spelling with "-" is accepted
  // the way the registry value is, and anything else is not an identifier.
  std::string text = raw.str();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::string key;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    key += c;
  }
  return key.size() == 32 ? key : "";
}

}  // namespace orv::platform
