// POSIX stand-in for DPAPI: AES-256-GCM under a random 32-byte key of the current
// user. The key lives outside the app's data folder (ORVANTA_DEV_KEY_DIR in dev
// builds, else $XDG_DATA_HOME/orvanta-keys, else ~/.local/share/orvanta-keys) in
// "user.key", mode 0600, in a folder of mode 0700. A blob copied to another account
// or machine meets another key and fails its authentication tag.
//
// Blob layout: 12-byte nonce, ciphertext, 16-byte tag.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/dev_env.h"
#include "platform/make_dirs.h"

namespace orv::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFile = "user.key";

Result<std::string> keyDir() {
  if (auto dir = DevOverride("ORVANTA_DEV_KEY_DIR")) return *dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/orvanta-keys";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::New("data protection: no home folder for the user key");
  }
  return std::string(home) + "/.local/share/orvanta-keys";
}

Result<std::string> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "data protection: open " + path);
  std::string key(kKeySize + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return ErrnoError(err, "data protection: read " + path);
  if (static_cast<size_t>(n) != kKeySize) {
    return Error::New("data protection: " + path + " is not a key");
  }
  key.resize(kKeySize);
  return key;
}

// Writes a fresh key under a private name and links it into place, so two
// processes racing to create the key end up sharing whichever landed first.
Result<std::string> createKey(const std::string& dir, const std::string& path) {
  if (Error e = MakeDirs(dir, 0700)) return Error::Wrap("data protection: " + e.message(), e);
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return Error::New("data protection: no random bytes for the key");
  }
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "data protection: create " + tmp);
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return ErrnoError(err, "data protection: write " + tmp);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return readKey(path);
    return ErrnoError(err, "data protection: link " + path);
  }
  return key;
}

Result<std::string> userKey(bool create) {
  auto dir = keyDir();
  if (!dir) return dir.error();
  std::string path = *dir + "/" + kKeyFile;
  auto key = readKey(path);
  if (key || !create || key.error().code() != ENOENT) return key;
  return createKey(*dir, path);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error invalidData() {
  return Error::WithCode("The data is invalid.", kErrorInvalidData);
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain) {
  if (plain.empty()) return invalidData();
  auto key = userKey(/*create=*/true);
  if (!key) return key.error();

  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  if (RAND_bytes(bytes(out), kNonceSize) != 1) {
    return Error::New("data protection: no random bytes for the nonce");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key),
                               bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                bytes(out) + kNonceSize + plain.size()) == 1;
  if (!ok) return Error::New("data protection: encryption failed");
  return out;
}

Result<std::string> UnprotectData(std::string_view blob) {
  if (blob.empty()) return invalidData();
  if (blob.size() < kNonceSize + kTagSize) {
    return Error::New("data protection: the data is too short");
  }
  auto key = userKey(/*create=*/false);
  if (!key) return key.error();

  size_t text_size = blob.size() - kNonceSize - kTagSize;
  std::string out(text_size, '\0');
  std::string tag(blob.substr(kNonceSize + text_size));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key),
                               bytes(blob)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(blob) + kNonceSize,
                              static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) == 1;
  if (!ok) {
    return Error::New("data protection: the data was not protected by this user's key");
  }
  return out;
}

}  // namespace orv::platform
