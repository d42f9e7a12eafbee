// The big-number and RSA exports through their guest entries: element byte orders, results in r3,
// the raw Montgomery product against exact arithmetic, and what a refused call leaves.
#include <gtest/gtest.h>

#include <random>

#include "xecrypt/cipher_entries.h"
#include "xecrypt/hex.h"
#include "xecrypt/rsa_records.h"
#include "xecrypt/rsa_test_keys.h"
#include "xecrypt/xecrypt_fixture.h"

namespace kiv::test {
namespace {


using BignumExports = XeCryptFixture;

// Runs each entry on the same pattern of checks: separate buffers, in place, then count 0. Words
// are 4 bytes and elements 8, so the expected strings show which bytes trade places.
TEST_F(BignumExports, ArraysMoveTheirBytesAsTheirElementFormsSay) {
  struct Case {
    ppc::PPCFunc* entry;
    const char* source;
    const char* result;
  } cases[] = {
      {KIV_XECRYPT_ENTRY(XeCryptBnDw_SwapLeBe), "01020304 05060708", "04030201 08070605"},
      {KIV_XECRYPT_ENTRY(XeCryptBnDw_Copy), "01020304 05060708", "01020304 05060708"},
      {KIV_XECRYPT_ENTRY(XeCryptBnQw_SwapLeBe), "0102030405060708 1112131415161718", "0403020108070605 1413121118171615"},
      {KIV_XECRYPT_ENTRY(XeCryptBnQw_SwapDwQw), "0102030405060708 1112131415161718", "0506070801020304 1516171811121314"},
      {KIV_XECRYPT_ENTRY(XeCryptBnQw_SwapDwQwLeBe), "0102030405060708 1112131415161718", "0807060504030201 1817161514131211"},
      {KIV_XECRYPT_ENTRY(XeCryptBnQw_Copy), "0102030405060708 1112131415161718", "0102030405060708 1112131415161718"},
  };
  for (const Case& c : cases) {
    const auto source = Hex(c.source);
    const u32 count = 2;  // two words or two elements
    // The 4 shifts both buffers, so that 8-byte elements no longer start on their natural
    // boundary.
    for (u32 misalign : {0u, 4u}) {
      const u32 in = Place(source, misalign);
      // The 8 extra bytes keep their 0xCC unless an entry moves one element too many.
      const u32 out = Alloc(static_cast<u32>(source.size()) + 8, 0xCC, misalign);
      // The upper half is a marker that a 32-bit result or a truncated pointer would lose.
      const u64 r3 = 0x1234567800000000ull | in;
      EXPECT_EQ(Call(c.entry, {r3, out, count}), r3);  // r3 untouched
      EXPECT_EQ(Read(out, static_cast<u32>(source.size())), Hex(c.result)) << c.result;
      EXPECT_EQ(Read(out + static_cast<u32>(source.size()), 8), std::vector<u8>(8, 0xCC));
      // In place, and with count 0.
      Call(c.entry, {in, in, count});
      EXPECT_EQ(Read(in, static_cast<u32>(source.size())), Hex(c.result));
      // After the in-place call the source already holds the result. For the swaps, moving even
      // one element would put the original order into out, so the check below shows that count 0
      // moves nothing.
      Call(c.entry, {in, out, 0});
      EXPECT_EQ(Read(out, static_cast<u32>(source.size())), Hex(c.result));
    }
  }
  const u32 words = Place(Hex("0102030405060708090a0b0c"));
  // The count is in 4-byte words here, so 2 clears 8 bytes and the third word stays.
  Call(KIV_XECRYPT_ENTRY(XeCryptBnDw_Zero), {words, 2});
  EXPECT_EQ(Read(words, 12), Hex("0000000000000000090a0b0c"));
  const u32 elements = Place(Hex("0102030405060708090a0b0c0d0e0f10ff"));
  // Here the count is in 8-byte elements: 16 bytes are cleared and the 17th, ff, stays.
  Call(KIV_XECRYPT_ENTRY(XeCryptBnQw_Zero), {elements, 2});
  EXPECT_EQ(Read(elements, 17), Hex("00000000000000000000000000000000ff"));
}

TEST_F(BignumExports, PartlyOverlappingSwapsReadEachElementBeforeItIsOverwritten) {
  // Destination one element ahead of the source: each element reversed from the source as it stands
  // when its turn comes (the element before it has just been written there).
  const u32 base = Place(Hex("0102030405060708 1112131415161718 2122232425262728"));
  Call(KIV_XECRYPT_ENTRY(XeCryptBnQw_SwapDwQwLeBe), {base, base + 8, 2});
  // The first step writes 08..01 over the second element. The second step reads that, not the
  // original 11..18, and reverses it back to 01..08.
  EXPECT_EQ(Read(base, 24), Hex("0102030405060708 0807060504030201 0102030405060708"));
  const u32 copy = Place(Hex("0102030405060708 1112131415161718 2122232425262728"));
  Call(KIV_XECRYPT_ENTRY(XeCryptBnQw_Copy), {copy, copy + 8, 2});
  // Copy differs from the swaps under the same overlap: the third element receives the original
  // 11..18, so the source is moved as if read completely before the first write.
  EXPECT_EQ(Read(copy, 24), Hex("0102030405060708 0102030405060708 1112131415161718"));
}

TEST_F(BignumExports, CompareAndInverseFillAllOfR3) {
  const u32 a = Place(Hex("0000000000000009 0000000000000001"));
  const u32 b = Place(Hex("0000000000000001 0000000000000002"));
  // Elements run from least to most significant, so the last one decides: 1 in a against 2 in b.
  // The larger first element of a does not matter, and the answer is -1 over all 64 bits.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeCompare), {a, b, 2}), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeCompare), {b, a, 2}), 1u);
  // With one element the comparison is 9 against 1, so the order turns round; with none the
  // numbers are equal.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeCompare), {a, b, 1}), 1u);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeCompare), {a, b, 0}), 0u);
  // A count reaching past the guest space answers 0 without an allocation or a fault.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeCompare), {a, b, 0x80000000u}), 0u);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {1}), 1u);
  // The result is the plain inverse modulo 2^64, not its negative: 3 * 0xAAAAAAAAAAAAAAAB is 2 *
  // 2^64 + 1, which wraps to 1.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {3}), 0xAAAAAAAAAAAAAAABull);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {~0ull}), ~0ull);
  // Zero has no inverse, but the call still returns a fixed value.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {0}), 0x20u);
  const u64 high = 0x123456789ABCDEF1ull;  // all 64 bits of r3 are the operand
  // The product wraps in 64 bits and must leave 1. A call that used just the low half of r3 would
  // miss the upper bits.
  EXPECT_EQ(high * Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {high}), 1u);
}

// The raw product is a * b / R mod m with R = 2^(64 * count). The factor 1 / R stays in the
// result, so the expected value includes it.
TEST_F(BignumExports, ModMulIsTheRawMontgomeryProduct) {
  std::mt19937_64 rng(2368);
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  for (u32 count : {1u, 2u, 7u, 16u, 33u, 64u}) {
    Bn m(BN_new()), a(BN_new()), b(BN_new());
    // The modulus must be odd, since an even one has no inverse modulo a power of two.
    BN_rand(m.get(), static_cast<int>(64 * count), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
    // Both factors are kept below the modulus.
    BN_rand_range(a.get(), m.get());
    BN_rand_range(b.get(), m.get());
    const u32 m_at = Place(ToBnQw(m.get(), count));
    const u32 a_at = Place(ToBnQw(a.get(), count));
    const u32 b_at = Place(ToBnQw(b.get(), count));
    // The first element of the array is the least significant one, and the product needs the
    // inverse of that element alone.
    const u64 inverse = Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {Load64(m_at)});
    // C aliases A.
    Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModMul), {a_at, b_at, a_at, inverse, m_at, count});
    Bn r(BN_new()), expected(BN_new());
    BN_one(r.get());
    // Shifting 1 left by 64 * count makes R; the next call turns it into its inverse modulo m.
    BN_lshift(r.get(), r.get(), static_cast<int>(64 * count));
    BN_mod_inverse(r.get(), r.get(), m.get(), ctx.get());
    BN_mod_mul(expected.get(), a.get(), b.get(), m.get(), ctx.get());
    BN_mod_mul(expected.get(), expected.get(), r.get(), m.get(), ctx.get());
    EXPECT_EQ(Read(a_at, 8 * count), ToBnQw(expected.get(), count)) << "count " << count;
  }
  const u32 seven = Place(Hex("0000000000000007"));
  const u32 c = Alloc(8, 0xCC);
  const u64 inverse = Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModInv), {7});
  Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModMul), {Place(Hex("0000000000000003")), Place(Hex("0000000000000005")), c, inverse, seven, 1});
  // 2^64 mod 7 is 2, whose inverse is 4. 3 * 5 = 15 is 1 mod 7, so the result is 1 * 4 = 4.
  EXPECT_EQ(Load64(c), 4u);
  // One below and one above the counts of 1 to 64 used above. The buffers have room for 65
  // elements, so the count itself is what stops the call.
  for (u32 count : {0u, 65u}) {
    const u32 out = Alloc(8 * 65, 0xCC);
    const u32 big = Alloc(8 * 65, 1);
    Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeModMul), {big, big, out, 1, big, count});
    EXPECT_EQ(Read(out, 8 * 65), std::vector<u8>(8 * 65, 0xCC));
  }
}

