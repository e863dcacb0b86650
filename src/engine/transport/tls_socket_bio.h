// The OpenSSL BIO a TLS session reads and writes its socket through. Unlike
// OpenSSL's own socket BIO it never raises a signal when the peer has gone
// (the process does not ignore SIGPIPE); the failure comes back as an error.
#pragma once

typedef struct bio_st BIO;

namespace orv::engine {

// A BIO over `fd` that leaves the descriptor open when freed; null on failure.
BIO* NewTlsSocketBio(int fd);

}  // namespace orv::engine
