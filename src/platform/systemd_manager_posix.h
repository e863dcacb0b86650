// The systemd backend of ServiceManager with its folders and tools named, so
// tests can point it at a scratch folder and a stand-in systemctl.
#pragma once

#include <memory>
#include <string>

#include "build_settings.h"
#include "platform/service_manager.h"

namespace orv::platform {

struct SystemdPaths {
  std::string unit_dir = "/etc/systemd/system";
  std::string polkit_dir = "/etc/polkit-1/rules.d";
  std::string systemctl = "/usr/bin/systemctl";
  std::string groupadd = "/usr/sbin/groupadd";
  // Interactive users of the access list are the members of this group.
  std::string access_group = settings::kPipeGroup;
};

// A manager over `paths`, without the administrator check of
// ConnectServiceManager.
std::unique_ptr<ServiceManager> NewSystemdManager(SystemdPaths paths);

}  // namespace orv::platform
