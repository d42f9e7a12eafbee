#pragma once
// OpenSSL as the outside oracle of the XeCrypt tests: one-shot digests and MACs through EVP, and
// the deprecated low-level structures (tests only), whose fields show the chaining words, counts and pending
// bytes that the guest records must hold. Include it before any other OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <span>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace kiv::test {

inline std::vector<u8> EvpDigest(const EVP_MD* md, std::span<const u8> data) {
  std::vector<u8> out(EVP_MD_get_size(md));
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

inline std::vector<u8> EvpHmac(const EVP_MD* md, std::span<const u8> key, std::span<const u8> data) {
  std::vector<u8> out(EVP_MD_get_size(md));
  unsigned size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size);
  return out;
}

// A cipher over whole blocks, without padding; iv may be empty for ECB.
inline std::vector<u8> EvpCipher(const EVP_CIPHER* cipher, std::span<const u8> key, std::span<const u8> iv,
                                 std::span<const u8> data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<u8> out(data.size());
  int produced = 0;
  EVP_CipherUpdate(ctx, out.data(), &produced, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline std::span<const u8> Bytes(std::string_view text) {
  return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

// Deterministic test bytes.
inline std::vector<u8> PatternBytes(size_t size, u32 seed) {
  std::vector<u8> out(size);
  u32 x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<u8>(x >> 24);
  }
  return out;
}

}  // namespace kiv::test
