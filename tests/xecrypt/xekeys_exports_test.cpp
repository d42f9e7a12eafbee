// The XeKeys exports through their guest entries: wrapped keys used for AES-CBC and HMAC-SHA-1
// against OpenSSL under the unwrapped key, the refusals that read no stack argument, the warnings of
// the two unimplemented exports.
#include "xecrypt/openssl_oracle.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/capture_sink.h"
#include "kernel/settings.h"
#include "xecrypt/cipher_entries.h"
#include "xecrypt/hex.h"
#include "xecrypt/xecrypt_fixture.h"

namespace kiv::test {
namespace {


// The inherited Call sets r1 to the fixture's own stack pointer, so tests that need another stack
// address set the registers here. There is no stack branch: at most eight values fit, r3 to r10.
class XeKeysExports : public XeCryptFixture {
 protected:
  // Calls an export with r1 where the test puts it (for a stack argument on the no-access page).
  u64 CallWithStack(ppc::PPCFunc* function, u32 r1, std::initializer_list<u64> registers) {
    ppc::PPCContext& ctx = context();
    size_t n = 0;
    for (u64 value : registers) (n == 0 ? ctx.r3 : (&ctx.r4)[n - 1]) = value, ++n;
    ctx.r1 = r1;
    function(ctx, space_.GetVirtualMembase());
    return ctx.r3;
  }
};

std::vector<u8> OpenSslCbc(const std::vector<u8>& key, const std::vector<u8>& iv, const std::vector<u8>& data,
                           bool encrypt) {
  return EvpCipher(EVP_aes_128_cbc(), key, iv, data, encrypt);
}

std::vector<u8> OpenSslHmac(const std::vector<u8>& key, const std::vector<u8>& message) {
  return EvpHmac(EVP_sha1(), key, message);
}

TEST_F(XeKeysExports, WrappedKeysWorkAsTheirTitleKeys) {
  std::mt19937_64 rng(2557);
  for (int trial = 0; trial < 4; ++trial) {
    const auto key = RandomBytes(rng, 16);
    const u32 wrapped = Alloc(16);
    // The upper half of the register is filled with junk to show that the export uses the low 32
    // bits as the address.
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysObscureKey), {0xFFFF000000000000ull | Place(key), wrapped}), 0u);
    EXPECT_NE(Read(wrapped, 16), key);
    const u32 again = Alloc(16);
    Call(KIV_XECRYPT_ENTRY(XeKeysObscureKey), {Place(key), again});
    // Wrapping is repeatable: the same key gives the same 16 bytes on a second call.
    EXPECT_EQ(Read(again, 16), Read(wrapped, 16));

    const auto iv = RandomBytes(rng, 16);
    const auto data = RandomBytes(rng, 16 * 9);
    for (bool encrypt : {true, false}) {
      const u32 in = Place(data);
      const u32 out = Alloc(static_cast<u32>(data.size()));
      const u32 feed = Place(iv);
      EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysAesCbcUsingKey), {wrapped, in, data.size(), out, feed, encrypt}), 0u);
      const auto expected = OpenSslCbc(key, iv, data, encrypt);
      EXPECT_EQ(Read(out, static_cast<u32>(data.size())), expected);
      // CBC chains on the last ciphertext block, which is the output when encrypting and the input
      // when decrypting. The export leaves it in the feed buffer, so a following call could
      // continue the stream.
      const auto& last = encrypt ? expected : data;
      EXPECT_EQ(Read(feed, 16), std::vector<u8>(last.end() - 16, last.end()));
    }

    // HMAC over three spans, the output length (argument 9) cut to 12 bytes.
    const auto message = RandomBytes(rng, 90);
    const u32 m = Place(message);
    const u32 mac = Alloc(20, 0xCC);
    // The spans of 10, 50 and 30 bytes make up the 90-byte message, so the MAC must equal one
    // taken over it in a single piece. The ninth argument, 12, is passed on the stack.
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysHmacShaUsingKey), {wrapped, m, 10, m + 10, 50, m + 60, 30, mac, 12}), 0u);
    auto expected = OpenSslHmac(key, message);
    expected.resize(12);
    // The 8 bytes behind the shortened MAC must keep their 0xCC fill.
    expected.resize(20, 0xCC);
    EXPECT_EQ(Read(mac, 20), expected);
  }
}

