// The service's part of a problem report: what it holds, its size cap, and
// the time limit that a stuck system call cannot pass.
#include "service/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "unit/ipc/temp_dir.h"

using namespace orv;
using namespace orv::service;

namespace {

reportSources sources(const std::string& logPath, ipc::Status status = {}) {
  return {[status] { return status; }, [] { return std::string("网卡 Orvanta：已启用，MTU 1500\n"); }, logPath};
}

TEST(ServiceReport, HoldsVersionsStateFailureHostAndNewestLog) {
  test::TempDir dir;
  const std::string log = (dir.path() / "service.log").string();
  {
    std::ofstream f(log);
    // Three times the tail: only the newest lines may come, the first whole.
    for (int i = 0; i < 12000; ++i) f << "2026/12/18 10:00:00 line " << i << " padding padding padding\n";
  }
  ipc::Status s;
  s.running = true;
  s.since = 1'700'000'000'000;
  s.stats = R"({"downlink":5,"uplink":7})";
  s.error = "配置不被接受：inbounds[0]";
  std::string text = serviceReport(sources(log, s));

  for (const char* part : {"== 服务 ==", "版本 0.1.4（", "系统 ", "隧道：运行中，", R"({"downlink":5,"uplink":7})",
                           "上次启动失败：配置不被接受：inbounds[0]", "== 网络状态 ==", "网卡 Orvanta：已启用，MTU 1500",
                           "line 11999 padding"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text.find("line 0 padding"), std::string::npos);
  std::string tail = text.substr(text.find("KiB）==\n") + 9);
  EXPECT_EQ(tail.rfind("2026/12/18 ", 0), 0u) << "the tail starts at a whole line";
  EXPECT_LE(tail.size(), kReportLogTail);
  EXPECT_LE(text.size(), kMaxReport);
}

TEST(ServiceReport, SaysWhatIsMissing) {
  test::TempDir dir;
  std::string text = serviceReport(sources((dir.path() / "none.log").string()));
  EXPECT_NE(text.find("隧道：未运行"), std::string::npos);
  EXPECT_NE(text.find("上次启动失败：（无）"), std::string::npos);
  EXPECT_NE(text.find("无法读取：open "), std::string::npos) << text;
}

TEST(ServiceReport, GivesUpAtItsLimit) {
  test::TempDir dir;
  // The host's part blocks until the test lets it go, like a stuck system call.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  reportSources src = sources((dir.path() / "service.log").string());
  src.host = [released, entered] {
    entered->set_value();
    released.wait();
    return std::string();
  };
  std::string text = boundedReport(src, std::chrono::milliseconds(200));
  EXPECT_EQ(text, "服务未能在时限内收集完报告\n");
  release->set_value();  // the abandoned gathering ends on its own

  EXPECT_NE(boundedReport(sources((dir.path() / "service.log").string()), std::chrono::seconds(10)).find("== 服务 =="),
            std::string::npos);
}

}  // namespace
