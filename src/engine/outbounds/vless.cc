// vless: protocol version 0, TCP and UDP commands, over plain TCP or TLS,
// alone or under WebSocket or HTTP/2. The request header travels with the
// first bytes the client sends (or before the first read, for protocols where
// the server speaks first); the response header is stripped from the first
// bytes read.
//
// A server sends its response header with the destination's first bytes, and
// ends the connection without one when it could not open the destination (a
// refused port): that end is read as a reset, not as the destination's clean
// end, so a relay ends the client's connection with a reset too and programs
// report a failed connection rather than an empty answer.
#include <cstring>

#include <asio/ssl.hpp>

#include "engine/outbounds/outbound.h"
#include "engine/outbounds/vless_wire.h"
#include "engine/transport/socket_connect.h"
#include "engine/transport/h2_stream.h"
#include "engine/transport/tls_stream.h"
#include "engine/transport/ws_stream.h"

namespace orv::engine {
namespace {

using vless::kVersion;

class VlessStream : public Stream {
 public:
  VlessStream(StreamPtr inner, std::string header) : inner_(std::move(inner)), header_(std::move(header)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (!header_.empty()) {
      if (auto ec = co_await flushHeaderAlone()) co_return IoResult{ec, 0};
    }
    for (;;) {
      IoResult r = co_await inner_->ReadSome(buf);
      if (responseLeft_ == 0) co_return r;
      if (r.n == 0) co_return IoResult{unanswered(r.ec), 0};
      // Response header: version, addons length, addons.
      auto* p = static_cast<std::uint8_t*>(buf.data());
      std::size_t used = 0;
      while (used < r.n && responseLeft_ > 0) {
        if (responseStage_ == 0) {
          if (p[used] != kVersion) co_return IoResult{asio::error::make_error_code(asio::error::invalid_argument), 0};
          responseStage_ = 1;
          --responseLeft_;
        } else if (responseStage_ == 1) {
          responseLeft_ = p[used];
          responseStage_ = 2;
        } else {
          --responseLeft_;
        }
        ++used;
      }
      if (used < r.n) {
        std::memmove(p, p + used, r.n - used);
        co_return IoResult{r.ec, r.n - used};
      }
      if (r.ec) co_return IoResult{responseLeft_ > 0 ? unanswered(r.ec) : r.ec, 0};
    }
  }

  asio::awaitable<std::error_code> WaitReadable() override {
    // The node answers only once the request header has left.
    if (!header_.empty()) {
      if (auto ec = co_await flushHeaderAlone()) co_return ec;
    }
    co_return co_await inner_->WaitReadable();
  }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    if (!header_.empty()) co_return co_await flushHeader(buf);
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<void> ShutdownWrite() override {
    if (!header_.empty()) co_await flushHeader({});
    co_await inner_->ShutdownWrite();
  }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  // After the headers, the stream is the transport's bytes unchanged.
  NativeSocket* ReadPassthrough() override {
    return headerSent_ && responseLeft_ == 0 ? inner_->ReadPassthrough() : nullptr;
  }
  NativeSocket* WritePassthrough() override { return headerSent_ ? inner_->WritePassthrough() : nullptr; }
  void PassedRead(std::size_t n) override { inner_->PassedRead(n); }
  void PassedWritten(std::size_t n) override { inner_->PassedWritten(n); }

 private:
  // How the transport's end reads before the response header is complete: the
  // server's end is no answer, so no clean end either (see the top).
  static std::error_code unanswered(std::error_code ec) {
    return ec == asio::error::eof ? asio::error::make_error_code(asio::error::connection_reset) : ec;
  }

  // Before the first read of the node: the header must leave, but a relay
  // waits on both sides at once, and the client's first bytes may already be
  // at hand. A timer that is due at once completes only after the reactor's
  // next poll, and that poll hands the client's readiness over first; one
  // more turn lets the client's read that follows complete. Its bytes then
  // reach Write and leave with the header in one piece. With nothing at hand
  // the header goes alone after that poll and turn (no waiting).
  asio::awaitable<std::error_code> flushHeaderAlone() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer poll(ex);
    poll.expires_at(asio::steady_timer::time_point::min());
    co_await poll.async_wait(kNoThrow);
    if (!header_.empty()) co_await asio::post(ex, asio::use_awaitable);
    if (header_.empty()) co_return std::error_code{};
    co_return co_await flushHeader({});
  }

  // Sends the request header together with `first`, so both leave in one write.
  asio::awaitable<std::error_code> flushHeader(asio::const_buffer first) {
    std::string out = std::move(header_);
    header_.clear();
    out.append(static_cast<const char*>(first.data()), first.size());
    std::error_code ec = co_await inner_->Write(asio::buffer(out));
    headerSent_ = true;
    co_return ec;
  }

  StreamPtr inner_;
  std::string header_;             // not sent yet
  bool headerSent_ = false;        // and its write completed
  int responseStage_ = 0;          // 0: version, 1: addons length, 2: addons
  std::size_t responseLeft_ = 2;   // header bytes still expected (grows with addons)
};

// The transport's own request: the WebSocket Host (the server's address and
// port, as browsers write it) and the HTTP/2 authority (one of the node's
// names, picked per connection).
std::string authority(const std::string& address, std::uint16_t port, bool tls) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return port == (tls ? 443 : 80) ? host : host + ":" + std::to_string(port);
}

