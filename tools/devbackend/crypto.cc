/*
 * Wraps OpenSSL for random values, hashing, text encodings and ECDSA signatures. Identifiers,
 * tokens and digits all draw on RandomBytes, which ends the process rather than return weak data,
 * so its callers have no error to handle. Hashes and signatures come out as raw bytes and pass
 * through the hex or base64 helpers when text is wanted. The two classes each own one OpenSSL
 * object behind a void pointer, which keeps the OpenSSL headers out of the header file.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>

namespace orv::devbackend {
namespace {

std::string Base64Std(std::string_view bytes) {
  // Each started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // NUL: 32 bytes need 4 * 11 + 1 = 45. The resize below cuts the NUL off again, leaving 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

}  // namespace

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A failing system random source leaves nothing safe to hand out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("devbackend: RAND_bytes failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string NewUuid() {
  std::string b = RandomBytes(16);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become binary
  // 10, the variant; the other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string NewToken() { return Base64Url(RandomBytes(32)); }

// `bound` must be above zero because it is a divisor. For 10 the limit is 4294967290, so the six
// values from there up are drawn again and each remainder is left with 429496729 sources.
std::uint32_t RandomBelow(std::uint32_t bound) {
  // Rejection sampling keeps the draw uniform.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::string b = RandomBytes(4);
    std::uint32_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    if (v < limit) return v % bound;
  }
}

std::string RandomDigits(int digits) {
  std::string out;
  for (int i = 0; i < digits; ++i) out.push_back(static_cast<char>('0' + RandomBelow(10)));
  return out;
}

std::string Base64(std::string_view bytes) { return Base64Std(bytes); }

std::string Base64Url(std::string_view bytes) {
  std::string s = Base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string HexLower(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Closes the digest, so it is called once, after the last Update.
std::string Sha256Stream::FinishHex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return HexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes have to be settled first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<SigningKey> SigningKey::Load(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "rb");
  if (f == nullptr) return ErrnoError(errno, "open " + pem_path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (pkey == nullptr) return Error::New("read signing key " + pem_path + ": not a PEM private key");
  // A PEM file can also hold other key types, such as RSA. Until the SigningKey is built the raw
  // key has no owner, hence the explicit free on this path.
  if (!EVP_PKEY_is_a(pkey, "EC")) {
    EVP_PKEY_free(pkey);
    return Error::New("signing key " + pem_path + " is not an EC key");
  }
  return SigningKey(pkey);
}

SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    pkey_ = o.pkey_;
    // The source lets go of the key, so its destructor frees null, which is harmless, and not the
    // same key a second time.
    o.pkey_ = nullptr;
  }
  return *this;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::string> SigningKey::SignBase64(std::string_view payload) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // With a null buffer EVP_DigestSign only reports the largest size the signature may take.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    // A DER signature varies in length, so the string is trimmed to what was really written.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Error::New("signing failed");
  return Base64(sig);
}

std::string SigningKey::PublicSpkiBase64() const {
  unsigned char* der = nullptr;
  // Given a null `der`, OpenSSL allocates the buffer itself, and it has to go back through
  // OPENSSL_free.
  int n = i2d_PUBKEY(static_cast<EVP_PKEY*>(pkey_), &der);
  if (n <= 0) return {};
  std::string out = Base64(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

}  // namespace orv::devbackend
