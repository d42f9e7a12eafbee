// The console's own checksums and MACs: RotSum, Random, Parve and ChainAndSumMac. No library has
// them; the vectors are frozen from the independent model in models/console_macs_model.py, beside
// the properties their definitions give.
#include <string>

#include "openssl_oracle.h"
#include "xecrypt_fixture.h"

KIV_DECLARE_IMP(XeCryptRotSumSha);
KIV_DECLARE_IMP(XeCryptRandom);
KIV_DECLARE_IMP(XeCryptParveEcb);
KIV_DECLARE_IMP(XeCryptParveCbcMac);
KIV_DECLARE_IMP(XeCryptChainAndSumMac);

namespace kiv::test {
namespace {

// The model's deterministic bytes.
std::vector<u8> ModelPattern(size_t size, u32 seed) {
  // The i >> 3 term adds 32 per 256 bytes, so the pattern repeats after 2048 bytes and not after
  // 256. With seed 1, byte 8 is 296 + 11 + 1 = 308, cut to 0x34. The frozen vectors depend on this
  // formula. Size 0 gives an empty vector.
  std::vector<u8> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<u8>(i * 37 + seed * 11 + (i >> 3));
  return out;
}

std::string HexOf(const std::vector<u8>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (u8 b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<u8> Concat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class ConsoleMacsTest : public XeCryptFixture {
 protected:
  // The digest buffer starts as 0xEE and at most 20 bytes are read back, so a shorter length
  // yields a shorter string. The length must stay within the 32 bytes allocated.
  std::string RotSum(const std::vector<u8>& a, const std::vector<u8>& b, u32 length = 20) {
    const u32 digest = Alloc(32, 0xEE);
    Call(KIV_XECRYPT_ENTRY(XeCryptRotSumSha), {Place(a), a.size(), Place(b), b.size(), digest, length});
    return HexOf(Read(digest, length < 20 ? length : 20));
  }
  std::vector<u8> Parve(const std::vector<u8>& key, const std::vector<u8>& table, const std::vector<u8>& block) {
    const u32 out = Alloc(8);
    Call(KIV_XECRYPT_ENTRY(XeCryptParveEcb), {Place(key), Place(table), Place(block), out});
    return Read(out, 8);
  }
  std::vector<u8> CbcMac(const std::vector<u8>& key, const std::vector<u8>& table, const std::vector<u8>& iv,
                         const std::vector<u8>& data, u32 length) {
    const u32 out = Alloc(8);
    const u32 iv_address = Place(iv);
    Call(KIV_XECRYPT_ENTRY(XeCryptParveCbcMac), {Place(key), Place(table), iv_address, Place(data), length, out});
    // This has to be an EXPECT: gtest's fatal ASSERT macros need a function returning void, and
    // this helper returns a vector.
    EXPECT_EQ(Read(iv_address, 8), iv) << "the initial value is not written";
    return Read(out, 8);
  }
  // The count is in 32-bit words, not bytes, so data must cover 4 * count bytes. Both keys are
  // pairs of words, and the result keeps the order of the two output words.
  std::pair<u32, u32> ChainAndSum(u32 p0, u32 p1, u32 q0, u32 q1, u32 data, u32 count) {
    const u32 p = Alloc(8), q = Alloc(8), out = Alloc(8);
    Store32(p, p0), Store32(p + 4, p1), Store32(q, q0), Store32(q + 4, q1);
    Call(KIV_XECRYPT_ENTRY(XeCryptChainAndSumMac), {p, q, data, count, out});
    return {Load32(out), Load32(out + 4)};
  }
  u32 Words(const std::vector<u8>& bytes) { return Place(bytes); }
};

TEST_F(ConsoleMacsTest, RotSumMatchesTheModel) {
  EXPECT_EQ(RotSum(std::vector<u8>{'a', 'b', 'c'}, std::vector<u8>{'d', 'e', 'f', 'g'}),
            "1e9dfa980eb63e835629863159f7a5b7c0843c62");
  EXPECT_EQ(RotSum(ModelPattern(4, 1), ModelPattern(12, 2)), "19fc4a759bed54682e0c1ddbb07d1fbc0b423ee5");
  EXPECT_EQ(RotSum(Concat({ModelPattern(4, 1), ModelPattern(12, 2)}), {}), "9894c3aec1bdcc10356eceacbea411cf4313d93a")
      << "each input is cut into words from its own start";
  // Read as big-endian 64-bit words, this input is all ones and then 1. Their sum is 2^64, so
  // adding them carries out of the word.
  EXPECT_EQ(RotSum(Concat({std::vector<u8>(8, 0xFF), {0, 0, 0, 0, 0, 0, 0, 1}}), {}),
            "ea14e727d980bcd0afda6d1f5ff230486837bf47");
  EXPECT_EQ(RotSum(ModelPattern(100, 3), ModelPattern(37, 4)), "1075e1edb6a4b131f1e4fd12533ecf5ca31d4d7c");
  EXPECT_EQ(RotSum(ModelPattern(4096, 5), ModelPattern(4096, 6)), "79618b123714b3989311a911f9d67aa83ef9dfd1");
}

TEST_F(ConsoleMacsTest, RotSumOfShortInputsHashesZeroAndOnesBlocks) {
  const std::vector<u8> a = {1, 2, 3}, b = {4, 5, 6, 7, 8, 9, 10};
  // Neither 3 nor 7 bytes fills a word, and the two inputs are not joined although they make ten,
  // so the leading block stays zero and the trailing one all ones. The inputs themselves are still
  // hashed in between: 64 + 3 + 7 + 64 = 138 bytes.
  const auto expected =
      EvpDigest(EVP_sha1(), Concat({std::vector<u8>(64, 0), a, b, std::vector<u8>(64, 0xFF)}));
  EXPECT_EQ(RotSum(a, b), HexOf(expected));
  EXPECT_EQ(RotSum(a, b, 7), HexOf(std::vector<u8>(expected.begin(), expected.begin() + 7)));
  // Called directly because RotSum would read back no bytes for length 0 and so prove nothing.
  // Here all 20 bytes must keep their 0xEE.
  const u32 digest = Alloc(20, 0xEE);
  Call(KIV_XECRYPT_ENTRY(XeCryptRotSumSha), {Place(a), 3, Place(b), 7, digest, 0});
  EXPECT_EQ(Read(digest, 20), std::vector<u8>(20, 0xEE));
}

TEST_F(ConsoleMacsTest, RandomFillsTheConstantByteAndKeepsR3) {
  const u32 buffer = Alloc(16, 0x11);
  // The upper half is set to show that the address comes from the low 32 bits while all 64 bits
  // come back unchanged.
  const u64 r3 = 0xABCD000000000000ull | buffer;
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptRandom), {r3, 5}), r3);
  EXPECT_EQ(Read(buffer, 16), Concat({std::vector<u8>(5, 0xFD), std::vector<u8>(11, 0x11)}));
}

TEST_F(ConsoleMacsTest, ParveMatchesTheModel) {
  const auto key = ModelPattern(8, 7), table = ModelPattern(256, 8);
  EXPECT_EQ(HexOf(Parve(key, table, ModelPattern(8, 9))), "f09542c98a370fc6");
  EXPECT_EQ(HexOf(Parve(key, table, ModelPattern(8, 10))), "c77e59b1392ada65");
  EXPECT_EQ(HexOf(Parve(key, table, ModelPattern(8, 11))), "8ddd3bf704bab532");
  const auto iv = ModelPattern(8, 12), data = ModelPattern(40, 13);
  // Lengths 0 and 7 share a MAC, as do 8 and 15, because a trailing partial block is ignored.
  // Length 40 covers five blocks.
  const struct {
    u32 length;
    const char* mac;
  } macs[] = {{0, "84a9cef3183d6287"},  {7, "84a9cef3183d6287"},  {8, "9469f64c62119c38"},
              {15, "9469f64c62119c38"}, {16, "f881f5b390569d13"}, {40, "f470ce0c0fc4cb14"}};
  for (const auto& m : macs) EXPECT_EQ(HexOf(CbcMac(key, table, iv, data, m.length)), m.mac) << m.length;
  // Below one block the MAC is the initial value; one block is the transform of (iv ^ block).
  EXPECT_EQ(CbcMac(key, table, iv, data, 7), iv);
  std::vector<u8> mixed(8);
  for (int i = 0; i < 8; ++i) mixed[i] = iv[i] ^ data[i];
  EXPECT_EQ(CbcMac(key, table, iv, data, 8), Parve(key, table, mixed));
}

TEST_F(ConsoleMacsTest, ParveWithAZeroTableIsTheIdentityAndMayWorkInPlace) {
  const auto block = ModelPattern(8, 20);
  EXPECT_EQ(Parve(ModelPattern(8, 21), std::vector<u8>(256, 0), block), block);
  const auto key = ModelPattern(8, 7), table = ModelPattern(256, 8);
  const u32 in_place = Place(block);
  Call(KIV_XECRYPT_ENTRY(XeCryptParveEcb), {Place(key), Place(table), in_place, in_place});
  EXPECT_EQ(Read(in_place, 8), Parve(key, table, block));
}

TEST_F(ConsoleMacsTest, ChainAndSumMacMatchesTheModel) {
  // Words are taken in pairs, so counts 0 and 1 agree, and so do 2 and 3. With no pair, the
  // outputs equal the second words of q and p modulo 2^31 - 1: 0x76543210 is already below that,
  // and 0x89ABCDEF - 0x7FFFFFFF = 0x09ABCDF0.
  const struct {
    u32 count;
    u32 out0, out1;
  } cases[] = {{0, 0x76543210, 0x09abcdf0},  {1, 0x76543210, 0x09abcdf0},  {2, 0x6eb946e1, 0x7f2951d6},
               {3, 0x6eb946e1, 0x7f2951d6},  {10, 0x7db8536c, 0x664eb489}, {101, 0x7c5dbbc1, 0x07730da1}};
  for (const auto& c : cases) {
    const u32 data = Words(ModelPattern(4 * c.count, 14));
    EXPECT_EQ(ChainAndSum(0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, data, c.count),
              std::make_pair(c.out0, c.out1))
        << c.count;
  }
  const u32 ones = Words(std::vector<u8>(4000000, 0xFF));
  EXPECT_EQ(ChainAndSum(0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, ones, 1000000),
            std::make_pair(0x427ccc94u, 0x1f10cf29u));
  // Reduced, these keys are (1, 0) and (0, 1). The second output, 0x0016e360, is 1,500,000, which
  // is 3 for each of the 500,000 word pairs.
  EXPECT_EQ(ChainAndSum(0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, ones, 1000000),
            std::make_pair(0x00000003u, 0x0016e360u));
}

TEST_F(ConsoleMacsTest, ChainAndSumMacReducesItsKeysFirst) {
  const u32 data = Words(ModelPattern(40, 15));
  // Keys count modulo 2^31 - 1, so 0x7FFFFFFF acts as 0, and 0xFFFFFFFF, being 2 * 0x7FFFFFFF + 1,
  // acts as 1.
  EXPECT_EQ(ChainAndSum(0, 0, 0, 0, data, 10), std::make_pair(0u, 0u));
  EXPECT_EQ(ChainAndSum(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, data, 10), std::make_pair(0u, 0u));
  EXPECT_EQ(ChainAndSum(0xFFFFFFFF, 5, 0xFFFFFFFF, 9, data, 10), ChainAndSum(1, 5, 1, 9, data, 10));
  EXPECT_EQ(ChainAndSum(3, 5, 7, 9, data, 9), ChainAndSum(3, 5, 7, 9, data, 8));
}

}  // namespace
}  // namespace kiv::test
