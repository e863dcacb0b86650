/*
 * Checks when a certificate folder is used by hashed lookup, with one small folder in the temp
 * directory for each kind of content.
 */
#include "base/cert_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(CertFolder, HashedLookupOnlyWithHashLinksAndNoNamedBundle) {
  fs::path root = fs::temp_directory_path() / ("certfolder-" + std::to_string(::getpid()));
  fs::create_directories(root / "hashed");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "plain");  // certificates, but no links to them
  fs::create_directories(root / "crl-only");
  std::ofstream(root / "plain" / "ca.pem") << "x";
  // A hash-like name, but the ending is .pem and not a number, so it does not count.
  std::ofstream(root / "plain" / "9d66eef0.pem") << "x";
  // The "r" marks a revocation list, which is no certificate.
  std::ofstream(root / "crl-only" / "9d66eef0.r0") << "x";
  // OpenSSL finds a certificate by such a name: the subject's hash, a dot and a number from 0.
  fs::create_symlink(root / "plain" / "ca.pem", root / "hashed" / "9d66eef0.0");

  struct Case {
    const char* certFile;
    const char* dir;
    bool hashed;
  } cases[] = {
      {nullptr, "hashed", true},
      {"", "hashed", true},
      {nullptr, "empty", false},
      {nullptr, "missing", false},
      {nullptr, "plain", false},
      {nullptr, "crl-only", false},
      {"/etc/ssl/certs/ca-certificates.crt", "hashed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orv::UseHashedRootFolder(c.certFile, (root / c.dir).string()), c.hashed)
        << c.dir << " with SSL_CERT_FILE " << (c.certFile ? c.certFile : "unset");
  }
  EXPECT_FALSE(orv::UseHashedRootFolder(nullptr, ""));
  fs::remove_all(root);
}

}  // namespace
