// The system's trusted root certificates, put into an OpenSSL store for every TLS
// client of the program (the engine's and libcurl's).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

typedef struct x509_store_st X509_STORE;

namespace orv::platform {

// Makes `store` trust the system's roots. POSIX: OpenSSL's certificate folder
// (SSL_CERT_DIR overrides it), read root by root as handshakes need them when it
// holds hash links; otherwise, or when SSL_CERT_FILE names a bundle, the bundle.
// Windows: every certificate of the user's ROOT system store (the machine's roots
// included), copied now.
Error LoadSystemRoots(X509_STORE* store);

// Asks the system to build the chain of `chain`'s first certificate (DER, the
// rest as the peer sent them) and returns the root it trusts for it (DER), or
// nothing. Windows: CertGetCertificateChain, which fetches a root missing from
// the ROOT store through Windows Update; it may take seconds. POSIX: nothing
// (the distribution's roots are all there is).
std::vector<std::string> FetchRootsFor(const std::vector<std::string>& chain);

}  // namespace orv::platform
