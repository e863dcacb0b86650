/*
 * Creates a small certificate chain with OpenSSL, a self-signed CA and one server certificate
 * signed by it, and stores it as PEM files in a folder. A later call that finds the CA
 * certificate, server certificate and server key returns their paths without opening them.
 * Otherwise both key pairs and both certificates are built in memory before the first file is
 * written, so a generation failure leaves existing files alone.
 */
#include "tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "crypto.h"

namespace orv::devbackend {
namespace {

namespace fs = std::filesystem;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The result is null when generation fails; the caller checks for it.
PkeyPtr NewP256Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// The context lets OpenSSL work out values such as "hash" and "keyid:always" from the subject and
// issuer certificates. X509_add_ext stores a copy, so the extension is freed here whether or not
// adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when
// `issuer` is null).
X509Ptr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                 long days) {
  X509Ptr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::string serial = RandomBytes(16);
  serial[0] = static_cast<char>(serial[0] & 0x7F);  // a positive serial number
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
  // The key must be set before the extensions, because the subject key identifier is a hash of it.
  X509_set_pubkey(cert.get(), key);
  // This pointer belongs to the certificate: entries are added in place and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Orvanta development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Must follow the subject entries: for a self-signed certificate the signer is this same object,
  // and an earlier copy would be an empty name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    // A path length of 0 lets this CA sign end certificates but no further CA below it.
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The key identifier is taken from the issuer's own subject key identifier, so the CA must
    // already carry one. Clients match the host they dialled against the alternative names, which
    // is why both loopback addresses and localhost are listed.
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers everything set above.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return X509Ptr(nullptr, X509_free);
  }
  return cert;
}

// Writes through a temporary name and a rename, so a reader never sees half a file.
Error WritePem(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return ErrnoError(errno, "create " + tmp);
  ::fchmod(fileno(f), mode);
  bool ok = write(f);
  // fclose stands first so that it runs even after a failed write. It also flushes buffered data,
  // so a full disk may show up only here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return Error::New("write " + tmp + " failed");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError(errno, "rename " + tmp);
  return {};
}

}  // namespace

Result<TlsFiles> EnsureTlsFiles(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New("create " + dir + ": " + ec.message());
  TlsFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  const std::string ca_key_path = dir + "/ca-key.pem";
  // One missing file replaces the whole set, since a new server certificate needs a CA key and the
  // stored one is not read back.
  if (fs::exists(files.ca_cert) && fs::exists(files.server_cert) && fs::exists(files.server_key)) {
    return files;
  }

  PkeyPtr ca_key = NewP256Key();
  PkeyPtr server_key = NewP256Key();
  if (!ca_key || !server_key) return Error::New("EC key generation failed");
  X509Ptr ca = MakeCert(ca_key.get(), "Orvanta Dev CA", nullptr, nullptr, true, 3650);
  if (!ca) return Error::New("CA certificate creation failed");
  X509Ptr server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 825);
  if (!server) return Error::New("server certificate creation failed");

  // An Error tests true when it holds a failure, the reverse of Result. No cipher is passed, so
  // the key is written unencrypted and loads without a passphrase.
  if (Error e = WritePem(ca_key_path, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      })) {
    return e;
  }
  if (Error e = WritePem(files.server_key, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      })) {
    return e;
  }
  if (Error e = WritePem(files.server_cert, 0644,
                         [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; })) {
    return e;
  }
  // The CA goes last: its presence marks a complete set.
  if (Error e = WritePem(files.ca_cert, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; })) {
    return e;
  }
  return files;
}

}  // namespace orv::devbackend
