// Text of the systemd unit that stands in for a Windows service registration:
// written at creation, edited in place on a change (only the installer's own
// keys; anything else in the file stays), read back for Config.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"

namespace orv::platform::systemd {

// "Orvanta" -> "orvanta.service". Errors for names systemd would not accept.
Result<std::string> UnitName(std::string_view service_name);

// A new unit for `config`: runs the program as root, enabled at boot when the
// start type is automatic.
Result<std::string> RenderUnit(const ServiceConfig& config);

// `existing` with Description, ExecStart and the boot target replaced by
// `config`'s; every other line is kept as it was.
Result<std::string> EditUnit(std::string_view existing, const ServiceConfig& config);

// The installer's settings as the unit text has them.
Result<ServiceConfig> ReadUnit(std::string_view text);

// A drop-in that restarts the unit after failures.
std::string RenderRecovery(const RecoveryPolicy& policy);

}  // namespace orv::platform::systemd
