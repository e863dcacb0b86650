#include "engine/tls_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/tls_roots.h"
#include "engine/netaddr.h"

namespace orv::engine {
namespace {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

class TlsStream : public Stream {
 public:
  explicit TlsStream(std::unique_ptr<TlsSocket> s) : s_(std::move(s)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_->async_read_some(buf, kNoThrow);
    // A peer that ends the TCP stream without close_notify still ends it.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(*s_, buf, kNoThrow);
    co_return ec;
  }
  asio::awaitable<void> ShutdownWrite() override {
    std::error_code ignored;
    s_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }
  void Close() override {
    std::error_code ignored;
    s_->lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<TlsSocket> s_;
};

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> MakeTlsClientContext() {
  auto shared = SharedTlsClientContext();
  if (!shared) return shared.error();
  SSL_CTX_up_ref(*shared);  // the Asio wrapper frees its own reference
  return std::make_unique<asio::ssl::context>(*shared);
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
                                              const std::string& serverName, const std::string& alpnWire) {
  auto s = std::make_unique<TlsSocket>(std::move(socket), ctx);
  SSL* ssl = s->native_handle();
  if (!alpnWire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire.data()),
                        static_cast<unsigned>(alpnWire.size()));
  }
  if (IpAddress::Parse(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
    co_return Error::New("tls handshake with " + serverName + ": " + why);
  }
  co_return StreamPtr(std::make_unique<TlsStream>(std::move(s)));
}

}  // namespace orv::engine
