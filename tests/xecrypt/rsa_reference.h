/*
 * Works out the private operation on vectors of 64-bit digits, least significant first.
 * PrivateCrypt reads the record, reduces the input modulo P and Q, raises the two residues to
 * their exponents and joins them as h·Q + m2; Elements turns the digits back into record bytes. A
 * MontgomeryContext must be built from an odd modulus before products are taken with it, and
 * operands need as many digits as that modulus, which is what Widen is for.
 */
#pragma once
// The console's big-number engine step by step (bit-serial reduction, Montgomery contexts, square and
// multiply over every exponent bit, CRT with Garner's recombination): the oracle for the RSA exports
// on keys that no library takes, such as N ≠ P·Q. Its Montgomery product is the module's, which its
// own tests check against exact arithmetic.
#include <vector>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/xecrypt/bignum.h"

namespace kiv::test::reference {

using BigNum = std::vector<u64>;

inline BigNum Read(const u8* elements, u32 count) {
  BigNum out(count);
  for (u32 i = 0; i < count; ++i) out[i] = LoadBE<u64>(elements + 8 * i);
  return out;
}

inline bool AtLeast(const BigNum& a, const BigNum& m) {
  for (size_t i = m.size(); i-- > 0;) {
    if (a[i] != m[i]) return a[i] > m[i];
  }
  // Equality counts as at least, so a remainder equal to m is brought down to 0.
  return true;
}

inline void SubtractInPlace(BigNum& a, const BigNum& m) {
  u64 borrow = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    // A negative difference wraps in 128 bits and fills the upper half with ones, so bit 64 is the
    // borrow for the next digit.
    unsigned __int128 d = static_cast<unsigned __int128>(a[i]) - m[i] - borrow;
    a[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
}

// Takes in x one bit at a time from the top. r is below m before a step, so 2r + bit is below 2m
// and one subtraction is enough. For 13 mod 5 the bits 1, 1, 0, 1 give r = 1, 3, 6 − 5 = 1, 3.
inline BigNum ReduceModulo(const BigNum& x, const BigNum& m) {
  BigNum r(m.size(), 0);
  for (size_t bit = 64 * x.size(); bit-- > 0;) {
    // The bit shifted out of the top digit means that the true value exceeds m even if the
    // remaining digits compare lower; the subtraction's last borrow cancels it.
    u64 carry = r.back() >> 63;
    for (size_t i = r.size(); i-- > 1;) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | ((x[bit / 64] >> (bit % 64)) & 1);
    if (carry || AtLeast(r, m)) SubtractInPlace(r, m);
  }
  return r;
}

struct MontgomeryContext {
  BigNum n;
  u64 n0inv;
  BigNum rr;
  explicit MontgomeryContext(BigNum modulus) : n(std::move(modulus)) {
    n0inv = kernel::xecrypt::MontgomeryInverse64(n[0]);
    // With R = 2^(64·digits) this number is R², and rr is R² mod n. Multiplying by rr takes a
    // value into Montgomery form, because the product divides by R once.
    BigNum r2(2 * n.size() + 1, 0);
    r2.back() = 1;
    rr = ReduceModulo(r2, n);
  }
  BigNum Multiply(const BigNum& a, const BigNum& b) const {
    BigNum out(n.size());
    kernel::xecrypt::MontgomeryMultiply(a, b, n, n0inv, out);
    return out;
  }
};

inline BigNum Widen(BigNum a, size_t digits) {
  a.resize(digits, 0);
  return a;
}

inline BigNum ModularMultiply(const MontgomeryContext& ctx, const BigNum& a, const BigNum& b) {
  // The inner product leaves a·b/R, and the product with R² removes that division.
  return ctx.Multiply(ctx.Multiply(a, b), ctx.rr);
}

inline BigNum ModularPower(const MontgomeryContext& ctx, const BigNum& base, const BigNum& exponent) {
  BigNum bm = ctx.Multiply(base, ctx.rr);
  BigNum one(ctx.n.size(), 0);
  one[0] = 1;
  // The accumulator starts as 1 in Montgomery form, so leading zero bits of the exponent leave it
  // at 1 and a zero exponent yields 1. For exponent 5, bits 1, 0, 1, it becomes b, b², b⁴·b. The
  // closing product with plain 1 leaves Montgomery form.
  BigNum acc = ctx.Multiply(one, ctx.rr);
  for (size_t bit = 64 * exponent.size(); bit-- > 0;) {
    acc = ctx.Multiply(acc, acc);
    if ((exponent[bit / 64] >> (bit % 64)) & 1) acc = ctx.Multiply(acc, bm);
  }
  return ctx.Multiply(acc, one);
}

// Steps 2 to 9 of the private operation on a key that passed its checks.
inline BigNum PrivateCrypt(const u8* input, const u8* key) {
  const u32 n = LoadBE<u32>(key);
  const u32 half = n / 2;
  const u8* at = key + 16;
  BigNum N = Read(at, n);
  BigNum P = Read(at + 8 * n, half), Q = Read(at + 12 * n, half);
  BigNum DP = Read(at + 16 * n, half), DQ = Read(at + 20 * n, half), CR = Read(at + 24 * n, half);
  BigNum X = Read(input, n);
  MontgomeryContext ctxN(N), ctxP(P), ctxQ(Q);
  BigNum m1 = ModularPower(ctxP, ReduceModulo(X, P), DP);
  BigNum m2 = ModularPower(ctxQ, ReduceModulo(X, Q), DQ);
  BigNum d = m1;
  // m2 is a residue of Q and may exceed P, so it is reduced before the subtraction modulo P.
  BigNum m2p = ReduceModulo(m2, P);
  u64 borrow = 0;
  for (size_t i = 0; i < half; ++i) {
    unsigned __int128 t = static_cast<unsigned __int128>(d[i]) - m2p[i] - borrow;
    d[i] = static_cast<u64>(t);
    borrow = static_cast<u64>(t >> 64) & 1;
  }
  // A borrow means m1 was below m2p, and adding P once brings the difference back into range: with
  // P = 7, 2 − 5 becomes 4. The last carry is dropped because it cancels the borrow.
  if (borrow) {
    u64 carry = 0;
    for (size_t i = 0; i < half; ++i) {
      unsigned __int128 t = static_cast<unsigned __int128>(d[i]) + P[i] + carry;
      d[i] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
  }
  BigNum h = ModularMultiply(ctxP, d, ReduceModulo(CR, P));
  BigNum t = ModularMultiply(ctxN, Widen(h, n), Widen(Q, n));
  BigNum m2w = Widen(m2, n);
  // The sum is not reduced modulo N and a carry out of the top digit is dropped. With a consistent
  // key it is at most (P − 1)·Q + Q − 1 = N − 1, but with N ≠ P·Q it can reach N or more.
  u64 carry = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned __int128 s = static_cast<unsigned __int128>(t[i]) + m2w[i] + carry;
    t[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  return t;
}

inline std::vector<u8> Elements(const BigNum& value) {
  std::vector<u8> out(8 * value.size());
  for (size_t i = 0; i < value.size(); ++i) StoreBE<u64>(out.data() + 8 * i, value[i]);
  return out;
}

}  // namespace kiv::test::reference
