// TLS session resumption with one node: the last session (TLS 1.3 ticket) a
// node gave us, offered on the next connection to it so that connection skips
// the certificate exchange and its verification. One slot per node (its
// address, name and trust settings are fixed), shared by the node's
// connections on any thread.
#pragma once

#include <memory>
#include <mutex>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace orv::engine {

class TlsSessionSlot {
 public:
  TlsSessionSlot() = default;
  TlsSessionSlot(const TlsSessionSlot&) = delete;
  TlsSessionSlot& operator=(const TlsSessionSlot&) = delete;
  ~TlsSessionSlot();

  // Before the handshake: offers the kept session, if any, and has the
  // sessions this connection receives kept here. `ssl` must not outlive the slot.
  void Attach(SSL* ssl);

 private:
  friend int KeepTlsSession(SSL* ssl, SSL_SESSION* session);
  void keep(SSL_SESSION* session);  // takes the reference

  std::mutex mu_;
  SSL_SESSION* session_ = nullptr;  // the newest one received; guarded by mu_
};

// Makes `ctx` hand the sessions its connections receive to their slots
// (client cache mode, no internal store). Called once per context.
void EnableTlsSessionSlots(SSL_CTX* ctx);

}  // namespace orv::engine
