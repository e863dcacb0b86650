// The roots every libcurl transfer of the app verifies against: the system's
// (platform/system_roots.h) plus an extra CA file when one is given. Loaded once
// and handed to each TLS context libcurl makes; libcurl would otherwise parse the
// system bundle again for every new connection (about 0.2 s here), and on Windows
// it would not know the system's roots at all.
#pragma once

#include <memory>
#include <string>

typedef void CURL;
typedef struct x509_store_st X509_STORE;

namespace orv::app {

class TrustStore {
 public:
  // Failures to read the roots are logged; the store then trusts what it could read.
  static std::shared_ptr<TrustStore> Load(const std::string& extra_ca_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the transfer verify against this store only; the store must outlive it.
  void UseFor(CURL* curl) const;

 private:
  TrustStore();
  void addFile(const std::string& path);

  X509_STORE* store_;
};

}  // namespace orv::app