TEST_F(BignumExports, RsaThroughTheGuestEntries) {
  auto rsa = LoadRsaKey(kRsaKey2048_F4);
  const auto key = MakeRsaKey(rsa.get());
  const u32 key_at = Place(key);
  std::mt19937_64 rng(2342);
  auto value = RandomBytes(rng, 256);
  // Element 31 is the most significant of 32, and its first byte is the top byte of the number.
  // Zero there keeps the value under a 2048-bit modulus, so the round trip returns it unchanged.
  value[8 * 31] = 0;  // below N
  const u32 in = Place(value);
  const u32 signed_at = Alloc(256);
  const u32 back = Alloc(256);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPrvCrypt), {in, signed_at, key_at}), 1u);
  // The public operation undoes the private one, which checks both without a stored result.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPubCrypt), {signed_at, back, key_at}), 1u);
  EXPECT_EQ(Read(back, 256), value);
  // The output may be the input.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPubCrypt), {signed_at, signed_at, key_at}), 1u);
  EXPECT_EQ(Read(signed_at, 256), value);
  // Refusals: a count of 1 or 65, a key whose count word is not readable.
  const u32 canary = Alloc(8 * 65, 0xCD);
  for (u32 count : {1u, 65u}) {
    auto bad = key;
    StoreBE<u32>(bad.data(), count);
    // The record grows to 16 + 28 * 65 = 1836 bytes, filled with 3, so that it is readable in full
    // even for a count of 65. The refusal then rests on the count, not on a short record.
    bad.resize(16 + 28 * 65, 3);
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPubCrypt), {Alloc(8 * 65, 0), canary, Place(bad)}), 0u);
  }
  // Neither operation can read its count from this page, and both must answer 0 instead of
  // faulting.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPubCrypt), {in, canary, kNoAccessPage}), 0u);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPrvCrypt), {in, canary, kNoAccessPage}), 0u);
  // An output on the read-only page: nothing is computed into it.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwNeRsaPubCrypt), {in, kReadOnlyPage, key_at}), 0u);
  // One look at the canary covers the refused calls that named it as output.
  EXPECT_EQ(Read(canary, 8 * 65), std::vector<u8>(8 * 65, 0xCD));
}

}  // namespace
}  // namespace kiv::test
