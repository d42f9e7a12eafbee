/*
 * Turns OpenSSL keys and numbers into the byte records that the RSA operations take, and element
 * arrays back into numbers. A PEM text becomes an RSA object, whose borrowed parts are written one
 * after another behind a 16-byte header. The smart pointers own what they hold, while RsaParts
 * just points into a key that must outlive it.
 */
#pragma once
// XeCryptRsaKey records and BnQw arrays built from OpenSSL numbers, for the RSA and signature tests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::test {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

inline RsaPtr LoadRsaKey(const char* pem) {
  // The length −1 tells OpenSSL that the text ends at its null byte. If parsing fails the result
  // is an empty pointer, which callers can test for.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  RSA* rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return RsaPtr(rsa);
}

// count elements of value, element 0 least significant, each big-endian (value must fit).
inline std::vector<u8> ToBnQw(const BIGNUM* value, u32 count) {
  std::vector<u8> be(8 * count);
  // The number is padded with leading zeros to the full width. A value that is too wide gives −1,
  // which is reported as a test failure.
  EXPECT_GE(BN_bn2binpad(value, be.data(), static_cast<int>(be.size())), 0);
  std::vector<u8> out(8 * count);
  // The 8-byte groups change places but keep their inner order: at count 2, bytes 8 to 15 of the
  // big-endian number become element 0.
  for (u32 i = 0; i < count; ++i) std::copy_n(be.begin() + 8 * (count - 1 - i), 8, out.begin() + 8 * i);
  return out;
}

inline Bn FromBnQw(const u8* elements, u32 count) {
  std::vector<u8> be(8 * count);
  for (u32 i = 0; i < count; ++i) std::copy_n(elements + 8 * i, 8, be.begin() + 8 * (count - 1 - i));
  return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

struct RsaParts {
  const BIGNUM* n;
  u32 e;
  const BIGNUM* p;
  const BIGNUM* q;
  const BIGNUM* dp;
  const BIGNUM* dq;
  const BIGNUM* cr;
};

// The private form (16 + 28n bytes); its first 16 + 8n bytes are the public form.
inline std::vector<u8> MakeRsaKey(u32 count, const RsaParts& parts) {
  std::vector<u8> key(16, 0);
  StoreBE<u32>(key.data(), count);
  StoreBE<u32>(key.data() + 4, parts.e);
  auto append = [&](const BIGNUM* value, u32 elements) {
    auto bytes = ToBnQw(value, elements);
    key.insert(key.end(), bytes.begin(), bytes.end());
  };
  append(parts.n, count);
  for (const BIGNUM* v : {parts.p, parts.q, parts.dp, parts.dq, parts.cr}) append(v, count / 2);
  return key;
}

inline std::vector<u8> MakeRsaKey(const RSA* rsa, u32 e_override = 0) {
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *cr;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &cr);
  // Rounds the bit length up to whole elements: 1023 and 1024 bits both give 16, and 1025 would
  // give 17.
  const u32 count = static_cast<u32>(BN_num_bits(n) + 63) / 64;
  return MakeRsaKey(count, {n, e_override ? e_override : static_cast<u32>(BN_get_word(e)), p, q, dp, dq, cr});
}

}  // namespace kiv::test
