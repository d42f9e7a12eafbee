// The RC4 exports against RFC 6229 and OpenSSL's RC4_KEY: keystreams through the one-shot and
// through a record in chunks of any size, and the record's 258 bytes.
#include "openssl_oracle.h"
#include <openssl/rc4.h>

#include <random>

#include "openssl_oracle.h"
#include "xecrypt_fixture.h"

// Compares the exports with OpenSSL's RC4 on the same keys. XeCryptRc4 takes key and data in one
// call, while XeCryptRc4Key fills a record that XeCryptRc4Ecb then advances, so successive calls
// continue one keystream. The data is changed in place, and restoring it needs the record to be
// keyed again.
KIV_DECLARE_IMP(XeCryptRc4Key);
KIV_DECLARE_IMP(XeCryptRc4Ecb);
KIV_DECLARE_IMP(XeCryptRc4);

namespace kiv::test {
namespace {

class Rc4ExportsTest : public XeCryptFixture {};

std::vector<u8> OpenSslKeystream(std::span<const u8> key, size_t size) {
  RC4_KEY state;
  RC4_set_key(&state, static_cast<int>(key.size()), key.data());
  // RC4 XORs its keystream into the data, so zeros come out as the keystream itself.
  std::vector<u8> zeros(size), out(size);
  RC4(&state, size, zeros.data(), out.data());
  return out;
}

TEST_F(Rc4ExportsTest, Rfc6229KeystreamsThroughTheOneShotAndTheRecord) {
  // RFC 6229, the 40-bit key 0x0102030405: keystream bytes 0 to 31.
  const std::vector<u8> rfc_key = {0x01, 0x02, 0x03, 0x04, 0x05};
  const std::vector<u8> rfc_stream = {0xB2, 0x39, 0x63, 0x05, 0xF0, 0x3D, 0xC0, 0x27, 0xCC, 0xC3, 0x52,
                                      0x4A, 0x0A, 0x11, 0x18, 0xA8, 0x69, 0x82, 0x94, 0x4F, 0x18, 0xFC,
                                      0x82, 0xD5, 0x89, 0xC4, 0x03, 0xA4, 0x7A, 0x0D, 0x09, 0x19};
  // Checks the oracle against the published bytes first, since the comparisons below rest on it.
  EXPECT_EQ(OpenSslKeystream(rfc_key, 32), rfc_stream);

  std::mt19937 random(6229);
  for (size_t key_size : {1u, 5u, 7u, 8u, 16u, 24u, 32u, 256u, 300u}) {
    SCOPED_TRACE(key_size);
    const auto key = key_size == 5 ? rfc_key : PatternBytes(key_size, static_cast<u32>(key_size));
    // The key schedule makes 256 steps and uses one key byte in each, so bytes past 256 have no
    // effect: the 300-byte key must act like its first 256 bytes.
    const auto expected = OpenSslKeystream(std::span(key).first(std::min<size_t>(key.size(), 256)), 4112);
    const u32 key_address = Place(key);

    const u32 data = Alloc(4112, 0);
    Call(KIV_XECRYPT_ENTRY(XeCryptRc4), {key_address, key.size(), data, 4112});
    EXPECT_EQ(Read(data, 4112), expected);

    const u32 record = Alloc(258);
    Call(KIV_XECRYPT_ENTRY(XeCryptRc4Key), {record, key_address, key.size()});
    const u32 chunked = Alloc(4112, 0);
    for (u32 done = 0; done < 4112;) {
      // A chunk may be 0, which tests an empty call and leaves done where it is; the loop then
      // draws again. The minimum keeps the last chunk inside the buffer.
      const u32 chunk = std::min<u32>(random() % 300, 4112 - done);
      Call(KIV_XECRYPT_ENTRY(XeCryptRc4Ecb), {record, chunked + done, chunk});
      done += chunk;
    }
    EXPECT_EQ(Read(chunked, 4112), expected);
  }
}

TEST_F(Rc4ExportsTest, RecordHoldsTheStateOfRc4Key) {
  const auto key = PatternBytes(16, 9);
  RC4_KEY oracle;
  RC4_set_key(&oracle, 16, key.data());
  // The nonzero fill shows that the two zero bytes at 256 and 257 are written by the key call.
  const u32 record = Alloc(258, 0x77);
  Call(KIV_XECRYPT_ENTRY(XeCryptRc4Key), {record, Place(key), 16});
  // Compared one by one because the record stores single bytes, while OpenSSL's element type may
  // be wider.
  for (int n = 0; n < 256; ++n) ASSERT_EQ(*Host(record + n), oracle.data[n]) << "S[" << n << "]";
  EXPECT_EQ(*Host(record + 256), 0);
  EXPECT_EQ(*Host(record + 257), 0);

  std::vector<u8> data(300, 0x11), oracle_out(300);
  RC4(&oracle, 300, data.data(), oracle_out.data());
  const u32 buffer = Place(data);
  Call(KIV_XECRYPT_ENTRY(XeCryptRc4Ecb), {record, buffer, 300});
  EXPECT_EQ(Read(buffer, 300), oracle_out);
  // The state is permuted while the keystream is made, so the table has to match again after the
  // 300 bytes, along with both indices.
  for (int n = 0; n < 256; ++n) ASSERT_EQ(*Host(record + n), oracle.data[n]) << "S[" << n << "]";
  EXPECT_EQ(*Host(record + 256), 44) << "i = 300 mod 256";
  EXPECT_EQ(*Host(record + 256), oracle.x);
  EXPECT_EQ(*Host(record + 257), oracle.y);

  // Re-keyed, the same call restores the plain bytes.
  Call(KIV_XECRYPT_ENTRY(XeCryptRc4Key), {record, Place(key), 16});
  Call(KIV_XECRYPT_ENTRY(XeCryptRc4Ecb), {record, buffer, 300});
  EXPECT_EQ(Read(buffer, 300), data);
}

TEST_F(Rc4ExportsTest, KeyOfLengthZeroChangesNothing) {
  const u32 record = Alloc(258, 0x77);
  const u32 data = Alloc(16, 0x42);
  Call(KIV_XECRYPT_ENTRY(XeCryptRc4Key), {record, Place({1, 2, 3}), 0});
  // With no key bytes there is nothing to schedule, and the record must keep its fill, indices
  // included.
  EXPECT_EQ(Read(record, 258), std::vector<u8>(258, 0x77));
  // The one-shot follows the same rule: with key length 0, the data comes back as it went in.
  Call(KIV_XECRYPT_ENTRY(XeCryptRc4), {Place({1, 2, 3}), 0, data, 16});
  EXPECT_EQ(Read(data, 16), std::vector<u8>(16, 0x42));
}

}  // namespace
}  // namespace kiv::test
