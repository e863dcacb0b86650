// Where the system's trusted roots come from. OpenSSL (libcurl over it too)
// can look roots up one at a time in a folder by subject hash, but only
// through the hash-named links c_rehash or update-ca-certificates make there;
// a folder without them silently verifies nothing, so the bundle file has to
// be loaded instead.
#pragma once

#include <string>

namespace orv {

// True when `dir` exists and holds at least one hash link (a name such as
// 9d66eef0.0).
bool HoldsHashLinks(const std::string& dir);

// Whether roots may be looked up lazily in `dir` rather than loaded from the
// bundle: only when no bundle is named explicitly (`certFile`, SSL_CERT_FILE's
// value; null or empty = none) and the folder holds hash links.
bool UseHashedRootFolder(const char* certFile, const std::string& dir);

}  // namespace orv
