#include "engine/transport/tls_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>

#include "base/dev_env.h"
#include "engine/transport/tls_session_cache.h"
#include "platform/system_roots.h"

namespace orv::engine {
namespace {

std::mutex cacheMu;
// By dev CA file ("" = none); guarded by cacheMu. Never destroyed, so the
// contexts stay valid for threads still running at exit.
auto* const cache = new std::map<std::string, SSL_CTX*>();

std::string sslError() {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Result<SSL_CTX*> NewTlsClientContext(const std::string& caFile, bool systemRoots) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New("tls: " + sslError());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // AES-128-GCM first, as browsers offer it: servers pick by our order, and
  // it is the cheaper of the two AES suites on both ends.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // X25519 first: the one key share sent is the one servers pick, so no
  // HelloRetryRequest round trip, whatever the system's openssl.cnf says.
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  EnableTlsSessionSlots(ctx);
  if (Error e = systemRoots ? platform::LoadSystemRoots(SSL_CTX_get_cert_store(ctx)) : Error()) {
    SSL_CTX_free(ctx);
    return Error::New("tls: " + e.message());
  }
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return Error::New("tls: load CA file " + caFile + ": " + sslError());
  }
  return ctx;
}

Result<SSL_CTX*> SharedTlsClientContext() {
  std::string caFile = DevOverride("ORVANTA_DEV_CA_FILE").value_or("");
  std::lock_guard lock(cacheMu);
  if (auto it = cache->find(caFile); it != cache->end()) return it->second;
  auto ctx = NewTlsClientContext(caFile);
  if (ctx) (*cache)[caFile] = *ctx;
  return ctx;
}

}  // namespace orv::engine
