#include "bridge/http_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "engine/transport/socket_io.h"
#include "engine/transport/tls_roots.h"
#include "engine/transport/tls_socket_bio.h"

namespace orv::bridge {
namespace {

// The head of a response larger than this is not a probe answer.
constexpr std::size_t kMaxHead = 64 * 1024;
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isIpLiteral(const std::string& host) { return host.find(':') != std::string::npos || (!host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; })); }

std::string sslErrorText(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// A byte stream over the engine connection, plain or TLS, every call bounded
// by the context.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }

  Error Handshake(const Context& ctx) {
    return sslLoop(ctx, [this] { return SSL_connect(ssl_); }, "tls handshake").error();
  }

  Error WriteAll(const Context& ctx, std::string_view data) {
    while (!data.empty()) {
      Result<int> n = ssl_ ? sslLoop(ctx, [&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }, "tls write")
                           : plain(ctx, engine::SocketReady::Write, [&] { return engine::SendSome(fd_, data.data(), data.size()); });
      if (!n) return n.error();
      data.remove_prefix(static_cast<std::size_t>(*n));
    }
    return {};
  }

  // Bytes read; 0 at the end of the stream.
  Result<int> Read(const Context& ctx, char* buf, int size) {
    if (ssl_) {
      auto n = sslLoop(ctx, [&] { return SSL_read(ssl_, buf, size); }, "tls read");
      if (!n && SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return 0;
      return n;
    }
    return plain(ctx, engine::SocketReady::Read, [&] { return engine::ReceiveSome(fd_, buf, static_cast<std::size_t>(size)); });
  }

 private:
  template <class F>
  Result<int> plain(const Context& ctx, engine::SocketReady ready, F op) {
    for (;;) {
      Result<std::size_t> n = op();
      if (n) return static_cast<int>(*n);
      if (!n.error().Is(engine::ErrWouldBlock)) return n.error();
      if (Error err = engine::WaitSocket(ctx, fd_, ready)) return err;
    }
  }

  template <class F>
  Result<int> sslLoop(const Context& ctx, F op, const char* what) {
    for (;;) {
      ERR_clear_error();
      int n = op();
      if (n > 0) return n;
      int code = SSL_get_error(ssl_, n);
      engine::SocketReady ready = engine::SocketReady::Read;
      if (code == SSL_ERROR_WANT_READ) ready = engine::SocketReady::Read;
      else if (code == SSL_ERROR_WANT_WRITE) ready = engine::SocketReady::Write;
      else if (code == SSL_ERROR_ZERO_RETURN) return Error::New(std::string(what) + ": connection closed");
      else {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) return Error::New(std::string(what) + ": " + X509_verify_cert_error_string(verify));
        return Error::New(sslErrorText(what));
      }
      if (Error err = engine::WaitSocket(ctx, fd_, ready)) return err;
    }
  }

  int fd_;
  SSL* ssl_;
};

// The status code of "HTTP/1.x NNN reason".
Result<int> parseStatusLine(std::string_view line) {
  if (line.substr(0, 7) != "HTTP/1." || line.size() < 12 || line[8] != ' ') {
    return Error::New("malformed HTTP response");
  }
  int status = 0;
  auto digits = line.substr(9, 3);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || p != digits.data() + 3 || status < 100) return Error::New("malformed HTTP status code");
  if (line.size() > 12 && line[12] != ' ') return Error::New("malformed HTTP status code");
  return status;
}

}  // namespace

std::string ProbeUrl::Address() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string ProbeUrl::HostHeader() const {
  bool defaultPort = port == (tls ? 443 : 80);
  if (defaultPort) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return Address();
}

Result<ProbeUrl> ParseProbeUrl(std::string_view url) {
  ProbeUrl out;
  std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return Error::New("unsupported probe URL " + std::string(url));
  }
  out.tls = scheme == "https";
  std::string_view rest = url.substr(scheme.size() + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (authority.find('@') != std::string_view::npos) return Error::New("probe URL must not carry user info");
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("malformed host in probe URL");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("malformed host in probe URL");
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error::New("probe URL has no host");
  out.port = out.tls ? 443 : 80;
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Error::New("bad port in probe URL");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  out.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return out;
}

Result<std::unique_ptr<ProbeClient>> ProbeClient::Make(ProbeUrl url) {
  SSL_CTX* tls = nullptr;
  if (url.tls) {
    auto shared = engine::SharedTlsClientContext();
    if (!shared) return shared.error();
    tls = *shared;
    SSL_CTX_up_ref(tls);
  }
  return std::unique_ptr<ProbeClient>(new ProbeClient(std::move(url), tls));
}

ProbeClient::~ProbeClient() {
  if (tls_) SSL_CTX_free(tls_);
}

Result<int> ProbeClient::Get(const Context& ctx, const DialFunc& dial) {
  auto conn = dial(ctx, url_.Address());
  if (!conn) return conn.error();
  if (Error err = engine::SetSocketNonBlocking(conn->fd())) return err;
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    if (!ssl) return Error::New(sslErrorText("tls session"));
    // Our socket BIO, not SSL_set_fd's: the relay closes its end of the pair
    // on any failure, and a write there must fail rather than raise SIGPIPE
    // in the service, which does not ignore it.
    BIO* bio = engine::NewTlsSocketBio(conn->fd());
    if (!bio) {
      SSL_free(ssl);
      return Error::New(sslErrorText("tls socket"));
    }
    SSL_set_bio(ssl, bio, bio);
    if (isIpLiteral(url_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      SSL_set1_host(ssl, url_.host.c_str());
    }
  }
  Stream stream(conn->fd(), ssl);
  if (ssl) {
    if (Error err = stream.Handshake(ctx)) return err;
  }
  std::string request = "GET " + url_.target + " HTTP/1.1\r\nHost: " + url_.HostHeader() +
                        "\r\nUser-Agent: Orvanta\r\nConnection: close\r\n\r\n";
  if (Error err = stream.WriteAll(ctx, request)) return err;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return Error::New("HTTP response head too large");
    auto n = stream.Read(ctx, buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return Error::New("connection closed before the response head");
    head.append(buf, static_cast<std::size_t>(*n));
  }
  return parseStatusLine(std::string_view(head).substr(0, head.find("\r\n")));
}

}  // namespace orv::bridge
