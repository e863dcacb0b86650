#include "engine/transport/tls_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/dev_env.h"
#include "engine/netstack/netaddr.h"
#include "engine/transport/tls_roots.h"
#include "engine/transport/tls_socket_bio.h"
#include "platform/root_refresh.h"

namespace orv::engine {
namespace {

using Tcp = asio::ip::tcp;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// OpenSSL works on the socket's descriptor itself (non-blocking,
// tls_socket_bio.h) rather than through Asio's memory BIO pair: each record then goes between the kernel and
// OpenSSL's own buffer with no further copies. A call that cannot go on says
// which way the socket must become ready, and the coroutine waits for that.
// Reads and writes interleave on the instance's one thread, which OpenSSL
// allows.
class TlsSession {
 public:
  TlsSession(Tcp::socket socket, SslPtr ssl, std::shared_ptr<TlsSessionSlot> slot)
      : slot_(std::move(slot)), socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  // Runs `op` (returns 1 and sets `done` bytes, or <= 0) until it succeeds or
  // fails. Failure: eof for the peer's end, else the error.
  template <class Op>
  asio::awaitable<IoResult> Run(Op op) {
    for (;;) {
      IoResult r = TryOnce(op);
      if (r.ec != asio::error::would_block) co_return r;
      auto [ec] = co_await socket_.async_wait(wantsWrite_ ? Tcp::socket::wait_write : Tcp::socket::wait_read, kNoThrow);
      if (ec) co_return IoResult{ec, 0};
    }
  }

  // Runs `op` once: would_block when the socket must become ready first.
  template <class Op>
  IoResult TryOnce(Op op) {
    // OpenSSL holds the descriptor's number: once the socket is closed that
    // number may already belong to another connection.
    if (!socket_.is_open()) return IoResult{asio::error::bad_descriptor, 0};
    ERR_clear_error();
    errno = 0;
    std::size_t done = 0;
    int r = op(ssl_.get(), &done);
    if (r == 1) return IoResult{{}, done};
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      wantsWrite_ = err == SSL_ERROR_WANT_WRITE;
      return IoResult{asio::error::would_block, 0};
    }
    return IoResult{failure(err), 0};
  }

  SSL* ssl() { return ssl_.get(); }
  Tcp::socket& socket() { return socket_; }

 private:
  std::error_code failure(int err) {
    if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (err == SSL_ERROR_SYSCALL) {
      int sys = errno;
      ERR_clear_error();
      // The peer ended the TCP stream (with or without close_notify).
      return sys ? std::error_code(sys, std::system_category()) : std::error_code(asio::error::eof);
    }
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    // A peer that ends the TCP stream without close_notify still ends it.
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::error::eof;
    return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }

  std::shared_ptr<TlsSessionSlot> slot_;  // where ssl_'s sessions go; outlives ssl_
  Tcp::socket socket_;
  SslPtr ssl_;
  bool wantsWrite_ = false;  // which way the last call that could not go on waits
};

class TlsStream : public Stream {
 public:
  explicit TlsStream(std::unique_ptr<TlsSession> s) : s_(std::move(s)) {}
  bool Reused() { return SSL_session_reused(s_->ssl()) == 1; }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (deferred_) co_return std::exchange(deferred_, {}).value();
    auto* p = static_cast<char*>(buf.data());
    IoResult r = co_await s_->Run([&](SSL* ssl, std::size_t* n) { return SSL_read_ex(ssl, p, buf.size(), n); });
    if (r.ec) co_return r;
    // A read returns one record, and servers send records of a few KiB:
    // taking every record already at hand lets the relay write one large
    // piece instead of one per record. What ends the stream comes with the
    // next call, after the bytes before it.
    while (r.n < buf.size()) {
      IoResult more = s_->TryOnce([&](SSL* ssl, std::size_t* n) { return SSL_read_ex(ssl, p + r.n, buf.size() - r.n, n); });
      if (more.ec == asio::error::would_block) break;
      if (more.ec) {
        deferred_ = more;
        break;
      }
      r.n += more.n;
    }
    co_return r;
  }
  asio::awaitable<std::error_code> WaitReadable() override {
    // Records OpenSSL already holds (read ahead) need no more from the socket.
    if (deferred_ || SSL_has_pending(s_->ssl())) co_return std::error_code{};
    auto [ec] = co_await s_->socket().async_wait(Tcp::socket::wait_read, kNoThrow);
    co_return ec;
  }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    for (std::size_t left = buf.size(); left > 0;) {
      IoResult r = co_await s_->Run([&](SSL* ssl, std::size_t* n) { return SSL_write_ex(ssl, p, left, n); });
      if (r.ec) co_return r.ec;
      p += r.n;
      left -= r.n;
    }
    co_return std::error_code{};
  }
  asio::awaitable<void> ShutdownWrite() override {
    std::error_code ignored;
    s_->socket().shutdown(Tcp::socket::shutdown_send, ignored);
    co_return;
  }
  void Close() override {
    std::error_code ignored;
    s_->socket().close(ignored);
  }

 private:
  std::unique_ptr<TlsSession> s_;
  std::optional<IoResult> deferred_;  // how the stream ended, behind bytes already returned
};

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> MakeTlsClientContext() {
  auto shared = SharedTlsClientContext();
  if (!shared) return shared.error();
  SSL_CTX_up_ref(*shared);  // the Asio wrapper frees its own reference
  return std::make_unique<asio::ssl::context>(*shared);
}

