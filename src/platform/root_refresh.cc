#include "platform/root_refresh.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "base/logger.h"
#include "platform/system_roots.h"

namespace orv::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex askedMu;
// Peer certificates (by SHA-256) asked about, and when; guarded by askedMu.
// Never destroyed: handshakes may still end on other threads at exit.
auto* const asked = new std::map<std::string, SteadyClock::time_point>();

// Whether `leaf` may be asked about now; notes the asking.
bool mayAsk(const std::string& leaf) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(leaf.data()), leaf.size(), digest);
  std::string key(reinterpret_cast<const char*>(digest), sizeof digest);
  auto now = SteadyClock::now();
  std::lock_guard lock(askedMu);
  for (auto it = asked->begin(); it != asked->end();) {  // a few entries at most
    it = now - it->second >= kAskAgainAfter ? asked->erase(it) : std::next(it);
  }
  return asked->emplace(key, now).second;
}

}  // namespace

bool IsMissingRoot(long verifyResult) {
  return verifyResult == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verifyResult == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || verifyResult == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

std::vector<std::string> PeerChain(SSL* ssl) {
  std::vector<std::string> chain;
  STACK_OF(X509)* certs = ssl ? SSL_get_peer_cert_chain(ssl) : nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(certs, i), &der);
    if (len <= 0) continue;
    chain.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  return chain;
}

bool RefreshRootsAfterFailure(X509_STORE* store, long verifyResult, const std::vector<std::string>& chain,
                              const RootFetch& fetch) {
  if (!IsMissingRoot(verifyResult) || chain.empty() || !mayAsk(chain.front())) return false;
  int added = 0;
  for (const auto& root : fetch(chain)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(root.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(root.size()))) {
      added += X509_STORE_add_cert(store, x) == 1;
      X509_free(x);
    }
  }
  ERR_clear_error();
  if (added == 0) return false;
  // What else the system fetched meanwhile comes along (duplicates are skipped).
  if (Error e = LoadSystemRoots(store)) log::Print(e.message());
  log::Print("TLS: the system supplied a missing root certificate; connecting once more");
  return true;
}

bool RefreshRootsAfterFailure(X509_STORE* store, long verifyResult, const std::vector<std::string>& chain) {
  return RefreshRootsAfterFailure(store, verifyResult, chain, FetchRootsFor);
}

}  // namespace orv::platform
