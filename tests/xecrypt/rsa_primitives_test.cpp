// The big-number primitives and RSA on key records: libcrypto's exact arithmetic for consistent keys,
// the console engine step by step for inconsistent ones.
#include <gtest/gtest.h>

#include <random>

#include "kernel/xecrypt/bignum.h"
#include "kernel/xecrypt/rsa.h"
#include "xecrypt/hex.h"
#include "xecrypt/rsa_records.h"
#include "xecrypt/rsa_reference.h"
#include "xecrypt/rsa_test_keys.h"

namespace kiv::kernel::xecrypt {
namespace {

using test::Bn;
using test::FromBnQw;
using test::MakeRsaKey;
using test::RandomBytes;
using test::ToBnQw;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

TEST(MontgomeryInverse, KnownValuesAndRandomOddValues) {
  EXPECT_EQ(MontgomeryInverse64(1), 1u);
  // 3 · 0xAAAAAAAAAAAAAAAB = 2^65 + 1, whose low 64 bits are 1. The value on the next line is −1
  // modulo 2^64, which is its own inverse.
  EXPECT_EQ(MontgomeryInverse64(3), 0xAAAAAAAAAAAAAAABull);
  EXPECT_EQ(MontgomeryInverse64(~0ull), ~0ull);
  // Zero has no inverse; this pins the value the function returns for it.
  EXPECT_EQ(MontgomeryInverse64(0), 0x20u);
  std::mt19937_64 rng(64);
  for (int i = 0; i < 1000; ++i) {
    // The low bit is set because an even number has no inverse modulo 2^64. The u64 product below
    // wraps, so comparing it with 1 is the test modulo 2^64.
    u64 a = rng() | 1;
    EXPECT_EQ(a * MontgomeryInverse64(a), 1u) << a;
  }
}

// A·B·2^(−64k) mod M by exact arithmetic.
Bn MontgomeryOracle(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, u32 k) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn r(BN_new()), rinv(BN_new()), out(BN_new());
  BN_one(r.get());
  // This is R = 2^(64k), which has an inverse modulo m because the caller makes m odd. It follows
  // the digit count and not the bit length of m, so a modulus with a zero top digit keeps the
  // larger R.
  BN_lshift(r.get(), r.get(), static_cast<int>(64 * k));
  BN_mod_inverse(rinv.get(), r.get(), m, ctx.get());
  BN_mod_mul(out.get(), a, b, m, ctx.get());
  BN_mod_mul(out.get(), out.get(), rinv.get(), m, ctx.get());
  return out;
}

TEST(MontgomeryMultiply, EqualsExactArithmeticForEveryCount) {
  std::mt19937_64 rng(2321);
  for (u32 k = 1; k <= kMaxBnQwCount; ++k) {
    std::vector<u64> m(k), a(k), b(k);
    for (auto& d : m) d = rng();
    // Montgomery reduction needs an odd modulus, since m[0] must have an inverse modulo 2^64.
    m[0] |= 1;
    if (k > 1 && k % 3 == 0) m[k - 1] = 0;  // high zero digits stay digits
    if (m[k - 1] == 0 && k == 1) m[0] = 7;
    auto bytes = [&](const std::vector<u64>& v) {
      std::vector<u8> e(8 * v.size());
      StoreBnQw(e.data(), v);
      return FromBnQw(e.data(), static_cast<u32>(v.size()));
    };
    Bn M = bytes(m);
    // Operands below M: a random value reduced.
    for (auto* v : {&a, &b}) {
      for (auto& d : *v) d = rng();
      std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
      Bn x = bytes(*v);
      BN_mod(x.get(), x.get(), M.get(), ctx.get());
      auto e = ToBnQw(x.get(), k);
      LoadBnQw(*v, e.data());
    }
    std::vector<u64> out(k);
    MontgomeryMultiply(a, b, m, MontgomeryInverse64(m[0]), out);
    Bn expected = MontgomeryOracle(bytes(a).get(), bytes(b).get(), M.get(), k);
    EXPECT_EQ(BN_cmp(bytes(out).get(), expected.get()), 0) << "k " << k;
  }
  // One digit: 3·5·2^(−64) mod 7 = 4.
  std::vector<u64> c(1);
  // 2^64 mod 7 is 2, because 2^3 = 1 mod 7 and 64 = 3·21 + 1. The inverse of 2 is 4 and 15 mod 7
  // is 1, which gives 1·4 = 4.
  MontgomeryMultiply(std::vector<u64>{3}, std::vector<u64>{5}, std::vector<u64>{7}, MontgomeryInverse64(7), c);
  EXPECT_EQ(c[0], 4u);
}

TEST(BnQwCompare, OrdersFromTheMostSignificantElement) {
  // Element 0 is written first and counts least: a is 1·2^64 + 9 and b is 2·2^64 + 1, so a is
  // smaller although its first element is larger. With count 1 just the 9 and the 1 are compared
  // and the order flips; with count 0 there is nothing to compare and the result is equality.
  auto a = test::Hex("0000000000000009 0000000000000001");
  auto b = test::Hex("0000000000000001 0000000000000002");
  EXPECT_EQ(CompareBnQw(a.data(), b.data(), 2), -1);
  EXPECT_EQ(CompareBnQw(b.data(), a.data(), 2), 1);
  EXPECT_EQ(CompareBnQw(a.data(), b.data(), 1), 1);
  EXPECT_EQ(CompareBnQw(a.data(), a.data(), 2), 0);
  EXPECT_EQ(CompareBnQw(a.data(), b.data(), 0), 0);
}

// A key of two 64-bit primes (count 2).
test::RsaPtr SmallKey(std::mt19937_64&) {
  // Draws primes until they form a usable key. The product of two 64-bit primes has 127 or 128
  // bits, which MakeRsaKey rounds up to count 2. The primes come from OpenSSL's generator, so the
  // key changes between runs.
  for (;;) {
    Bn p(BN_new()), q(BN_new());
    BN_generate_prime_ex(p.get(), 64, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q.get(), 64, 0, nullptr, nullptr, nullptr);
    // Equal primes would leave q without an inverse modulo p, which the CRT coefficient needs.
    if (BN_cmp(p.get(), q.get()) == 0) continue;
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn n(BN_new()), e(BN_new()), d(BN_new()), phi(BN_new()), p1(BN_new()), q1(BN_new());
    BN_set_word(e.get(), 65537);
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    // The inverse is null when 65537 divides phi; new primes are drawn then.
    if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) continue;
    Bn dp(BN_new()), dq(BN_new()), cr(BN_new());
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    BN_mod_inverse(cr.get(), q.get(), p.get(), ctx.get());
    test::RsaPtr rsa(RSA_new());
    // The RSA object takes ownership of the numbers given to the set0 calls, so the smart pointers
    // must release them or they would be freed twice.
    RSA_set0_key(rsa.get(), n.release(), e.release(), d.release());
    RSA_set0_factors(rsa.get(), p.release(), q.release());
    RSA_set0_crt_params(rsa.get(), dp.release(), dq.release(), cr.release());
    return rsa;
  }
}

