#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/cert_folder.h"
#include "platform/system_roots.h"

namespace orv::platform {

Error LoadSystemRoots(X509_STORE* store) {
  // Looking roots up by subject hash loads only the roots in use; that needs the
  // hash links and no bundle named by SSL_CERT_FILE. Otherwise OpenSSL's defaults
  // load the bundle (and still search the folder).
  const char* certFile = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  int loaded = UseHashedRootFolder(certFile, dir) ? X509_STORE_load_path(store, dir)
                                                  : X509_STORE_set_default_paths(store);
  if (loaded == 1) return {};
  char why[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, why, sizeof why);
  ERR_clear_error();
  return Error::New(std::string("system certificates: ") + why);
}

std::vector<std::string> FetchRootsFor(const std::vector<std::string>&) { return {}; }

}  // namespace orv::platform
