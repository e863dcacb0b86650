// The process's TLS client settings: peer verification against the system
// store, OpenSSL's certificate folder (SSL_CERT_DIR overrides it), whose roots
// are read one by one as handshakes need them; dev builds also trust
// ORVANTA_DEV_CA_FILE. The context is made once per CA file and shared;
// OpenSSL allows sessions from many threads on it.
#pragma once

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orv::engine {

// Never freed; callers that keep it beyond a call take their own reference
// (SSL_CTX_up_ref).
Result<SSL_CTX*> SharedTlsClientContext();

}  // namespace orv::engine
