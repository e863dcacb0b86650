// The configuration guard on arbitrary bytes. Beyond not crashing: whatever it
// accepts must be valid JSON that it accepts again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/rawjson.h"
#include "service/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto once = orv::service::sanitize(doc, "/opt/orvanta/logs/engine.log");
  if (!once) return 0;
  if (orv::rawjson::Validate(*once)) std::abort();
  auto twice = orv::service::sanitize(*once, "/opt/orvanta/logs/engine.log");
  if (!twice || *twice != *once) std::abort();
  return 0;
}
