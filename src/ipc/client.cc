#include "ipc/client.h"

#include "base/dev_env.h"
#include "base/logger.h"
#include "ipc/channel.h"
#include "ipc/line_reader.h"

namespace orv::ipc {

const Error ErrNotRunning = Error::New("后台服务未运行");

namespace {
constexpr std::size_t kClientFill = 65536;
constexpr auto kBusyRetry = std::chrono::milliseconds(10);

// Only the service, running as the system account, may receive a request: any
// user can serve the channel's path while the service is down (boot, restart,
// upgrade) and would get the node's credentials. Dev builds may waive it with
// ORVANTA_DEV_ANY_SERVER=1 for tests whose service cannot be the system account
// (Wine gives no process LocalSystem's token).
Error checkServer(platform::PipeConn& conn) {
  if (DevOverride("ORVANTA_DEV_ANY_SERVER") == "1") return {};
  auto server = conn.Server();
  if (!server) {
    log::Print("control channel: cannot tell who serves it, refused: " + server.error().message());
    return ErrNotRunning;
  }
  if (server->system) return {};
  log::Print("control channel served by process " + std::to_string(server->pid) +
             ", which is not the system account: refused");
  return ErrNotRunning;
}
}  // namespace

std::chrono::milliseconds Timeout(std::string_view op, std::int32_t timeoutMs) {
  using std::chrono::milliseconds;
  if (op == "start") return std::chrono::seconds(60);
  if (op == "measure") return milliseconds(static_cast<std::int64_t>(timeoutMs)) + std::chrono::seconds(5);
  return std::chrono::seconds(10);
}

CallResult Call(const Context& ctx, std::string_view op, std::string_view config,
                std::string_view outbound, std::string_view url, std::int32_t timeoutMs) {
  Context limited = ctx.WithTimeout(Timeout(op, timeoutMs));
  CallResult r = call(limited, op, config, outbound, url, timeoutMs);
  limited.Cancel();
  return r;
}

CallResult call(const Context& ctx, std::string_view op, std::string_view config,
                std::string_view outbound, std::string_view url, std::int32_t timeoutMs) {
  const std::string path = PipePath();
  std::shared_ptr<platform::PipeConn> conn;
  for (;;) {
    auto dialed = platform::DialPipe(path);
    if (dialed) {
      conn = std::move(*dialed);
      break;
    }
    if (dialed.error().Is(platform::ErrPipeNotFound)) return {std::nullopt, ErrNotRunning};
    if (!dialed.error().Is(platform::ErrPipeBusy)) return {std::nullopt, dialed.error()};
    if (ctx.WaitFor(kBusyRetry) || ctx.Done()) return {std::nullopt, ctx.Err()};
  }
  if (Error e = checkServer(*conn)) return {std::nullopt, e};
  conn->SetDeadline(ctx.Deadline());
  // A cancelled caller gets its answer now, not at the deadline. The callback
  // holds the connection so it can never outlive it.
  auto onCancel = ctx.OnCancel([conn] { conn->Interrupt(); });
  CallResult r = Exchange(*conn, op, config, outbound, url, timeoutMs);
  if (r.error && ctx.Err().Is(ErrCanceled)) return {std::nullopt, ctx.Err()};
  return r;
}

CallResult Exchange(platform::PipeConn& conn, std::string_view op, std::string_view config,
                    std::string_view outbound, std::string_view url, std::int32_t timeoutMs) {
  Request req{std::string(op), std::string(config), std::string(outbound), std::string(url),
              timeoutMs};
  std::string line = Encode(req);
  line.push_back('\n');
  if (Error e = conn.Write(line)) return {std::nullopt, e};
  auto answer = ReadLine(conn, kClientFill);
  if (!answer) return {std::nullopt, answer.error()};
  auto resp = ParseResponse(*answer);
  if (!resp) return {std::nullopt, resp.error()};
  Error err = resp->error.empty() ? Error() : Error::New(resp->error);
  return {std::move(*resp), err};
}

}  // namespace orv::ipc