TEST(Rsa, RoundTripsAgainstExactExponentiation) {
  std::mt19937_64 rng(8017);
  std::vector<test::RsaPtr> keys;
  keys.push_back(SmallKey(rng));
  for (const char* pem : {test::kRsaKey1024_F4, test::kRsaKey2048_F4, test::kRsaKey2048_3,
                          test::kRsaKey4096_F4}) {
    keys.push_back(test::LoadRsaKey(pem));
  }
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (const auto& rsa : keys) {
    ASSERT_TRUE(rsa);
    const BIGNUM *n, *e, *d;
    RSA_get0_key(rsa.get(), &n, &e, &d);
    auto key = MakeRsaKey(rsa.get());
    const u32 count = LoadBE<u32>(key.data());
    for (int trial = 0; trial < 3; ++trial) {
      Bn x(BN_new());
      BN_rand_range(x.get(), n);
      auto input = ToBnQw(x.get(), count);
      std::vector<u8> signed_value(8 * count), recovered(8 * count);
      ASSERT_EQ(RsaPrivateCrypt(input, signed_value, key), 1u);
      Bn expected(BN_new());
      BN_mod_exp(expected.get(), x.get(), d, n, ctx.get());
      EXPECT_EQ(signed_value, ToBnQw(expected.get(), count)) << "count " << count;
      // The public operation gets just the header and N, so it has to do without the CRT parts.
      ASSERT_EQ(RsaPublicCrypt(signed_value, recovered, std::span(key).first(16 + 8 * count)), 1u);
      EXPECT_EQ(recovered, input);
    }
    // The private operation reduces an input at or above the modulus.
    Bn above(BN_new());
    BN_set_bit(above.get(), static_cast<int>(64 * count - 1));
    BN_set_bit(above.get(), 0);
    if (BN_cmp(above.get(), n) >= 0) {
      std::vector<u8> out(8 * count);
      ASSERT_EQ(RsaPrivateCrypt(ToBnQw(above.get(), count), out, key), 1u);
      Bn expected(BN_new());
      BN_mod_exp(expected.get(), above.get(), d, n, ctx.get());
      EXPECT_EQ(out, ToBnQw(expected.get(), count));
    }
  }
}

// Random private records with N ≠ P·Q, P < Q, Q ≥ N, ones and high zero elements.
std::vector<u8> InconsistentKey(std::mt19937_64& rng, u32 count, int variant) {
  // The record is 16 header bytes, N of 8·count bytes and five parts of 4·count bytes. It starts
  // out random, so N bears no relation to P·Q, nor the exponents to the moduli.
  std::vector<u8> key = RandomBytes(rng, 16 + 28 * count);
  StoreBE<u32>(key.data(), count);
  u8* n = key.data() + 16;
  u8* p = n + 8 * count;
  u8* q = p + 4 * count;
  auto set_one = [&](u8* elements, u32 c) {
    std::fill_n(elements, 8 * c, 0);
    // Byte 7 is the lowest byte of the big-endian element 0, so the number becomes 1.
    elements[7] = 1;
  };
  switch (variant % 6) {
    case 1: set_one(n, count); break;
    case 2: set_one(p, count / 2); break;
    case 3: set_one(q, count / 2); break;
    case 4: std::fill_n(n + 8 * (count - 1), 8, 0); break;  // a small N, so Q ≥ N is likely
    // Clearing the upper half of P's top element leaves P below 2^(32·count − 32), for instance
    // below 2^32 at count 2, so it is very likely smaller than Q.
    case 5: std::fill_n(p + 8 * (count / 2 - 1), 4, 0); break;
    default: break;
  }
  // Oddness is forced after the switch, since the private operation refuses an even N, P or Q and
  // such a record would not reach the arithmetic.
  n[7] |= 1;
  p[7] |= 1;
  q[7] |= 1;
  return key;
}

