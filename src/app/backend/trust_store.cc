#include "app/backend/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/logger.h"
#include "base/utf8_path.h"
#include "platform/system_roots.h"

namespace orv::app {
namespace {

CURLcode useInContext(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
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

void TrustStore::UseFor(CURL* curl) const {
  // Verification stays on; only where the trusted certificates come from changes.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &useInContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store_);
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
