// OpenSSL knows nothing of the system's certificate stores; the roots are copied
// from the ROOT store once per TLS context. A missing root is fetched by the
// chain engine: CertGetCertificateChain on the peer's certificate retrieves it
// through Automatic Root Certificates Update when the machine allows it
// (Microsoft: "Configure Trusted Roots and Disallowed Certificates").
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

std::vector<std::string> FetchRootsFor(const std::vector<std::string>& chain) {
  std::vector<std::string> roots;
  if (chain.empty()) return roots;
  auto bytes = [](const std::string& der) { return reinterpret_cast<const BYTE*>(der.data()); };
  PCCERT_CONTEXT leaf = ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes(chain[0]),
                                                       static_cast<DWORD>(chain[0].size()));
  if (leaf == nullptr) return roots;
  // The intermediates the peer sent: the engine looks there besides the system's stores.
  HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (std::size_t i = 1; sent != nullptr && i < chain.size(); ++i) {
    ::CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, bytes(chain[i]), static_cast<DWORD>(chain[i].size()),
                                       CERT_STORE_ADD_ALWAYS, nullptr);
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // The current user's engine (HCCE_CURRENT_USER; LocalSystem's for the service).
  if (::CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built)) {
    // Only a chain ending at a root the system trusts gives its root; OpenSSL
    // still verifies everything else itself on the next try.
    constexpr DWORD kNotTrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                  CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                  CERT_TRUST_IS_EXPLICIT_DISTRUST;
    if (built->cChain > 0 && (built->TrustStatus.dwErrorStatus & kNotTrusted) == 0) {
      const CERT_SIMPLE_CHAIN* simple = built->rgpChain[0];
      const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
      roots.emplace_back(reinterpret_cast<const char*>(top->pbCertEncoded), top->cbCertEncoded);
    }
    ::CertFreeCertificateChain(built);
  }
  if (sent != nullptr) ::CertCloseStore(sent, 0);
  ::CertFreeCertificateContext(leaf);
  return roots;
}

}  // namespace orv::platform