TEST(Rsa, PrivateEqualsTheConsoleEngineOnInconsistentKeys) {
  std::mt19937_64 rng(2351);
  for (u32 count : {2u, 4u, 6u, 8u, 16u}) {
    for (int variant = 0; variant < 12; ++variant) {
      auto key = InconsistentKey(rng, count, variant);
      auto input = RandomBytes(rng, 8 * count);
      std::vector<u8> out(8 * count);
      ASSERT_EQ(RsaPrivateCrypt(input, out, key), 1u);
      EXPECT_EQ(out, test::reference::Elements(test::reference::PrivateCrypt(input.data(), key.data())))
          << "count " << count << " variant " << variant;
    }
  }
}

TEST(Rsa, RefusalsWriteNothing) {
  std::mt19937_64 rng(2398);
  auto rsa = test::LoadRsaKey(test::kRsaKey1024_F4);
  auto key = MakeRsaKey(rsa.get());
  const std::vector<u8> canary(8 * 65, 0xCD);
  auto refused = [&](auto crypt, const std::vector<u8>& k, const std::vector<u8>& input) {
    std::vector<u8> out = canary;
    std::vector<u8> in = input;
    // Input and output hold 65 elements, the largest count tried, so a refusal comes from the
    // record or the value and not from a short buffer.
    in.resize(8 * 65, 0);
    EXPECT_EQ(crypt(in, out, k), 0u);
    EXPECT_EQ(out, canary);
  };
  const std::vector<u8> small(8 * 16, 0);
  for (u32 count : {0u, 1u, 65u}) {
    auto k = key;
    // The record is stretched to the 1836 bytes that count 65 asks for, so its length is no reason
    // to refuse it.
    k.resize(16 + 28 * 65, 1);
    StoreBE<u32>(k.data(), count);
    refused(RsaPublicCrypt, k, small);
    refused(RsaPrivateCrypt, k, small);
  }
  // Public: the modulus itself is refused, the modulus − 1 accepted.
  std::vector<u8> modulus(key.begin() + 16, key.begin() + 16 + 128);
  refused(RsaPublicCrypt, key, modulus);
  auto below = modulus;
  below[7] -= 1;  // N is odd, so no borrow
  std::vector<u8> out(128);
  EXPECT_EQ(RsaPublicCrypt(below, out, key), 1u);
  // Even N, P or Q.
  for (size_t bit_byte : {16u + 7, 16u + 128 + 7, 16u + 192 + 7}) {
    auto k = key;
    k[bit_byte] &= 0xFE;
    refused(RsaPrivateCrypt, k, small);
    if (bit_byte == 16 + 7) refused(RsaPublicCrypt, k, small);
  }
  // A spans shorter than its count asks for.
  refused(RsaPrivateCrypt, std::vector<u8>(key.begin(), key.end() - 1), small);
  refused(RsaPublicCrypt, std::vector<u8>(key.begin(), key.begin() + 16 + 127), small);
  // An odd count: the private operation refuses a modulus the public one takes.
  auto odd = InconsistentKey(rng, 33, 0);
  StoreBE<u32>(odd.data(), 33);
  std::vector<u8> zero(8 * 33, 0);
  std::vector<u8> odd_out(8 * 33);
  EXPECT_EQ(RsaPublicCrypt(zero, odd_out, odd), 1u);
  refused(RsaPrivateCrypt, odd, zero);
}

TEST(Rsa, PublicExponentsZeroAndOne) {
  auto rsa = test::LoadRsaKey(test::kRsaKey1024_F4);
  std::mt19937_64 rng(1);
  auto input = RandomBytes(rng, 128);
  input[8 * 15] = 0;  // below N: the top element's first byte cleared
  for (u32 e : {0u, 1u}) {
    // To MakeRsaKey an override of 0 means the key's own exponent, so the record is built with 1
    // and the exponent is then written straight to its field at offset 4.
    auto key = MakeRsaKey(rsa.get(), 1);
    StoreBE<u32>(key.data() + 4, e);
    std::vector<u8> out(128);
    ASSERT_EQ(RsaPublicCrypt(input, out, key), 1u);
    std::vector<u8> expected(128, 0);
    if (e == 0) {
      expected[7] = 1;
    } else {
      expected = input;
    }
    EXPECT_EQ(out, expected) << "e " << e;
  }
}

}  // namespace
}  // namespace kiv::kernel::xecrypt
