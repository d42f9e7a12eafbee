// The HMAC exports against RFC 2202 (through OpenSSL's HMAC), with the console's one departure:
// keys over 64 bytes are cut to 64, not hashed.
#include <string>

#include "openssl_oracle.h"
#include "xecrypt_fixture.h"

// Computes MACs through guest calls and compares them with EvpHmac. MacCases puts the SHA-1 and
// MD5 entries in one table, so that the same tests run over both. OneShot and InPieces are two
// routes to the same MAC, the first in a single call and the second over a record with Init,
// Update and Final. Verify exists here for SHA-1 alone and has its own test, which checks the
// answer in the guest's r3 and not any output bytes.
KIV_DECLARE_IMP(XeCryptHmacShaInit);
KIV_DECLARE_IMP(XeCryptHmacShaUpdate);
KIV_DECLARE_IMP(XeCryptHmacShaFinal);
KIV_DECLARE_IMP(XeCryptHmacSha);
KIV_DECLARE_IMP(XeCryptHmacShaVerify);
KIV_DECLARE_IMP(XeCryptHmacMd5Init);
KIV_DECLARE_IMP(XeCryptHmacMd5Update);
KIV_DECLARE_IMP(XeCryptHmacMd5Final);
KIV_DECLARE_IMP(XeCryptHmacMd5);

