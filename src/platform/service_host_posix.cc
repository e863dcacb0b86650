// systemd stands in for the service control manager: a unit of Type=notify gets
// READY=1 and STOPPING=1 over the datagram socket named by NOTIFY_SOCKET, and
// stops the service with SIGTERM.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/service_host.h"

namespace orv::platform {
namespace {

class SystemdSession : public ServiceSession {
 public:
  explicit SystemdSession(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  void ReportStartPending() override {}
  void ReportRunning() override { notify("READY=1"); }
  void ReportStopPending() override { notify("STOPPING=1"); }

  ServiceControl NextControl() override {
    WaitForInterrupt();
    return ServiceControl::Stop;
  }

 private:
  // Best effort, like sd_notify: the manager may not listen.
  void notify(std::string_view state) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) return;
    socketPath_.copy(addr.sun_path, socketPath_.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(fd);
  }

  std::string socketPath_;
};

}  // namespace

Result<int> RunService(const std::string& name, const std::function<int(ServiceSession&)>& execute) {
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (notifySocket == nullptr || *notifySocket == '\0') {
    return Error::New("service " + name + " not started by the service manager");
  }
  CatchInterrupts();
  SystemdSession session(notifySocket);
  return execute(session);
}

}  // namespace orv::platform
