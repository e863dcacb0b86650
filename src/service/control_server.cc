#include "service/control_server.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "base/quote.h"
#include "bridge/bridge.h"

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
    auto slot = std::make_shared<connectionTable::slot>(table_.admit(conn));
    try {
      std::thread([this, conn, slot]() mutable {
        try {
          handle(*conn, *slot);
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

namespace {

enum class lineOutcome { complete, refused, gone };

// Reads up to and including the first line feed, accounting every byte with
// the table before keeping it.
lineOutcome readRequestLine(platform::PipeConn& conn, connectionTable::slot& slot, std::string& line) {
  // Left uninitialised: a large fill costs address space, not touched memory,
  // for the short lines that are the common case.
  std::unique_ptr<char[]> buf(new char[kServerFill]);
  for (;;) {
    auto n = conn.Read(buf.get(), kServerFill);
    if (!n) return lineOutcome::gone;  // ended, failed, timed out or dropped
    const char* lf = static_cast<const char*>(std::memchr(buf.get(), '\n', *n));
    std::size_t take = lf ? static_cast<std::size_t>(lf - buf.get()) + 1 : *n;
    if (line.size() + take > kMaxRequestLine || !slot.grow(take)) return lineOutcome::refused;
    line.append(buf.get(), take);
    if (lf) return lineOutcome::complete;
  }
}

}  // namespace

void controlServer::handle(platform::PipeConn& conn, connectionTable::slot& slot) {
  conn.SetDeadline(Clock::now() + kConnectionDeadline);
  std::string line;
  auto outcome = readRequestLine(conn, slot, line);
  if (outcome == lineOutcome::gone) return;
  slot.lineDone();
  ipc::Response resp;
  if (outcome == lineOutcome::refused) {
    resp.error = kMalformed;
  } else if (auto req = ipc::ParseRequest(line); !req) {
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
    if (Error e = tunnel_.start(config)) r.error = e.message();
    r.status = tunnel_.status();
  } else if (op == "status") {
    r.status = tunnel_.status();
  } else if (op == "measure") {
    r.delay = bridge::MeasureDelay(outbound, url, measureLimit(timeoutMs));
  } else {
    r.error = "未知操作 " + GoQuote(op);
  }
  return r;
}

}  // namespace orv::service