namespace kiv::test {
namespace {

struct MacCase {
  const char* name;
  ppc::PPCFunc* init;
  ppc::PPCFunc* update;
  ppc::PPCFunc* final;
  ppc::PPCFunc* one_shot;
  const EVP_MD* (*md)();
  // half_size is the size of the matching plain hash record, 88 or 84 bytes, and record_size is
  // twice that: an HMAC record is two hash records in a row.
  u32 mac_size;
  u32 record_size;
  u32 half_size;
};

std::vector<MacCase> MacCases() {
  return {
      {"HMAC-SHA-1", KIV_XECRYPT_ENTRY(XeCryptHmacShaInit), KIV_XECRYPT_ENTRY(XeCryptHmacShaUpdate),
       KIV_XECRYPT_ENTRY(XeCryptHmacShaFinal), KIV_XECRYPT_ENTRY(XeCryptHmacSha), EVP_sha1, 20, 176, 88},
      {"HMAC-MD5", KIV_XECRYPT_ENTRY(XeCryptHmacMd5Init), KIV_XECRYPT_ENTRY(XeCryptHmacMd5Update),
       KIV_XECRYPT_ENTRY(XeCryptHmacMd5Final), KIV_XECRYPT_ENTRY(XeCryptHmacMd5), EVP_md5, 16, 168, 84},
  };
}

struct Rfc2202Case {
  std::vector<u8> key;
  std::vector<u8> data;
};

// The RFC 2202 inputs (the SHA-1 and MD5 suites share their shapes; keys 1 and 3 are 20 bytes for
// SHA-1, 16 for MD5, which the MAC size decides).
std::vector<Rfc2202Case> Rfc2202Cases(u32 mac_size) {
  // Built from strlen, so the terminating zero does not become part of a key or message.
  auto text = [](const char* s) { return std::vector<u8>(s, s + std::strlen(s)); };
  std::vector<u8> key4(25);
  for (u8 i = 0; i < 25; ++i) key4[i] = i + 1;
  return {
      {std::vector<u8>(mac_size, 0x0B), text("Hi There")},
      {text("Jefe"), text("what do ya want for nothing?")},
      {std::vector<u8>(mac_size, 0xAA), std::vector<u8>(50, 0xDD)},
      {key4, std::vector<u8>(50, 0xCD)},
      {std::vector<u8>(mac_size, 0x0C), text("Test With Truncation")},
      {std::vector<u8>(80, 0xAA), text("Test Using Larger Than Block-Size Key - Hash Key First")},
      {std::vector<u8>(80, 0xAA), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")},
  };
}

class HmacExportsTest : public XeCryptFixture {
 protected:
  // The data goes into the first and third spans, cut at a third of its length: 8 bytes become 2
  // and 6.
  std::vector<u8> OneShot(const MacCase& mac, std::span<const u8> key, std::span<const u8> data) {
    const u32 key_address = Place(key);
    const u32 input = Place(data);
    const u32 out = Alloc(32, 0xEE);
    const size_t cut = data.size() / 3;
    // The middle span has address 0 and length 7. It must add nothing, or the MAC would differ
    // from the one over data alone.
    Call(mac.one_shot, {key_address, key.size(), input, cut, 0, 7, input + cut, data.size() - cut, out, 32});
    return Read(out, mac.mac_size);
  }
  // The key is passed to Init only. Final receives just the record, so everything it needs from
  // the key for the outer hash must already be stored there.
  std::vector<u8> InPieces(const MacCase& mac, std::span<const u8> key, std::span<const u8> data) {
    const u32 record = Alloc(mac.record_size);
    Call(mac.init, {record, Place(key), key.size()});
    const u32 input = Place(data);
    const size_t cut = data.size() / 2;
    Call(mac.update, {record, input, cut});
    Call(mac.update, {record, input + cut, data.size() - cut});
    const u32 out = Alloc(32, 0xEE);
    Call(mac.final, {record, out, 32});
    return Read(out, mac.mac_size);
  }
};

TEST_F(HmacExportsTest, Rfc2202CasesWithKeysOverSixtyFourBytesCut) {
  for (const MacCase& mac : MacCases()) {
    int number = 0;
    for (const Rfc2202Case& c : Rfc2202Cases(mac.mac_size)) {
      SCOPED_TRACE(std::string(mac.name) + " case " + std::to_string(++number));
      // An 80-byte key gives the oracle its first 64 bytes. The exports below still receive all
      // 80, so the cutting has to be their own work.
      const std::span<const u8> used_key(c.key.data(), std::min<size_t>(c.key.size(), 64));
      const auto expected = EvpHmac(mac.md(), used_key, c.data);
      EXPECT_EQ(OneShot(mac, c.key, c.data), expected);
      EXPECT_EQ(InPieces(mac, c.key, c.data), expected);
      if (c.key.size() > 64) {
        // Shows that the long-key cases can tell the two rules apart: hashing the 80-byte key
        // first gives another MAC, so an export that did so would fail above.
        EXPECT_NE(expected, EvpHmac(mac.md(), c.key, c.data)) << "RFC 2202 hashes long keys";
      }
    }
  }
}

TEST_F(HmacExportsTest, InitStoresBothHalvesAtCountSixtyFourWithoutBufferBytes) {
  for (const MacCase& mac : MacCases()) {
    SCOPED_TRACE(mac.name);
    const u32 record = Alloc(mac.record_size, 0x5A);
    const auto key = PatternBytes(64, 4);  // exactly one block: used whole
    Call(mac.init, {record, Place(key), 64});
    // Each half has already absorbed one 64-byte block made from the key, so its count starts at
    // 64 and not at 0.
    EXPECT_EQ(Load32(record), 64u);
    EXPECT_EQ(Load32(record + mac.half_size), 64u);
    // This equals half_size - 64, the count and the chaining words: 24 bytes for SHA-1 and 20 for
    // MD5. The buffer follows.
    const u32 state_bytes = 4 + (mac.half_size - 4 - 64);
    for (u32 half : {0u, mac.half_size}) {
      // Surviving fill means that the key block was hashed without being copied into either half's
      // buffer.
      for (u32 i = state_bytes; i < mac.half_size; ++i) ASSERT_EQ(*Host(record + half + i), 0x5A) << half + i;
    }
    EXPECT_EQ(InPieces(mac, key, Bytes("message")), EvpHmac(mac.md(), key, Bytes("message")));
  }
}

TEST_F(HmacExportsTest, MacLengthTwelveWritesTwelveBytes) {
  for (const MacCase& mac : MacCases()) {
    SCOPED_TRACE(mac.name);
    const auto expected = EvpHmac(mac.md(), Bytes("key"), Bytes("data"));
    const u32 out = Alloc(32, 0xEE);
    Call(mac.one_shot, {PlaceString("key"), 3, PlaceString("data"), 4, 0, 0, 0, 0, out, 12});
    std::vector<u8> want(expected.begin(), expected.begin() + 12);
    // 12 is shorter than both MACs, so the remaining 20 bytes must keep the fill.
    want.resize(32, 0xEE);
    EXPECT_EQ(Read(out, 32), want);
  }
}

TEST_F(HmacExportsTest, VerifyAnswersInTheWholeOfR3) {
  const auto key = Bytes("verify key");
  const auto data = Bytes("the signed bytes");
  const auto mac = EvpHmac(EVP_sha1(), key, data);
  auto wrong = mac;
  // Byte 15 lies beyond a 10-byte comparison and within a 20-byte one, so this single MAC serves
  // both outcomes below.
  wrong[15] ^= 1;
  struct Case {
    std::vector<u8> expected;
    u32 length;
    u64 result;
  } cases[] = {
      {mac, 20, 1},
      {mac, 10, 1},
      {wrong, 10, 1},  // only the first 10 bytes are compared
      {wrong, 20, 0},
      {wrong, 0, 1},   // length 0 accepts without reading
      {mac, 21, 0},    // lengths over 20 are refused
  };
  const u32 key_address = Place(key);
  const u32 input = Place(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto expected = c.expected;
    // Gives the 21-byte case readable memory after the MAC, so its refusal comes from the length
    // alone.
    expected.resize(32, 0);
    const u32 expected_address = Place(expected);
    const u64 r3 = Call(KIV_XECRYPT_ENTRY(XeCryptHmacShaVerify),
                        {key_address, key.size(), input, 5, input + 5, data.size() - 5, 0, 0, expected_address, c.length});
    EXPECT_EQ(r3, c.result);
    // The r3 the guest passed is replaced whole.
    context().r3 = 0xFFFFFFFF00000000ull | key_address;
    Call(KIV_XECRYPT_ENTRY(XeCryptHmacShaVerify),
         {0xFFFFFFFF00000000ull | key_address, key.size(), input, data.size(), 0, 0, 0, 0, expected_address, c.length});
    // Compares all 64 bits: an export that wrote only the low half would leave 0xFFFFFFFF00000001
    // for a match, not 1.
    EXPECT_EQ(context().r3, c.result);
  }
}

}  // namespace
}  // namespace kiv::test
