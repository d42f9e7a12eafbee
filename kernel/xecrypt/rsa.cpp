// Every step of the console's RSA is exact modular arithmetic on every input it accepts (operands
// below their moduli; h·Q < R in the recombination even when Q ≥ N, so its Montgomery product needs one
// final subtraction), so libcrypto's exact operations give the console's bytes, inconsistent keys
// included.
#include "kernel/xecrypt/rsa.h"

#include <openssl/bn.h>

#include <memory>

#include "kernel/xecrypt/bignum.h"

namespace kiv::kernel::xecrypt {
namespace {

struct ContextRelease {
  void operator()(BN_CTX* ctx) const noexcept {
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
  }
};
using Context = std::unique_ptr<BN_CTX, ContextRelease>;

Context NewContext() {
  Context ctx(BN_CTX_new());
  if (ctx) BN_CTX_start(ctx.get());
  return ctx;
}

// A BnQw array is the big-endian string of its elements from the last down to element 0.
BIGNUM* LoadNumber(BN_CTX* ctx, const u8* elements, u32 count) {
  BIGNUM* value = BN_CTX_get(ctx);
  if (value == nullptr) return nullptr;
  u8 bytes[8 * kMaxBnQwCount];
  for (u32 i = 0; i < count; ++i) {
    for (int b = 0; b < 8; ++b) bytes[8 * (count - 1 - i) + b] = elements[8 * i + b];
  }
  return BN_bin2bn(bytes, static_cast<int>(8 * count), value);
}

// Writes the low 64·count bits of value as count elements.
bool StoreNumber(u8* elements, BIGNUM* value, u32 count) {
  if (BN_num_bits(value) > static_cast<int>(64 * count) && !BN_mask_bits(value, static_cast<int>(64 * count))) {
    return false;
  }
  u8 bytes[8 * kMaxBnQwCount];
  if (BN_bn2binpad(value, bytes, static_cast<int>(8 * count)) < 0) return false;
  for (u32 i = 0; i < count; ++i) {
    for (int b = 0; b < 8; ++b) elements[8 * i + b] = bytes[8 * (count - 1 - i) + b];
  }
  return true;
}

// Bit 0 of a BnQw array: the last byte of element 0.
bool IsOdd(const u8* elements) { return elements[7] & 1; }

}  // namespace

u32 RsaPublicCrypt(std::span<const u8> input, std::span<u8> output, std::span<const u8> key) noexcept {
  if (key.size() < sizeof(XeCryptRsaKeyHead)) return 0;
  const auto& head = *reinterpret_cast<const XeCryptRsaKeyHead*>(key.data());
  const u32 n = head.count;
  if (n < 2 || n > kMaxBnQwCount) return 0;
  if (key.size() < RsaPublicKeySize(n) || input.size() < 8 * n || output.size() < 8 * n) return 0;
  const u8* modulus = key.data() + 16;
  if (!IsOdd(modulus) || CompareBnQw(input.data(), modulus, n) >= 0) return 0;

  Context ctx = NewContext();
  if (!ctx) return 0;
  BIGNUM* N = LoadNumber(ctx.get(), modulus, n);
  BIGNUM* X = LoadNumber(ctx.get(), input.data(), n);
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* Y = BN_CTX_get(ctx.get());
  if (!N || !X || !Y || !BN_set_word(e, head.exponent)) return 0;
  if (!BN_mod_exp_mont(Y, X, e, N, ctx.get(), nullptr)) return 0;
  return StoreNumber(output.data(), Y, n) ? 1 : 0;
}

u32 RsaPrivateCrypt(std::span<const u8> input, std::span<u8> output, std::span<const u8> key) noexcept {
  if (key.size() < sizeof(XeCryptRsaKeyHead)) return 0;
  const u32 n = reinterpret_cast<const XeCryptRsaKeyHead*>(key.data())->count;
  if (n < 2 || n > kMaxBnQwCount || (n & 1)) return 0;
  if (key.size() < RsaPrivateKeySize(n) || input.size() < 8 * n || output.size() < 8 * n) return 0;
  const u32 half = n / 2;
  const u8* modulus = key.data() + 16;
  const u8* p_elements = modulus + 8 * n;
  const u8* q_elements = p_elements + 4 * n;
  const u8* dp_elements = q_elements + 4 * n;
  const u8* dq_elements = dp_elements + 4 * n;
  const u8* cr_elements = dq_elements + 4 * n;
  if (!IsOdd(modulus) || !IsOdd(p_elements) || !IsOdd(q_elements)) return 0;

  Context ctx = NewContext();
  if (!ctx) return 0;
  BN_CTX* c = ctx.get();
  BIGNUM* N = LoadNumber(c, modulus, n);
  BIGNUM* P = LoadNumber(c, p_elements, half);
  BIGNUM* Q = LoadNumber(c, q_elements, half);
  BIGNUM* DP = LoadNumber(c, dp_elements, half);
  BIGNUM* DQ = LoadNumber(c, dq_elements, half);
  BIGNUM* CR = LoadNumber(c, cr_elements, half);
  BIGNUM* X = LoadNumber(c, input.data(), n);
  BIGNUM* reduced = BN_CTX_get(c);
  BIGNUM* m1 = BN_CTX_get(c);
  BIGNUM* m2 = BN_CTX_get(c);
  BIGNUM* h = BN_CTX_get(c);
  BIGNUM* Y = BN_CTX_get(c);
  if (!N || !P || !Q || !DP || !DQ || !CR || !X || !Y) return 0;
  // m1 = (X mod P)^DP mod P, m2 = (X mod Q)^DQ mod Q; the input is not compared with N.
  if (!BN_mod(reduced, X, P, c) || !BN_mod_exp_mont_consttime(m1, reduced, DP, P, c, nullptr)) return 0;
  if (!BN_mod(reduced, X, Q, c) || !BN_mod_exp_mont_consttime(m2, reduced, DQ, Q, c, nullptr)) return 0;
  // h = (m1 − m2 mod P)·(CR mod P) mod P.
  if (!BN_mod(reduced, m2, P, c) || !BN_mod_sub(h, m1, reduced, P, c)) return 0;
  if (!BN_mod(reduced, CR, P, c) || !BN_mod_mul(h, h, reduced, P, c)) return 0;
  // Y = (h·Q mod N) + m2, a carry out of the top element dropped.
  if (!BN_mod_mul(Y, h, Q, N, c) || !BN_add(Y, Y, m2)) return 0;
  return StoreNumber(output.data(), Y, n) ? 1 : 0;
}

}  // namespace kiv::kernel::xecrypt
