#include "service/control_server.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "base/quote.h"
#include "bridge/bridge.h"
#include "ipc/line_reader.h"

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

void controlServer::acquireSlot() {
  std::unique_lock lk(mu_);
  slotFreed_.wait(lk, [&] { return active_ < kMaxConnections; });
  ++active_;
}

void controlServer::releaseSlot() {
  {
    std::lock_guard lk(mu_);
    --active_;
  }
  slotFreed_.notify_one();
}

void controlServer::serve(platform::PipeListener& listener) {
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) {
      if (accepted.error().Is(platform::ErrListenerClosed)) return;
      log::Print("管道 accept：" + accepted.error().message());
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    acquireSlot();
    std::shared_ptr<platform::PipeConn> conn = std::move(*accepted);
    try {
      std::thread([this, conn]() mutable {
        try {
          handle(*conn);
        } catch (const std::exception& e) {
          log::Print(std::string("管道连接：") + e.what());
        }
        conn.reset();  // closes before the slot is given back
        releaseSlot();
      }).detach();
    } catch (const std::exception& e) {
      // No thread for it: the client sees the connection close unanswered.
      log::Print(std::string("管道连接：") + e.what());
      releaseSlot();
    }
  }
}

void controlServer::handle(platform::PipeConn& conn) {
  conn.SetDeadline(Clock::now() + kConnectionDeadline);
  auto line = ipc::ReadLine(conn, kServerFill, kMaxRequestLine);
  ipc::Response resp;
  if (!line) {
    if (!line.error().Is(ipc::ErrLineTooLong)) return;  // ended, failed or timed out
    resp.error = kMalformed;
  } else if (auto req = ipc::ParseRequest(*line); !req) {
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
