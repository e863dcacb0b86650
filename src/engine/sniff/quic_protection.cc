/*
 * Holds the per-version constants and the OpenSSL calls needed to read a client's QUIC Initial
 * packets. A caller finds the version, derives the keys from the connection ID, gets a mask from a
 * ciphertext sample to uncover the packet number, and then opens the payload with that number and
 * the uncovered header. Each step needs the result of the one before. Failures come back as null
 * or false, without saying why.
 */
#include "engine/sniff/quic_protection.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace orv::engine::sniff {

namespace {

// One entry per version, with static lifetime: FindQuicVersion hands out pointers into this table,
// and the QUIC flow compares versions by address. The second field is the long-header type of an
// Initial, from which the packet parser also derives Retry: 0 gives 3, and 1 gives 0.
constexpr std::array<QuicVersion, 2> kVersions = {{
    {0x00000001,
     0b00,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic key",
     "quic iv",
     "quic hp"},
    {0x6b3343cf,
     0b01,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2 key",
     "quicv2 iv",
     "quicv2 hp"},
}};

constexpr std::size_t kSecretSize = 32;  // SHA-256

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Algorithms are fetched once: a fetch looks the name up in the provider
// tables and would cost more than the work it serves.
EVP_CIPHER* Cipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// The static is initialised once, even with several threads, and the cipher is kept for the life
// of the process. A failed fetch is kept too, as null, and not retried.
const EVP_CIPHER* Aes128Gcm() {
  static EVP_CIPHER* cipher = Cipher("AES-128-GCM");
  return cipher;
}

const EVP_CIPHER* Aes128Ecb() {
  static EVP_CIPHER* cipher = Cipher("AES-128-ECB");
  return cipher;
}

EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Fills the whole of `out`, whose size is the length derived. The parameters only point at `mode`,
// the digest name and the caller's buffers, so all of them must outlive the derive call.
bool RunHkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
             std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (!Hkdf()) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(Hkdf()));
  if (!ctx) return false;
  // A writable array because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it means "use strlen".
  char digest[] = "SHA256";
  // Room for mode, digest, key, salt, info and the end marker; another parameter needs a larger
  // array.
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  // Empty ones are left out: an empty octet string may reach OpenSSL as a null pointer.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// The HkdfLabel of RFC 8446 section 7.1, with an empty context.
std::vector<std::uint8_t> HkdfLabel(std::string_view label, std::size_t size) {
  constexpr std::string_view kPrefix = "tls13 ";
  std::vector<std::uint8_t> info;
  info.reserve(4 + kPrefix.size() + label.size());
  // For "client in" and 32 bytes this writes 00 20, then 0f (6 + 9 characters), the text "tls13
  // client in" and a final 00 for the empty context: 19 bytes.
  info.push_back(static_cast<std::uint8_t>(size >> 8));
  info.push_back(static_cast<std::uint8_t>(size));
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  return info;
}

// The label built here is a temporary that lives until RunHkdf returns, which is long enough for
// the span taken of it.
bool ExpandLabel(std::span<const std::uint8_t> secret, std::string_view label, std::span<std::uint8_t> out) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, HkdfLabel(label, out.size()), out);
}

}  // namespace

const QuicVersion* FindQuicVersion(std::uint32_t number) {
  for (const auto& v : kVersions) {
    if (v.number == number) return &v;
  }
  return nullptr;
}

bool DeriveClientInitialKeys(const QuicVersion& version, std::span<const std::uint8_t> dcid, InitialKeys& out) {
  // HKDF-Extract with the salt, then Expand-Label "client in", in one call.
  std::array<std::uint8_t, kSecretSize> client{};
  // The connection ID is the input key and the version's salt the HKDF salt. The chain stops at
  // the first failure, so `out` may be partly written when this returns false.
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, dcid, version.salt, HkdfLabel("client in", client.size()),
                 client) &&
         ExpandLabel(client, version.key_label, out.key) && ExpandLabel(client, version.iv_label, out.iv) &&
         ExpandLabel(client, version.hp_label, out.hp);
}

bool HeaderProtectionMask(const InitialKeys& keys, std::span<const std::uint8_t, kQuicSampleSize> sample,
                          std::array<std::uint8_t, 5>& mask) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The extra 16 bytes leave room for the additional block an encrypt update may write.
  std::array<std::uint8_t, kQuicSampleSize + 16> block{};
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), Aes128Ecb(), nullptr, keys.hp.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), block.data(), &n, sample.data(), static_cast<int>(sample.size())) != 1 ||
      n != static_cast<int>(kQuicSampleSize)) {
    return false;
  }
  // The first mask byte covers bits of the packet's first byte, the other four a packet number of
  // up to four bytes.
  std::memcpy(mask.data(), block.data(), mask.size());
  return true;
}

// The packet number is XORed big-endian into the last eight bytes of the IV. For 0x0102, byte 11
// takes 02 and byte 10 takes 01; the first four bytes never change.
std::array<std::uint8_t, 12> PacketNonce(const InitialKeys& keys, std::uint64_t packet_number) {
  auto nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  return nonce;
}

// `header` must already have its protection removed and end with the packet number, since it is
// authenticated as associated data: one differing bit fails the tag.
bool OpenPayload(const InitialKeys& keys, std::uint64_t packet_number, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plaintext) {
  if (sealed.size() < kQuicTagSize) return false;
  auto ciphertext = sealed.first(sealed.size() - kQuicTagSize);
  auto tag = sealed.last(kQuicTagSize);
  auto nonce = PacketNonce(keys, packet_number);
  plaintext.resize(ciphertext.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), Aes128Gcm(), nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kQuicTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  int tail = 0;
  // The tag is checked only here, after `plaintext` has been filled, so its contents must not be
  // used when this returns false.
  return EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &tail) == 1;
}

}  // namespace orv::engine::sniff
