// A tiny service for the service manager tests, run by the manager itself.
// Each test runs a copy named after its service ("<name>.exe"), so the service
// knows its name without arguments. It reports start pending and running, and
// on Stop or Shutdown stop pending, ending with the service-specific code 3.
// Each step is appended to "<name>.exe.log" beside it, so the test sees what
// the service saw.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/service_host.h"

int main() {
  auto exe = orv::platform::ExecutablePath();
  if (!exe) return 2;
  const std::string journal = *exe + ".log";
  const std::string name = std::filesystem::path(*exe).stem().string();
  auto note = [&](const std::string& line) {
    if (FILE* f = std::fopen(journal.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  };
  auto code = orv::platform::RunService(name, [&](orv::platform::ServiceSession& s) {
    s.ReportStartPending();
    note("running");  // before the report, which the test waits for
    s.ReportRunning();
    for (;;) {
      switch (s.NextControl()) {
        case orv::platform::ServiceControl::Stop:
        case orv::platform::ServiceControl::Shutdown:
          note("stopping");
          s.ReportStopPending();
          return 3;
        case orv::platform::ServiceControl::PowerResume:
          note("resumed");
          break;
        case orv::platform::ServiceControl::End:
          return 0;
      }
    }
  });
  if (!code) {
    note("not a service: " + code.error().message());
    return 1;
  }
  return *code;
}
