#include "engine/transport/tls_session_cache.h"

#include <openssl/ssl.h>

namespace orv::engine {
namespace {

// The SSL's ex_data slot holding its TlsSessionSlot (not owned).
int slotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// OpenSSL's new-session callback. The slot keeps a copy: the session itself
// stays the connection's, and OpenSSL marks it unusable when the connection
// ends without close_notify (as relayed connections do).
int KeepTlsSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<TlsSessionSlot*>(SSL_get_ex_data(ssl, slotIndex()));
  if (!slot || !SSL_SESSION_is_resumable(session)) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) slot->keep(copy);
  return 0;
}

TlsSessionSlot::~TlsSessionSlot() { SSL_SESSION_free(session_); }

void TlsSessionSlot::Attach(SSL* ssl) {
  SSL_set_ex_data(ssl, slotIndex(), this);
  std::lock_guard lock(mu_);
  // A TLS 1.3 server may accept a ticket more than once (we send no early
  // data), so concurrent connections share the newest; each one's own ticket
  // then replaces it.
  if (session_) SSL_set_session(ssl, session_);
}

void TlsSessionSlot::keep(SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  SSL_SESSION_free(session_);
  session_ = session;
}

void EnableTlsSessionSlots(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepTlsSession);
}

}  // namespace orv::engine
