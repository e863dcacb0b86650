// Which requests of the service manager the service acts on: Stop and
// Shutdown, and of the power events only the resume (the heal follows it).
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/service_control_win.h"

namespace orv::platform {
namespace {

TEST(ServiceControl, OnlyStopShutdownAndTheResumeArePassedOn) {
  struct Case {
    DWORD control;
    DWORD eventType;
    std::optional<ServiceControl> expected;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_STOP, 0, ServiceControl::Stop},
      {SERVICE_CONTROL_SHUTDOWN, 0, ServiceControl::Shutdown},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, ServiceControl::PowerResume},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, std::nullopt},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, std::nullopt},  // follows the automatic one
      {SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE, std::nullopt},
      {SERVICE_CONTROL_PAUSE, 0, std::nullopt},
      {SERVICE_CONTROL_INTERROGATE, 0, std::nullopt},  // answered by the handler itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceControlOf(c.control, c.eventType), c.expected) << c.control << "/" << c.eventType;
  }
}

}  // namespace
}  // namespace orv::platform