Result<std::unique_ptr<asio::ssl::context>> MakePinnedTlsClientContext(bool systemRoots,
                                                                      const std::vector<std::string>& pems) {
  auto ctx = NewTlsClientContext(systemRoots ? DevOverride("ORVANTA_DEV_CA_FILE").value_or("") : "", systemRoots);
  if (!ctx) return ctx.error();
  auto owned = std::make_unique<asio::ssl::context>(*ctx);  // takes the reference NewTlsClientContext gave
  X509_STORE* store = SSL_CTX_get_cert_store(*ctx);
  for (const auto& pem : pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int added = 0;
    while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      added += X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) return Error::New("tls: a pinned certificate could not be read");
  }
  return owned;
}

bool TlsSessionReused(Stream& stream) {
  auto* tls = dynamic_cast<TlsStream*>(&stream);
  return tls && tls->Reused();
}

bool RefreshSystemRootsAfter(asio::ssl::context& ctx, const TlsCertificateFailure& failed) {
  return platform::RefreshRootsAfterFailure(SSL_CTX_get_cert_store(ctx.native_handle()), failed.verify, failed.chain);
}

Result<std::string> AlpnWire(const std::vector<std::string>& alpn) {
  std::string wire;
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return Error::New("tls: bad ALPN protocol name");
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

asio::awaitable<Result<StreamPtr>> TlsConnect(asio::ssl::context& ctx, asio::ip::tcp::socket socket,
                                              const std::string& serverName, const std::string& alpnWire,
                                              bool verify, TlsCertificateFailure* failed,
                                              std::shared_ptr<TlsSessionSlot> resume) {
  SslPtr owned(SSL_new(ctx.native_handle()));
  std::error_code nbError;
  socket.native_non_blocking(true, nbError);
  BIO* bio = owned && !nbError ? NewTlsSocketBio(SocketHandleOf(socket)) : nullptr;
  if (!bio) {
    ERR_clear_error();
    co_return Error::New("tls with " + serverName + ": cannot set up the session");
  }
  SSL_set_bio(owned.get(), bio, bio);
  SSL* ssl = owned.get();
  // Partial writes let Write resume where the socket filled up; the buffer
  // may move between attempts as the relay's chunks do.
  // Idle sessions give their record buffers back.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket holds in one call, not each record's header and
  // body separately.
  SSL_set_read_ahead(ssl, 1);
  if (!alpnWire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire.data()),
                        static_cast<unsigned>(alpnWire.size()));
  }
  if (!verify) SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  if (IpAddress::Parse(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  SSL_set_connect_state(ssl);
  if (resume) resume->Attach(ssl);
  auto session = std::make_unique<TlsSession>(std::move(socket), std::move(owned), std::move(resume));
  IoResult shook = co_await session->Run([](SSL* s, std::size_t*) { return SSL_do_handshake(s); });
  if (shook.ec) {
    long verify = SSL_get_verify_result(ssl);
    if (failed && verify != X509_V_OK) *failed = {verify, platform::PeerChain(ssl)};
    std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : shook.ec.message();
    co_return Error::New("tls handshake with " + serverName + ": " + why);
  }
  co_return StreamPtr(std::make_unique<TlsStream>(std::move(session)));
}

}  // namespace orv::engine
