// The engine's configuration model: the typed form of a loaded document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::engine {

struct Config {
  std::string raw;  // placeholder until the full model lands
};

}  // namespace orv::engine
