// OPENSSL_init_crypto(3): "OPENSSL_INIT_NO_LOAD_CONFIG ... Do not load the
// config file"; the first call decides for the process, so later callers
// asking for the file (curl_global_init) get none.
#include "platform/openssl_config.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace orv::platform {

void KeepOpenSslFromReadingConfig() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace orv::platform