TEST_F(XeKeysExports, SlotNineteenMacsWithTheSettingsKey) {
  // The default key is the first 16 bytes of SHA-1 of its label.
  u8 label_hash[20];
  const std::string label = "kivkernel XeKeys slot 0x19 HMAC key";
  SHA1(reinterpret_cast<const u8*>(label.data()), label.size(), label_hash);
  const kernel::KernelSettings settings;
  const auto key = settings.xekeys_slot19_hmac_key.GetDefault();
  // The comparison runs over the key's length, so it covers the leading part of the 20-byte hash.
  // The test spells out the label itself, so a changed default fails here.
  ASSERT_TRUE(std::equal(key.begin(), key.end(), label_hash));
  u8 obscuring_hash[20];
  const std::string obscuring = "kivkernel XeKeys obscuring key";
  SHA1(reinterpret_cast<const u8*>(obscuring.data()), obscuring.size(), obscuring_hash);
  const auto obscuring_key = settings.xekeys_obscuring_key.GetDefault();
  EXPECT_TRUE(std::equal(obscuring_key.begin(), obscuring_key.end(), obscuring_hash));

  const auto message = Hex("000102030405060708090a0b0c0d0e0f10111213");
  const u32 mac = Alloc(24, 0xCC);
  // The two further spans are empty. A length of 40 is asked for, but SHA-1 yields 20 bytes, and
  // the 4 bytes after them must stay 0xCC.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysHmacSha), {0x19, Place(message), 20, 0, 0, 0, 0, mac, 40}), 0u);
  auto expected = OpenSslHmac(std::vector<u8>(key.begin(), key.end()), message);
  expected.resize(24, 0xCC);
  EXPECT_EQ(Read(mac, 24), expected);
}

TEST_F(XeKeysExports, RefusalsReadNoStackArgument) {
  // r1 + 0x54, the output length, lies on the no-access page.
  const u32 r1 = kNoAccessPage - 0x54;
  const u32 input = Alloc(16, 1);
  // 0x18 and 0x1A are the neighbours of the accepted 0x19, and 0x119 shares its low byte, so an
  // index cut to 8 bits would be caught.
  for (u32 index : {0x18u, 0x1Au, 0x119u}) {
    const u32 mac = Alloc(20, 0xCC);
    EXPECT_EQ(CallWithStack(KIV_XECRYPT_ENTRY(XeKeysHmacSha), r1, {0xFFFFFFFF00000000ull | index, input, 16, 0, 0, 0, 0, mac}),
              0xC0000001u);
    EXPECT_EQ(Read(mac, 20), std::vector<u8>(20, 0xCC));
  }
  const u32 mac = Alloc(20, 0xCC);
  // A null wrapped key gives a different status from an unknown slot, and it too is refused before
  // the stack is read.
  EXPECT_EQ(CallWithStack(KIV_XECRYPT_ENTRY(XeKeysHmacShaUsingKey), r1, {0, input, 16, 0, 0, 0, 0, mac}), 0xC000000Du);
  EXPECT_EQ(Read(mac, 20), std::vector<u8>(20, 0xCC));
  // A wrapped key that is not readable is refused with the same status.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysHmacShaUsingKey), {kNoAccessPage, input, 16, 0, 0, 0, 0, mac, 20}), 0xC000000Du);
  // The source is readable here, so the refusal comes from the output page, which does not allow
  // writing.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysObscureKey), {input, kReadOnlyPage}), 0xC000000Du);
  EXPECT_EQ(Read(mac, 20), std::vector<u8>(20, 0xCC));
}

TEST_F(XeKeysExports, UnimplementedSignaturesWarnOnEveryCall) {
  // The sink has to exist before the calls, since it collects what is logged while it lives. Three
  // calls must leave three messages for each export, which a warning given once would not.
  log::CaptureSink sink;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysConsolePrivateKeySign), {0xFFFFFFFFFFFFFFFFull}), 0u);
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeKeysConsoleSignatureVerification), {0xFFFFFFFFFFFFFFFFull}), 0u);
  }
  EXPECT_EQ(sink.Count("unimplemented: XeKeysConsolePrivateKeySign"), 3u);
  EXPECT_EQ(sink.Count("unimplemented: XeKeysConsoleSignatureVerification"), 3u);
  for (const auto& m : sink.Messages()) {
    // Other messages may be captured too, so category and level are checked just for those that
    // start with this prefix.
    if (m.text.starts_with("unimplemented: XeKeys")) {
      EXPECT_EQ(m.category, "kernel");
      EXPECT_EQ(m.level, 4);
    }
  }
}

}  // namespace
}  // namespace kiv::test
