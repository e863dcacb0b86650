// What an app in the test's namespace sends into the adapter, and what the
// servers behind it answer: a TLS ClientHello and a QUIC Initial naming a
// host, one exchange over TCP, one datagram over UDP.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "sniff_craft.h"
#include "tun_datapath_env.h"

namespace orv::engine::tunenv {

// Reads what the client sent first, then answers `reply`.
inline std::function<void(int)> Answer(std::string reply) {
  return [reply](int fd) {
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  };
}

// The first flight of a TLS client asking for `name`, made by OpenSSL.
inline std::string ClientHello(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, name);
  SSL_connect(ssl);  // wants to read the answer: the hello is in `out`
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A QUIC client's first Initial asking for `name`: OpenSSL's ClientHello in
// one CRYPTO frame, sealed with the Initial keys of a fixed connection ID.
inline std::string QuicInitial(const char* name) {
  std::string records = ClientHello(name);
  auto hello = std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()).subspan(5);
  sniff::craft::Initial initial;
  initial.frames = sniff::craft::CryptoFrame(0, hello);
  auto packet = sniff::craft::Seal(initial);
  return std::string(packet.begin(), packet.end());
}

// Sends one datagram to `ip`:`port` and returns the answer ("" when none came).
inline std::string Datagram(const char* ip, std::uint16_t port, const std::string& payload) {
  int s = ConnectTo(ip, port, SOCK_DGRAM);
  if (s < 0) return "";
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(s, payload.data(), payload.size(), 0);
  std::string back(payload.size() + 1, '\0');
  ssize_t n = ::recv(s, back.data(), back.size(), 0);
  ::close(s);
  return n > 0 ? back.substr(0, static_cast<std::size_t>(n)) : "";
}

// Connects to `ip`:`port` in the namespace, sends `first` (if any) and
// returns what comes back before the server closes.
inline std::string Exchange(const char* ip, std::uint16_t port, const std::string& first) {
  int s = ConnectTo(ip, port);
  if (s < 0) return std::string("connect: ") + std::strerror(-s);
  if (!first.empty()) ::send(s, first.data(), first.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return got;
}

}  // namespace orv::engine::tunenv
