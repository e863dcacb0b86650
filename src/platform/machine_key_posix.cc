#include <fstream>
#include <sstream>

#include "platform/machine_key.h"

namespace orv::platform {

std::string MachineKey(const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return "";
  std::ostringstream raw;
  raw << in.rdbuf();
  if (in.bad()) return "";
  // One line of hex digits; a GUID-style spelling with "-" is accepted the way the
  // registry value is.
  return MachineKeyFromText(raw.str());
}

}  // namespace orv::platform