class Vless : public Outbound {
 public:
  Vless(VlessSettings s, OutboundEnv env, std::unique_ptr<asio::ssl::context> tls, std::string alpn)
      : s_(std::move(s)), env_(env), tls_(std::move(tls)), alpn_(std::move(alpn)) {}

  asio::awaitable<Result<StreamPtr>> Dial(const Destination& dest) override {
    auto transport = co_await connect();
    if (!transport) co_return transport.error();
    if (dest.network == kNetUdp) {
      co_return vless::MakePacketStream(std::move(*transport), vless::RequestHeader(s_.id, vless::kCommandUdp, dest));
    }
    co_return StreamPtr(
        std::make_unique<VlessStream>(std::move(*transport), vless::RequestHeader(s_.id, vless::kCommandTcp, dest)));
  }

 private:
  // The stream VLESS bytes travel on: TCP, TLS, then WebSocket or HTTP/2.
  asio::awaitable<Result<StreamPtr>> connect() {
    auto link = co_await tcpOrTls();
    if (!link) co_return link.error();
    StreamPtr stream = std::move(*link);
    if (s_.transport == Transport::Ws) {
      WsRequest request{s_.ws.host.empty() ? authority(s_.address, s_.port, tls_ != nullptr) : s_.ws.host, s_.ws.path,
                        s_.ws.headers};
      co_return co_await WsConnect(std::move(stream), request);
    }
    if (s_.transport == Transport::Http) {
      const auto& hosts = s_.http.hosts;
      h2::Request request{"PUT", tls_ ? "https" : "http",
                          hosts.empty() ? "www.example.com" : hosts[nextHost_++ % hosts.size()], s_.http.path,
                          s_.http.headers};
      co_return co_await H2Connect(std::move(stream), std::move(request));
    }
    co_return stream;
  }

  // TCP, then TLS when the node asks for it. A certificate whose root the system
  // had to supply first gets one more connection (platform/root_refresh.h),
  // where the node trusts the system's roots.
  asio::awaitable<Result<StreamPtr>> tcpOrTls() {
    for (bool retried = false;; retried = true) {
      auto socket = co_await ConnectTcp(*env_.resolver, s_.address, s_.port, Families{});
      if (!socket) co_return socket.error();
      if (!tls_) co_return StreamPtr(std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(*socket)));
      std::string name = s_.tls->serverName.empty() ? s_.address : s_.tls->serverName;
      TlsCertificateFailure failed;
      auto t = co_await TlsConnect(*tls_, std::move(*socket), name, alpn_, !s_.tls->allowInsecure, &failed, sessions_);
      if (t || retried || s_.tls->disableSystemRoot || !RefreshSystemRootsAfter(*tls_, failed)) co_return t;
    }
  }

  VlessSettings s_;
  OutboundEnv env_;
  std::unique_ptr<asio::ssl::context> tls_;  // null for security "none"
  std::string alpn_;                         // wire form
  // The node's last TLS session, resumed by its next connection.
  std::shared_ptr<TlsSessionSlot> sessions_ = std::make_shared<TlsSessionSlot>();
  std::size_t nextHost_ = 0;                 // the HTTP/2 authority used next, in turn
};

// The protocols the transport itself needs offered; the document's list for
// plain TCP.
std::vector<std::string> alpnFor(const VlessSettings& s) {
  if (s.transport == Transport::Ws) return {"http/1.1"};
  if (s.transport == Transport::Http) return {"h2"};
  return s.tls->alpn;
}

// What the document asks for that we do otherwise, said once per start.
void logSettings(const VlessSettings& s, EngineLog* log) {
  if (!log) return;
  if (s.unusedServers > 0) {
    log->Warning("vless: the first of " + std::to_string(s.unusedServers + 1) + " servers is used (" + s.address + ")");
  }
  if (!s.tls) return;
  if (s.tls->allowInsecure) {
    log->Warning("vless: allowInsecure: the server's certificate is not verified");
  }
  if (!s.tls->fingerprint.empty()) {
    log->Warning("vless: fingerprint \"" + s.tls->fingerprint + "\" is not imitated; the engine's own TLS ClientHello is sent");
  }
}

}  // namespace

Result<std::unique_ptr<Outbound>> MakeVless(const VlessSettings& s, OutboundEnv env) {
  std::unique_ptr<asio::ssl::context> tls;
  std::string alpn;
  if (s.tls) {
    auto ctx = s.tls->caCertificates.empty() && !s.tls->disableSystemRoot
                   ? MakeTlsClientContext()
                   : MakePinnedTlsClientContext(!s.tls->disableSystemRoot, s.tls->caCertificates);
    if (!ctx) return ctx.error();
    tls = std::move(*ctx);
    auto wire = AlpnWire(alpnFor(s));
    if (!wire) return wire.error();
    alpn = std::move(*wire);
  }
  logSettings(s, env.log);
  return std::unique_ptr<Outbound>(std::make_unique<Vless>(s, env, std::move(tls), std::move(alpn)));
}

}  // namespace orv::engine
