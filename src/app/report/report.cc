/*
 * Builds a plain-text problem report in memory, redacts it and writes it to a file whose name was
 * not yet taken. MakeReport takes one view and one node list from the controller, appends section
 * after section to a single string, and asks the service through ipc::Call for a delay measurement
 * and for its own part. A section that fails becomes a line of text, so a stopped service does not
 * prevent a report. Redaction comes last, over the whole string. ExportReport settles the folder
 * first, then passes the finished text to SaveReport.
 */
#include "app/report/report.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/report/redact.h"
#include "app/store/account_credentials.h"
#include "app/store/app_log.h"
#include "base/dev_env.h"
#include "base/fd_file.h"
#include "base/utf8_path.h"
#include "build_settings.h"
#include "ipc/client.h"
#include "platform/os_version.h"
#include "platform/user_dirs.h"

namespace orv::app {
namespace {

// The expansion of `format` and its terminator must fit the 40 bytes of `buf`; the longest format
// used here gives 19 characters.
std::string timeText(std::time_t t, const char* format) {
  std::tm tm = LocalTime(t);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

const char* stateName(const std::string& state) {
  if (state == kStateConnected) return "已连接";
  if (state == kStateConnecting) return "连接中";
  if (state == kStateDisconnecting) return "断开中";
  if (state == kStateFailed) return "连接失败";
  return "未连接";
}

// The node the report measures: the connected one, else the chosen one.
std::optional<Node> reportNode(const View& v, const std::vector<Node>& nodes) {
  if (!v.node) return std::nullopt;
  // Matched by id because the outbound to measure comes from the list. A chosen node that is not
  // listed gives nullopt as well.
  for (const Node& n : nodes) {
    if (n.id == v.node->id) return n;
  }
  return std::nullopt;
}

// The server names and addresses in a node's outbound, whatever its shape.
void nodeAddresses(const nlohmann::json& j, Redactor& r) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (value.is_string() && (key == "address" || key == "serverName" || key == "host")) {
        r.Known("node", value.get<std::string>());
      } else if (value.is_string() && key == "id") {
        r.Known("uuid", value.get<std::string>());
      } else {
        // Anything else is searched deeper: {"servers":[{"address":"h1","users":[{"id":"x"}]}]}
        // registers h1 as "node" and x as "uuid". Other scalars end the recursion.
        nodeAddresses(value, r);
      }
    }
  } else if (j.is_array()) {
    for (const auto& v : j) nodeAddresses(v, r);
  }
}

void learnPrivate(Redactor& r, const View& v, const std::vector<Node>& nodes, const Store& store) {
  for (const Node& n : nodes) {
    // With exceptions turned off, a malformed outbound comes back as discarded, so only that node
    // is skipped.
    auto j = nlohmann::json::parse(n.outbound, nullptr, false);
    if (!j.is_discarded()) nodeAddresses(j, r);
  }
  Credentials c;
  (void)store.LoadCredentials(c);  // what could be read
  r.Known("device-id", c.device_id);
  r.Known("secret", c.secret);
  r.Known("user-id", c.user_id);
  r.Known("token", c.access);
  r.Known("token", c.refresh);
  if (v.me) {
    // The user id is taken from the credentials and from the view, so it is still registered when
    // one of them lacks it.
    r.Known("user-id", v.me->user.id);
    if (v.me->user.email) r.Known("email", *v.me->user.email);
  }
  r.Home(platform::UserHomeDir());
  r.UserName(platform::UserLoginName());
}

std::string measureText(const Context& ctx, const std::optional<Node>& node, const std::string& probeUrl) {
  if (!node) return "未选择节点（自动选择时在连接时测速）\n";
  ipc::CallResult r = ipc::Call(ctx, "measure", "", node->outbound, probeUrl, kMeasureTimeoutMs);
  std::string head = node->name + "：";
  if (r.error) return head + "无法测速（" + r.error.message() + "）\n";
  // A negative delay counts as a failed measurement; 0 is a valid one and prints "0 ms".
  if (!r.response || r.response->delay < 0) return head + "测速失败\n";
  return head + std::to_string(r.response->delay) + " ms\n";
}

