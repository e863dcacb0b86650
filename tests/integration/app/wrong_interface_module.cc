// A window shell module built for another interface version: the app must refuse
// it before calling anything else in it.
#include <cstdint>

struct OtherShellModule {
  std::uint32_t interface_version;
  void* new_shell;
};

extern "C" const OtherShellModule* orv_shell_module() {
  static const OtherShellModule module{0, nullptr};
  return &module;
}
