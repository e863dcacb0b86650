#include "platform/openssl_config.h"

namespace orv::platform {

void KeepOpenSslFromReadingConfig() {}

}  // namespace orv::platform