std::string serviceText(const Context& ctx) {
  ipc::CallResult r = ipc::Call(ctx, "report", "", "", "", 0);
  // Tested before the general error below, which would also match and give the other wording.
  if (r.error.Is(ipc::ErrNotRunning)) return r.error.message() + "：无法取得服务日志和网络状态\n";
  if (r.error) return "无法取得服务的报告（" + r.error.message() + "）\n";
  std::string text = r.response ? r.response->report : "";
  if (text.empty()) return "服务没有给出报告（版本较旧？）\n";
  // The cap counts bytes: 262144 stay whole, while 262145 lose the last one and gain the note.
  if (text.size() > kReportServiceCap) text = text.substr(0, kReportServiceCap) + "\n（以下超出长度上限，已截去）\n";
  return text;
}

}  // namespace

std::string MakeReport(const Context& ctx, Controller& ctl, Store& store) {
  const View v = ctl.View();
  const std::vector<Node> nodes = ctl.Nodes();
  std::string out = "Orvanta 问题报告\n";
  out += "生成时间 " + timeText(std::time(nullptr), "%Y/%m/%d %H:%M:%S") + "\n";
  out += "这个文件不会自动发送。地址、账号、令牌、邮箱等已换成 <…> 形式的代号，同一个值始终是同一个代号。\n";

  out += "\n== 版本 ==\n";
  out += "应用 " + std::string(settings::kVersionName) + "（" + std::to_string(settings::kVersionCode) + "）\n";
  out += "系统 " + platform::OsDescription() + "\n";

  out += "\n== 连接 ==\n";
  out += "状态 " + v.state + "（" + stateName(v.state) + "）\n";
  out += "模式 " + v.mode + "\n";
  out += "节点 " + (v.node ? v.node->name : std::string("（未选择）")) + (v.node_auto ? "（自动）" : "") + "\n";
  out += "失败信息 " + (v.message.empty() ? std::string("（无）") : v.message) + "\n";
  out += "服务状态 " + v.service + "\n";
  // `since` is in milliseconds, time_t here in seconds: 1500000 becomes 1500. Without a start time
  // the line is left out.
  if (v.since > 0) out += "连接开始 " + timeText(static_cast<std::time_t>(v.since / 1000), "%Y/%m/%d %H:%M:%S") + "\n";
  out += "流量 共 " + std::to_string(v.total) + " 字节，上行 " + std::to_string(v.up_rate) + " B/s，下行 " +
         std::to_string(v.down_rate) + " B/s\n";
  out += "节点数 " + std::to_string(nodes.size()) + "\n";

  out += "\n== 当前节点测速 ==\n" + measureText(ctx, reportNode(v, nodes), ctl.ProbeUrl());

  out += "\n== 服务端 ==\n" + serviceText(ctx);

  out += "\n== app.log（最后 " + std::to_string(kReportAppLogTail / 1024) + " KiB）==\n";
  auto log = ReadFileTail(store.dir() + "/" + kAppLogFile, kReportAppLogTail);
  out += log ? *log : "无法读取：" + log.error().message() + "\n";

  // Must stay after the last append: the service's text and the log can repeat the same private
  // values, and text added after Apply would keep them.
  Redactor redactor;
  learnPrivate(redactor, v, nodes, store);
  return redactor.Apply(out);
}

Result<std::string> SaveReport(const std::string& text, const std::string& dir) {
  const std::string stamp = timeText(std::time(nullptr), "%Y%m%d-%H%M%S");
  // Two reports in one second get their own files, never one over another.
  for (int n = 0; n < 100; ++n) {
    // The first try has no suffix, later ones run from "-1" to "-99"; after 100 taken names the
    // function gives up.
    std::string path = dir + "/" + kReportFilePrefix + stamp + (n ? "-" + std::to_string(n) : "") + ".txt";
    std::error_code ec;
    if (std::filesystem::exists(PathFromUtf8(path), ec)) continue;
    std::ofstream f(PathFromUtf8(path), std::ios::binary);
    f << text;
    // Closing flushes what is still buffered, so the test below also sees a write that fails only
    // then. A failed open ends up there too.
    f.close();
    if (!f) return Error::New("写入 " + path + " 失败");
    return path;
  }
  return Error::New("写入 " + dir + " 失败：同名文件太多");
}

Result<std::string> ExportReport(const Context& ctx, Controller& ctl, Store& store) {
  std::string dir;
  if (auto dev = DevOverride("ORVANTA_DEV_REPORT_DIR")) {
    dir = *dev;
  } else {
    auto found = platform::UserVisibleDir();
    if (!found) return found.error();
    dir = *found;
  }
  return SaveReport(MakeReport(ctx, ctl, store), dir);
}

}  // namespace orv::app
