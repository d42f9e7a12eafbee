// What every XeCrypt export shares: the stop checks, r3 left as the guest passed it, arguments 9
// and 10 from the caller's stack, and spans checked before anything is written.
#include "base/thread_stop.h"
#include "hash_cases.h"

KIV_DECLARE_IMP(XeCryptHmacSha);
KIV_DECLARE_IMP(XeCryptRc4);
KIV_DECLARE_IMP(XeCryptHmacShaVerify);
KIV_DECLARE_IMP(XeCryptDesKey);
KIV_DECLARE_IMP(XeCryptDesCbc);
KIV_DECLARE_IMP(XeCryptChainAndSumMac);

namespace kiv::test {
namespace {

class XeCryptFrameTest : public XeCryptFixture {};

TEST_F(XeCryptFrameTest, StopRequestOnEntryTouchesNothing) {
  const u32 record = Alloc(88, 0x5A);
  const u32 input = PlaceString("abc");
  const u64 r3 = 0xDEADBEEF00000000ull | record;
  RequestStop();
  EXPECT_THROW(Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {r3, input, 3}), ThreadStop);
  EXPECT_EQ(context().r3, r3);
  EXPECT_EQ(Read(record, 88), std::vector<u8>(88, 0x5A));
  const u32 digest = Alloc(20, 0xEE);
  EXPECT_THROW(Call(KIV_XECRYPT_ENTRY(XeCryptSha), {input, 3, 0, 0, 0, 0, digest, 20}), ThreadStop);
  EXPECT_EQ(Read(digest, 20), std::vector<u8>(20, 0xEE));
}

TEST_F(XeCryptFrameTest, VoidExportsKeepAllOfR3) {
  const u32 record = Alloc(88);
  const u64 r3 = 0xFEDCBA9800000000ull | record;
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptShaInit), {r3}), r3);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {r3, PlaceString("abc"), 3}), r3);
  EXPECT_EQ(Load32(record), 3u) << "the low word is the record address";
}

TEST_F(XeCryptFrameTest, ArgumentsNineAndTenComeFromTheStack) {
  const u32 mac = Alloc(20, 0xEE);
  Call(KIV_XECRYPT_ENTRY(XeCryptHmacSha), {PlaceString("k"), 1, PlaceString("data"), 4, 0, 0, 0, 0, mac, 5});
  const auto expected = EvpHmac(EVP_sha1(), Bytes("k"), Bytes("data"));
  EXPECT_EQ(Read(mac, 5), std::vector<u8>(expected.begin(), expected.begin() + 5));
  EXPECT_EQ(*Host(mac + 5), 0xEE);
}

TEST_F(XeCryptFrameTest, ASpanThatFailsItsCheckWritesNothing) {
  const u32 record = Alloc(88, 0x5A);
  const u32 digest = Alloc(20, 0xEE);
  const u32 input = PlaceString("abc");
  struct Case {
    const char* what;
    u32 address;
    u32 length;
  } inputs[] = {
      {"into the no-access page", kNoAccessPage - 2, 3},
      {"inside the no-access page", kNoAccessPage + 100, 1},
      {"wrapping 2^32", 0xFFFFFFF0, 0x20},
      {"at address 0", 0, 3},
  };
  for (const Case& c : inputs) {
    SCOPED_TRACE(c.what);
    Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, c.address, c.length});
    EXPECT_EQ(Read(record, 88), std::vector<u8>(88, 0x5A));
    Call(KIV_XECRYPT_ENTRY(XeCryptSha), {input, 3, 0, 0, 0, 0, c.address, c.length});
    Call(KIV_XECRYPT_ENTRY(XeCryptRc4), {input, 3, c.address, c.length});
    // A bad record: the digest is not written either.
    Call(KIV_XECRYPT_ENTRY(XeCryptShaFinal), {c.address, digest, 20});
    EXPECT_EQ(Read(digest, 20), std::vector<u8>(20, 0xEE));
  }
  // The verify answers 0 when a span fails, whatever it would have compared.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptHmacShaVerify), {kNoAccessPage, 4, input, 3, 0, 0, 0, 0, digest, 0}), 0u);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptHmacShaVerify), {input, 3, input, 3, 0, 0, 0, 0, digest, 0}), 1u);
  // CBC whose output runs into the read-only page: neither the output nor the feed is written.
  const u32 des = Alloc(128);
  Call(KIV_XECRYPT_ENTRY(XeCryptDesKey), {des, Place({1, 2, 3, 4, 5, 6, 7, 8})});
  const u32 feed = Alloc(8, 0x33);
  const u32 data = Alloc(64, 0x44);
  const auto before = Read(kReadOnlyPage - 32, 32);
  Call(KIV_XECRYPT_ENTRY(XeCryptDesCbc), {des, data, 64, kReadOnlyPage - 32, feed, 1});
  EXPECT_EQ(Read(feed, 8), std::vector<u8>(8, 0x33));
  EXPECT_EQ(Read(kReadOnlyPage - 32, 32), before);
  // A word count whose byte length passes 4 GiB fails its check instead of wrapping.
  const u32 mac = Alloc(8, 0x55);
  Call(KIV_XECRYPT_ENTRY(XeCryptChainAndSumMac), {input, input, data, 0x40000001, mac});
  EXPECT_EQ(Read(mac, 8), std::vector<u8>(8, 0x55));
  // Reading the read-only page is fine; writing it is refused.
  Call(KIV_XECRYPT_ENTRY(XeCryptSha), {kReadOnlyPage, 100, 0, 0, 0, 0, digest, 20});
  EXPECT_EQ(Read(digest, 20), EvpDigest(EVP_sha1(), std::vector<u8>(100, 0xA5)));
  Call(KIV_XECRYPT_ENTRY(XeCryptSha), {input, 3, 0, 0, 0, 0, kReadOnlyPage, 20});
  Call(KIV_XECRYPT_ENTRY(XeCryptShaInit), {kReadOnlyPage});
  EXPECT_EQ(Read(kReadOnlyPage, 100), std::vector<u8>(100, 0xA5));
}

}  // namespace
}  // namespace kiv::test
