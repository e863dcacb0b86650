#include <openssl/bio.h>

#include "engine/transport/tls_socket_bio.h"

namespace orv::engine {

// Windows sockets raise no signal when the peer has gone, so OpenSSL's own
// socket BIO serves as it is.
BIO* NewTlsSocketBio(int fd) { return BIO_new_socket(fd, BIO_NOCLOSE); }

}  // namespace orv::engine
