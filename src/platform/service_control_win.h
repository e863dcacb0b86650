// Which of our controls a request of the Windows service manager is, as a
// plain function, so it is tested without a manager. Windows only.
#pragma once

#include <optional>

#include "platform/service_host.h"

namespace orv::platform {

// `control` and `eventType` as the handler receives them; nullopt for the
// requests the service does not act on (every power event but the resume).
std::optional<ServiceControl> ServiceControlOf(unsigned long control, unsigned long eventType);

}  // namespace orv::platform
