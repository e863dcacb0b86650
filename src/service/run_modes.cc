#include "service/run_modes.h"

#include <memory>
#include <thread>

#include "base/logger.h"
#include "bridge/bridge.h"
#include "build_settings.h"
#include "ipc/channel.h"
#include "platform/console.h"
#include "platform/descriptor_limit.h"
#include "platform/service_host.h"
#include "service/control_server.h"
#include "service/log_setup.h"

namespace orv::service {
namespace {

// Everything that serves the channel. Lives until the process ends: connection
// threads still running at exit are not awaited.
struct Serving {
  std::unique_ptr<platform::PipeListener> listener;
  tunnelState* tunnel;
  controlServer* server;

  // Closing the listener ends serve(); then the tunnel goes down, cutting
  // short a start in progress.
  void shutdown() {
    listener->Close();
    tunnel->shutdown();
  }
};

// A heal of the running tunnel, in the service's log.
void logHeal(const bridge::HealNote& note) {
  std::string line = note.resumed ? "系统已唤醒" : "网络已变化";
  line += "，隧道已恢复（当前网络：" + note.path + "），断开节点连接 " + std::to_string(note.closed) + " 条";
  log::Print(line);
  if (!note.problem.empty()) log::Print("隧道恢复未尽：" + note.problem);
}

// An earlier run that was killed may have left its routes or kill switch in
// place; they go before anything else starts. Failing to is no reason to stop.
void removeLeftovers() {
  auto removed = bridge::RemoveHostLeftovers();
  if (!removed) {
    log::Print("清理上次运行的残留失败：" + removed.error().message());
    return;
  }
  for (const auto& line : *removed) log::Print("清理上次运行的残留：" + line);
}

Result<Serving*> startServing(const std::string& programDir) {
  // Not being able to is no reason to stop: fewer flows fit, that is all.
  if (Error e = platform::RaiseDescriptorLimit()) log::Print("提高描述符上限失败：" + e.message());
  auto listener = ipc::Listen();
  if (!listener) return listener.error();
  // Only now: holding the channel proves no other instance's routes are live.
  removeLeftovers();
  auto* tunnel = new tunnelState(programDir);
  auto* server = new controlServer(*tunnel, logPath(programDir));
  auto* serving = new Serving{std::move(*listener), tunnel, server};
  std::thread([serving] { serving->server->serve(*serving->listener); }).detach();
  return serving;
}

// "0.1.4（engine 1.2.3）"
std::string versionText() {
  return std::string(settings::kVersionName) + "（" + bridge::EngineName() + " " +
         bridge::Version() + "）";
}

// The service control handler's Execute.
int execute(const std::string& programDir, platform::ServiceSession& session) {
  session.ReportStartPending();
  auto serving = startServing(programDir);
  if (!serving) {
    log::Print("建管道失败：" + serving.error().message());
    return 1;
  }
  log::Print("服务已启动，版本 " + versionText());
  session.ReportRunning();
  for (;;) {
    switch (session.NextControl()) {
      case platform::ServiceControl::Stop:
      case platform::ServiceControl::Shutdown:
        session.ReportStopPending();
        (*serving)->shutdown();
        log::Print("服务已停止");
        return 0;
      case platform::ServiceControl::PowerResume:
        bridge::NoteResume();
        break;
      case platform::ServiceControl::End:
        return 0;
    }
  }
}

}  // namespace

int runService(const std::string& programDir) {
  setupLog(programDir, true);
  bridge::RegisterDialControl();
  bridge::SetHealLog(logHeal);
  bridge::UseDevSleepClock();
  auto code = platform::RunService(settings::kServiceName, [&](platform::ServiceSession& s) {
    return execute(programDir, s);
  });
  if (!code) {
    log::Print("服务退出：" + code.error().message());
    return 0;
  }
  return *code;
}

int runDebug(const std::string& programDir) {
  setupLog(programDir, false);
  platform::CatchInterrupts();
  bridge::RegisterDialControl();
  bridge::SetHealLog(logHeal);
  bridge::UseDevSleepClock();
  auto serving = startServing(programDir);
  if (!serving) {
    log::Print("建管道失败：" + serving.error().message());
    return 1;
  }
  log::Print("控制台模式，版本 " + versionText() + "，按 Ctrl+C 退出");
  platform::WaitForInterrupt();
  (*serving)->shutdown();
  return 0;
}

}  // namespace orv::service
