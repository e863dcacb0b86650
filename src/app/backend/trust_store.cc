#include "app/backend/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/logger.h"
#include "base/utf8_path.h"
#include "platform/root_refresh.h"
#include "platform/system_roots.h"

namespace orv::app {
namespace {

// Where each TLS context libcurl makes finds its transfer's TlsFailure.
int failureIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Leaves OpenSSL's verdict as it is; keeps the first failure's error and the
// certificates the server sent, which libcurl does not hand out after a failure.
int noteFailure(int ok, X509_STORE_CTX* x) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* failure = ssl ? static_cast<TlsFailure*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), failureIndex())) : nullptr;
  if (failure == nullptr || failure->verify != X509_V_OK) return ok;
  failure->verify = X509_STORE_CTX_get_error(x);
  failure->chain = platform::PeerChain(ssl);
  if (failure->chain.empty()) {
    // Before the session holds them: the certificate under verification and
    // what came with it.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x);
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(sent, i), &der);
      if (len > 0) failure->chain.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
      OPENSSL_free(der);
    }
  }
  return ok;
}

CURLcode useInContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* failure = static_cast<TlsFailure*>(user);
  SSL_CTX_set1_cert_store(ctx, failure->store);
  SSL_CTX_set_ex_data(ctx, failureIndex(), failure);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &noteFailure);
  return CURLE_OK;
}

}  // namespace

TrustStore::TrustStore() : store_(X509_STORE_new()) {}
TrustStore::~TrustStore() { X509_STORE_free(store_); }

std::shared_ptr<TrustStore> TrustStore::Load(const std::string& extra_ca_file) {
  std::shared_ptr<TrustStore> trust(new TrustStore());
  if (Error e = platform::LoadSystemRoots(trust->store_)) log::Print(e.message());
  if (!extra_ca_file.empty()) trust->addFile(extra_ca_file);
  ERR_clear_error();
  return trust;
}

void TrustStore::UseFor(CURL* curl, TlsFailure* failure) const {
  // Verification stays on; only where the trusted certificates come from changes.
  *failure = TlsFailure{};
  failure->store = store_;
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &useInContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, failure);
}

bool TrustStore::RefreshAfter(const TlsFailure& failure, const platform::RootFetch& fetch) const {
  return fetch ? platform::RefreshRootsAfterFailure(store_, failure.verify, failure.chain, fetch)
               : platform::RefreshRootsAfterFailure(store_, failure.verify, failure.chain);
}

void TrustStore::addFile(const std::string& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) {
    log::Print("cannot read CA file " + path);
    return;
  }
  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  int added = 0;
  while (X509* c = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr) {
    added += X509_STORE_add_cert(store_, c) == 1;
    X509_free(c);
  }
  BIO_free(in);
  if (added == 0) log::Print("no certificates in CA file " + path);
}

}  // namespace orv::app
