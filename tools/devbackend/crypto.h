// Small OpenSSL helpers the stand-in backend needs: random identifiers and
// tokens, SHA-256, base64 and ECDSA P-256 signing with a PEM key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::devbackend {

// `n` bytes from the system's secure random source.
std::string RandomBytes(std::size_t n);
// A lowercase RFC 4122 version 4 UUID.
std::string NewUuid();
// An opaque token: 32 random bytes, URL-safe base64 without padding.
std::string NewToken();
// `digits` random decimal digits (leading zeros kept).
std::string RandomDigits(int digits);
// A uniformly chosen integer in [0, bound).
std::uint32_t RandomBelow(std::uint32_t bound);

std::string Base64(std::string_view bytes);
std::string Base64Url(std::string_view bytes);  // no padding
std::string HexLower(std::string_view bytes);
std::string Sha256(std::string_view bytes);  // raw 32 bytes

// Incremental SHA-256 for content generated in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view bytes);
  std::string FinishHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Equal-time comparison for secrets.
bool SecretEquals(std::string_view a, std::string_view b);

// An ECDSA P-256 private key loaded from a PEM file.
class SigningKey {
 public:
  static Result<SigningKey> Load(const std::string& pem_path);
  SigningKey(SigningKey&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
  SigningKey& operator=(SigningKey&& o) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // DER ECDSA signature over SHA-256 of `payload`, in standard base64.
  Result<std::string> SignBase64(std::string_view payload) const;
  // The public half as base64 of its DER SubjectPublicKeyInfo.
  std::string PublicSpkiBase64() const;

 private:
  explicit SigningKey(void* pkey) : pkey_(pkey) {}
  void* pkey_ = nullptr;  // EVP_PKEY
};

}  // namespace orv::devbackend
