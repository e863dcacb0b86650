// A later copy of the app, as far as the single instance goes: claims instance
// argv[1] and reports by its exit code what it found.
//   0: another copy holds it (and was asked to show itself)
//   3: this copy got it    4: the claim failed
#include <cstdio>

#include "shell/core/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 4;
  auto claim = orv::shell::ClaimInstance("", argv[1]);
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().message().c_str());
    return 4;
  }
  return *claim == nullptr ? 0 : 3;
}
