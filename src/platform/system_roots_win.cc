// OpenSSL knows nothing of the system's certificate stores; the roots are copied
// from the ROOT store once per TLS context.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/system_roots.h"

namespace orv::platform {

Error LoadSystemRoots(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return WindowsError(::GetLastError(), "system certificates: CertOpenSystemStoreW");
  int added = 0;
  for (PCCERT_CONTEXT cert = nullptr; (cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr;) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    // A certificate OpenSSL cannot read is left out rather than failing the rest.
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      added += X509_STORE_add_cert(store, x) == 1;
      X509_free(x);
    }
  }
  ::CertCloseStore(roots, 0);
  ERR_clear_error();  // duplicates and unreadable entries leave errors behind
  if (added == 0) return Error::New("system certificates: the ROOT store holds none OpenSSL can use");
  return {};
}

}  // namespace orv::platform
