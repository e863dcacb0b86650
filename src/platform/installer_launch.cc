// The hold's ownership, the same on every system; opening, reading and letting go
// are per OS.
#include "platform/installer_launch.h"

namespace orv::platform {

HeldInstaller::HeldInstaller(HeldInstaller&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) {
  o.handle_ = -1;
}

HeldInstaller& HeldInstaller::operator=(HeldInstaller&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

HeldInstaller::~HeldInstaller() { close(); }

}  // namespace orv::platform
