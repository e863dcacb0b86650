#include "engine/tls_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/cert_folder.h"
#include "base/dev_env.h"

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

Result<SSL_CTX*> NewTlsClientContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New("tls: " + sslError());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // AES-128-GCM first, as browsers offer it: servers pick by our order, and
  // it is the cheaper of the two AES suites on both ends.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Roots are looked up by subject hash in the system folder as handshakes
  // need them, so only the roots in use are ever loaded. That needs the hash
  // links and no bundle named by SSL_CERT_FILE; otherwise OpenSSL's defaults
  // load the bundle (and still search the folder).
  const char* certFile = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  int loaded = UseHashedRootFolder(certFile, dir) ? SSL_CTX_load_verify_dir(ctx, dir)
                                                  : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) {
    SSL_CTX_free(ctx);
    return Error::New("tls: system certificates: " + sslError());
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
