// The dns outbound's stream: queries in, answers out, several in flight at
// once (resolvers send A and AAAA together). Each query runs as a coroutine
// of its own, through the outbound's bounds with the session as its source;
// a failed or refused one is answered SERVFAIL so the client need not wait
// for its own time-out.
#include <atomic>
#include <cstring>
#include <deque>

#include "engine/transport/datagram_stream.h"
#include "engine/dns/dns_message.h"
#include "engine/outbounds/dns_outbound.h"

namespace orv::engine {
namespace {

// Answers the client has not read yet; past this more are dropped, as a
// full link would.
constexpr std::size_t kMaxUnread = 64;

// Shared by the session and its query coroutines, which may outlive it. All
// of them run on the instance's thread, so nothing here needs a lock.
struct SessionState {
  explicit SessionState(asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::string> answers;  // framed already when the session is
  std::string partial;              // framed: the rest of an answer a small read left
  std::string input;                // framed: bytes of an incomplete query
  int inFlight = 0;
  bool inputEnded = false;
  bool closed = false;
  asio::steady_timer wake;  // ReadSome waits on it; cancel() wakes it
};

std::string frame(std::string message) {
  std::string out;
  out.push_back(static_cast<char>(message.size() >> 8));
  out.push_back(static_cast<char>(message.size() & 0xff));
  return out + message;
}

class DnsSession : public Stream {
 public:
  DnsSession(DnsOutbound& outbound, bool framed, asio::any_io_executor ex)
      : outbound_(outbound), framed_(framed), st_(std::make_shared<SessionState>(ex)), source_(nextSource()) {}
  ~DnsSession() override { Close(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto& st = *st_;
    for (;;) {
      if (st.closed) co_return IoResult{asio::error::make_error_code(asio::error::operation_aborted), 0};
      if (framed_ && st.partial.empty() && !st.answers.empty()) {
        st.partial = std::move(st.answers.front());
        st.answers.pop_front();
      }
      if (framed_ && !st.partial.empty()) {
        std::size_t n = std::min(buf.size(), st.partial.size());
        std::memcpy(buf.data(), st.partial.data(), n);
        st.partial.erase(0, n);
        co_return IoResult{{}, n};
      }
      if (!framed_ && !st.answers.empty()) {
        std::string a = std::move(st.answers.front());
        st.answers.pop_front();
        std::size_t n = std::min(buf.size(), a.size());
        std::memcpy(buf.data(), a.data(), n);
        co_return IoResult{{}, n};
      }
      if (st.inputEnded && st.inFlight == 0) co_return IoResult{asio::error::make_error_code(asio::error::eof), 0};
      st.wake.expires_at(asio::steady_timer::time_point::max());
      co_await st.wake.async_wait(kNoThrow);
    }
  }

  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    auto& st = *st_;
    if (st.closed || st.inputEnded) co_return asio::error::make_error_code(asio::error::broken_pipe);
    std::string_view bytes(static_cast<const char*>(buf.data()), buf.size());
    if (!framed_) {
      start(std::string(bytes));
      co_return std::error_code{};
    }
    st.input.append(bytes);
    while (st.input.size() >= 2) {
      std::size_t len = std::size_t(static_cast<std::uint8_t>(st.input[0])) << 8 | static_cast<std::uint8_t>(st.input[1]);
      if (st.input.size() < 2 + len) break;
      start(st.input.substr(2, len));
      st.input.erase(0, 2 + len);
    }
    co_return std::error_code{};
  }

  asio::awaitable<void> ShutdownWrite() override {
    st_->inputEnded = true;
    st_->wake.cancel();
    co_return;
  }

  void Close() override {
    st_->closed = true;
    st_->wake.cancel();
  }

 private:
  void start(std::string query) {
    auto& st = *st_;
    ++st.inFlight;
    asio::co_spawn(st.wake.get_executor(), answer(outbound_, framed_, st_, std::move(query), source_), asio::detached);
  }

  static asio::awaitable<void> answer(DnsOutbound& outbound, bool framed, std::shared_ptr<SessionState> st,
                                      std::string query, std::string source) {
    auto result = co_await outbound.Answer(std::move(query), std::move(source));
    --st->inFlight;
    if (result && !st->closed && st->answers.size() < kMaxUnread) {
      st->answers.push_back(framed ? frame(std::move(*result)) : std::move(*result));
    }
    st->wake.cancel();
  }

  // Each session is a source of its own to the outbound's bounds.
  static std::string nextSource() {
    static std::atomic<std::uint64_t> next{0};  // instances (each a thread) share it
    return "s" + std::to_string(++next);
  }

  DnsOutbound& outbound_;
  bool framed_;
  std::shared_ptr<SessionState> st_;
  std::string source_;
};

}  // namespace

StreamPtr MakeDnsSession(DnsOutbound& outbound, bool framed, asio::any_io_executor executor) {
  return std::make_unique<DnsSession>(outbound, framed, std::move(executor));
}

}  // namespace orv::engine
