// The process's TLS client settings: peer verification against the system's
// roots (platform/system_roots.h). Dev builds also trust ORVANTA_DEV_CA_FILE.
// The context is made once per CA file and shared; OpenSSL allows sessions
// from many threads on it.
#pragma once

#include <string>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orv::engine {

// Never freed; callers that keep it beyond a call take their own reference
// (SSL_CTX_up_ref).
Result<SSL_CTX*> SharedTlsClientContext();

// A fresh context trusting the system store (unless `systemRoots` is false)
// and `caFile` ("" = none); the caller owns it. What the shared one is made of.
Result<SSL_CTX*> NewTlsClientContext(const std::string& caFile, bool systemRoots = true);

}  // namespace orv::engine
