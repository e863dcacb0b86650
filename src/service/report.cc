#include "service/report.h"

#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "base/fd_file.h"
#include "base/utf8_path.h"
#include "bridge/bridge.h"
#include "build_settings.h"
#include "platform/os_version.h"

namespace orv::service {
namespace {

std::string localTime(std::int64_t ms) {
  std::tm tm = LocalTime(static_cast<std::time_t>(ms / 1000));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Cut at a line's end where possible, so the last line shown is whole.
void cap(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  std::size_t lf = text.rfind('\n', max);
  text.resize(lf == std::string::npos ? max : lf + 1);
  text += "（以下超出长度上限，已截去）\n";
}

}  // namespace

std::string serviceReport(const reportSources& src) {
  std::string out = "== 服务 ==\n";
  out += "版本 " + std::string(settings::kVersionName) + "（" + bridge::EngineName() + " " + bridge::Version() + "）\n";
  out += "系统 " + platform::OsDescription() + "\n";
  ipc::Status s = src.status();
  out += s.running ? "隧道：运行中，" + localTime(s.since) + " 起\n" : "隧道：未运行\n";
  if (!s.stats.empty()) out += "流量计数：" + s.stats + "\n";
  out += "上次启动失败：" + (s.error.empty() ? std::string("（无）") : s.error) + "\n";
  out += "\n== 网络状态 ==\n" + src.host();
  out += "\n== service.log（最后 " + std::to_string(kReportLogTail / 1024) + " KiB）==\n";
  auto log = ReadFileTail(src.logPath, kReportLogTail);
  out += log ? *log : "无法读取：" + log.error().message() + "\n";
  cap(out, kMaxReport);
  return out;
}

std::string boundedReport(reportSources src, std::chrono::milliseconds limit) {
  // The thread may outlive the wait (a stuck system call); it owns its inputs
  // and its promise, so nothing it touches goes away under it.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  try {
    std::thread([done, src = std::move(src)] { done->set_value(serviceReport(src)); }).detach();
  } catch (const std::exception& e) {
    return std::string("服务无法收集报告：") + e.what() + "\n";
  }
  if (result.wait_for(limit) != std::future_status::ready) {
    return "服务未能在时限内收集完报告\n";
  }
  return result.get();
}

}  // namespace orv::service
