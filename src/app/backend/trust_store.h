// The roots every libcurl transfer of the app verifies against: the system's
// (platform/system_roots.h) plus an extra CA file when one is given. Loaded once
// and handed to each TLS context libcurl makes; libcurl would otherwise parse the
// system bundle again for every new connection (about 0.2 s here), and on Windows
// it would not know the system's roots at all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/root_refresh.h"

typedef void CURL;
typedef struct x509_store_st X509_STORE;

namespace orv::app {

// One transfer's view of the server's certificates, filled when their
// verification failed: what decides whether to try once more.
struct TlsFailure {
  X509_STORE* store = nullptr;     // the store it verifies against (UseFor sets it)
  long verify = 0;                 // X509_V_OK until a failure
  std::vector<std::string> chain;  // as the server sent it (DER, its own first)
};

class TrustStore {
 public:
  // Failures to read the roots are logged; the store then trusts what it could read.
  static std::shared_ptr<TrustStore> Load(const std::string& extra_ca_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the transfer verify against this store only, noting a failed
  // verification in `failure`; the store and `failure` must outlive it.
  void UseFor(CURL* curl, TlsFailure* failure) const;

  // After a transfer that failed on the server's certificate: true when the
  // system supplied a missing root (platform/root_refresh.h), now trusted here,
  // and the transfer should run once more. Once per transfer, not in a loop.
  // `fetch` is the system's (platform::FetchRootsFor) unless a test gives one.
  bool RefreshAfter(const TlsFailure& failure, const platform::RootFetch& fetch = {}) const;

 private:
  TrustStore();
  void addFile(const std::string& path);

  X509_STORE* store_;
};

}  // namespace orv::app
