// One more try when a TLS peer's chain ends at a root the store lacks. Windows
// fetches a missing root (Automatic Root Certificates Update) only when its own
// chain engine builds a chain, never for OpenSSL, so a fresh PC may lack the root
// of the backend's or a node's certificate: on such a failure the system is asked
// once to build the chain of the peer's certificate (FetchRootsFor), what it
// trusts is added, its roots are read again, and the caller connects once more.
// Shared by the engine's TLS (node links) and the app's libcurl transfers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;
typedef struct ssl_st SSL;

namespace orv::platform {

// Whether a verification result says the issuer of some certificate of the
// chain is not in the store (unable to get the issuer, locally or at all; a
// root sent by the peer that the store does not hold).
bool IsMissingRoot(long verifyResult);

// The peer's certificates as it sent them (DER, its own first): kept by OpenSSL
// also after a handshake that failed on them.
std::vector<std::string> PeerChain(SSL* ssl);

// The system's answer for a chain: the roots it trusts for it (DER).
using RootFetch = std::function<std::vector<std::string>(const std::vector<std::string>& chain)>;

// The same peer certificate is asked about again only after this long: a peer
// whose root no system knows fails at once on each try in between.
inline constexpr std::chrono::minutes kAskAgainAfter{10};

// After a handshake failed with `verifyResult` on the peer's `chain`: true when
// the caller should connect once more, that is, the failure was a missing root,
// this peer certificate was not asked about within kAskAgainAfter, and the
// system gave a root, which is now in `store` with the system's roots read
// again. The caller retries at most once per connection, whatever the answer.
// May block while the system fetches (Windows: a network fetch).
bool RefreshRootsAfterFailure(X509_STORE* store, long verifyResult, const std::vector<std::string>& chain,
                              const RootFetch& fetch);
bool RefreshRootsAfterFailure(X509_STORE* store, long verifyResult, const std::vector<std::string>& chain);

}  // namespace orv::platform
