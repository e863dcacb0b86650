// The engine's configuration loader on arbitrary bytes: it parses what the
// configuration guard passes through unexamined ("routing", "dns", "policy",
// the outbounds' settings). No crash, no hang, and a document it accepts is
// accepted again when loaded a second time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config/config.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto once = orv::engine::LoadConfig(doc);
  if (!once) return 0;
  auto twice = orv::engine::LoadConfig(doc);
  if (!twice) std::abort();
  if ((*once)->outbounds.size() != (*twice)->outbounds.size() ||
      (*once)->routing.rules.size() != (*twice)->routing.rules.size()) {
    std::abort();
  }
  return 0;
}
