// Loads wintun.dll the way the engine does and reports the outcome: exit 0
// when it loaded, 3 when it did not, with the error text written to the file
// named by the first argument. The tests run copies of it from folders of
// their choosing.
#include <cstdio>

#include "engine/tun/wintun.h"

int main(int argc, char** argv) {
  auto lib = orv::engine::WintunLibrary::Load();
  if (argc > 1) {
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fputs(lib ? "loaded" : lib.error().message().c_str(), f);
      std::fclose(f);
    }
  }
  return lib ? 0 : 3;
}
