#include "service/control_server.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "base/quote.h"
#include "bridge/bridge.h"
#include "service/report.h"
#include "service/sanitize.h"

namespace orv::service {
namespace {

constexpr auto kConnectionDeadline = std::chrono::seconds(90);
constexpr std::size_t kServerFill = 262144;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr const char* kMalformed = "请求格式错误";

// A measuring limit outside 1..15000 ms falls back to 5000 ms.
std::int64_t measureLimit(std::int32_t timeoutMs) {
  return timeoutMs >= 1 && timeoutMs <= 15000 ? timeoutMs : 5000;
}

}  // namespace

enum class lineOutcome { complete, refused, gone, partial };

// Collects one request line, accounting every byte with the table before
// keeping it.
class requestReader {
 public:
  // One read: what is there now (or once the connection's deadline allows).
  lineOutcome step(platform::PipeConn& conn, connectionTable::slot& slot) {
    if (!buf_) buf_.reset(new char[kServerFill]);  // uninitialised: address space, not memory
    auto n = conn.Read(buf_.get(), kServerFill);
    if (!n) return n.error().Is(platform::ErrIoTimeout) && !final_ ? lineOutcome::partial : lineOutcome::gone;
    const char* lf = static_cast<const char*>(std::memchr(buf_.get(), '\n', *n));
    std::size_t take = lf ? static_cast<std::size_t>(lf - buf_.get()) + 1 : *n;
    if (line_.size() + take > kMaxRequestLine || !slot.grow(take)) return lineOutcome::refused;
    line_.append(buf_.get(), take);
    return lf ? lineOutcome::complete : lineOutcome::partial;
  }
  // Reads until the line is complete, refused, or the connection ends (its
  // deadline included).
  lineOutcome rest(platform::PipeConn& conn, connectionTable::slot& slot) {
    final_ = true;
    for (;;) {
      auto o = step(conn, slot);
      if (o != lineOutcome::partial) return o;
    }
  }
  const std::string& line() const { return line_; }

 private:
  std::unique_ptr<char[]> buf_;
  std::string line_;
  bool final_ = false;  // a timeout now means the connection's deadline
};

void controlServer::serve(platform::PipeListener& listener) {
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) {
      if (accepted.error().Is(platform::ErrListenerClosed)) return;
      log::Print("管道 accept：" + accepted.error().message());
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    std::shared_ptr<platform::PipeConn> conn = std::move(*accepted);
    const auto deadline = Clock::now() + kConnectionDeadline;
    auto slot = std::make_shared<connectionTable::slot>(table_.admit(conn));
    // A real client writes its whole line right after connecting, so it is
    // usually here already: taken now, it can never be dropped to make room.
    auto reader = std::make_shared<requestReader>();
    conn->SetDeadline(Clock::now());
    lineOutcome first = reader->step(*conn, *slot);
    if (first != lineOutcome::partial) slot->lineDone();
    try {
      std::thread([this, conn, slot, reader, first, deadline]() mutable {
        try {
          conn->SetDeadline(deadline);
          handle(*conn, *slot, *reader, first);
        } catch (const std::exception& e) {
          log::Print(std::string("管道连接：") + e.what());
        }
        conn.reset();  // closes before the place is given back
        slot.reset();
      }).detach();
    } catch (const std::exception& e) {
      // No thread for it: the client sees the connection close unanswered.
      log::Print(std::string("管道连接：") + e.what());
    }
  }
}

void controlServer::handle(platform::PipeConn& conn, connectionTable::slot& slot, requestReader& reader,
                           lineOutcome outcome) {
  if (outcome == lineOutcome::partial) outcome = reader.rest(conn, slot);
  if (outcome == lineOutcome::gone) return;
  slot.lineDone();
  ipc::Response resp;
  if (outcome == lineOutcome::refused) {
    resp.error = kMalformed;
  } else if (auto req = ipc::ParseRequest(reader.line()); !req) {
    resp.error = kMalformed;
  } else {
    resp = dispatch(req->op, req->config, req->outbound, req->url, req->timeoutMs);
  }
  std::string out = ipc::Encode(resp);
  out.push_back('\n');
  (void)conn.Write(out);  // a client that left is no concern of ours
}

ipc::Response controlServer::dispatch(std::string_view op, std::string_view config,
                                      std::string_view outbound, std::string_view url,
                                      std::int32_t timeoutMs) {
  ipc::Response r;
  if (op == "stop") {
    tunnel_.stop();
    r.status = tunnel_.status();
  } else if (op == "start") {
    if (Error e = tunnel_.start(config, &r.status.emplace())) r.error = e.message();
  } else if (op == "status") {
    r.status = tunnel_.status();
  } else if (op == "measure") {
    if (Error e = checkProbeOutbound(outbound)) {
      r.error = e.message();
      r.delay = -1;
    } else {
      r.delay = bridge::MeasureDelay(outbound, url, measureLimit(timeoutMs));
    }
  } else if (op == "report") {
    // Only reads; whoever the channel admits may already start and stop the
    // tunnel, which is more than this shows.
    // The state is read here, as "status" reads it: the gathering thread may
    // outlive this server when it is stuck, so it must hold nothing of ours.
    reportSources src{[st = tunnel_.status()] { return st; }, [] { return bridge::DescribeHost(kAdapter); }, logPath_};
    r.report = boundedReport(std::move(src), kReportLimit);
  } else {
    r.error = "未知操作 " + GoQuote(op);
  }
  return r;
}

}  // namespace orv::service
