// Certificates for TLS tests, made in memory: a root and the leaves it signs,
// for 127.0.0.1. Shared by the Linux and the Windows tests (app and engine).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>
#include <utility>

namespace orv::testing {

// The certificate's DER bytes.
inline std::string der(X509* x) {
  unsigned char* p = nullptr;
  int len = i2d_X509(x, &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(len));
  OPENSSL_free(p);
  return out;
}

// A certificate named `cn`, signed by `issuer` (itself when null).
struct Cert {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  Cert(const char* cn, const Cert* issuer, bool ca) {
    static std::atomic<long> serial{1};
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer->x : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    for (auto [nid, value] : {std::pair{NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
                              std::pair{NID_subject_alt_name, ca ? "DNS:unused.invalid" : "IP:127.0.0.1"}}) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, issuer ? issuer->key : key, EVP_sha256());
  }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  ~Cert() {
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

// A server context presenting `leaf` alone (so a client needs its root); the
// caller frees it with SSL_CTX_free.
inline SSL_CTX* ServerContext(const Cert& leaf) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf.x);
  SSL_CTX_use_PrivateKey(ctx, leaf.key);
  return ctx;
}

}  // namespace orv::testing
