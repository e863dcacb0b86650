// The process's TLS client settings: peer verification against the system
// store (dev builds also trust ORVANTA_DEV_CA_FILE). Loading the store costs
// far more than a whole probe instance, so it happens once per CA file and
// the context is shared; OpenSSL allows sessions from many threads on it.
#pragma once

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orv::engine {

// Never freed; callers that keep it beyond a call take their own reference
// (SSL_CTX_up_ref).
Result<SSL_CTX*> SharedTlsClientContext();

}  // namespace orv::engine
