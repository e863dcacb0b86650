// Windows raises no signal for a closed peer, so OpenSSL's own socket BIO
// serves as it is.
#include <openssl/bio.h>

#include "engine/tls_socket_bio.h"

namespace orv::engine {

BIO* NewTlsSocketBio(int fd) { return BIO_new_socket(fd, BIO_NOCLOSE); }

}  // namespace orv::engine
