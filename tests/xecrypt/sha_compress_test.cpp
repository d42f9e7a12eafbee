// The instruction-set block functions equal the portable ones on random data.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/xecrypt/cpu_features.h"
#include "kernel/xecrypt/sha_compress.h"
#include "openssl_oracle.h"

namespace kiv::kernel::xecrypt {
namespace {

TEST(ShaCompress, HardwareAndPortableAgree) {
  // The ShaNi functions run SHA instructions, which would fault on a processor without them.
  if (!GetCpuFeatures().sha) GTEST_SKIP() << "no SHA instructions on this CPU";
  for (u32 seed = 0; seed < 16; ++seed) {
    // The message grows from 1 to 16 blocks of 64 bytes, so chaining from block to block is
    // compared as well as a single block.
    const auto data = test::PatternBytes(64 * (1 + seed), seed);
    const auto start = test::PatternBytes(32, seed + 100);
    u32 a1[5], b1[5], a256[8], b256[8];
    // The block functions update the state in place, so each one gets its own copy of the same
    // start; SHA-1 uses the first 20 of the 32 bytes.
    std::memcpy(a1, start.data(), sizeof(a1));
    std::memcpy(b1, start.data(), sizeof(b1));
    std::memcpy(a256, start.data(), sizeof(a256));
    std::memcpy(b256, start.data(), sizeof(b256));
    Sha1CompressPortable(a1, data.data(), 1 + seed);
    Sha1CompressShaNi(b1, data.data(), 1 + seed);
    Sha256CompressPortable(a256, data.data(), 1 + seed);
    Sha256CompressShaNi(b256, data.data(), 1 + seed);
    EXPECT_EQ(0, std::memcmp(a1, b1, sizeof(a1))) << "SHA-1, seed " << seed;
    EXPECT_EQ(0, std::memcmp(a256, b256, sizeof(a256))) << "SHA-256, seed " << seed;
  }
}

TEST(ShaCompress, CpuFeatureRecordIsOneRecord) {
  // Equal addresses show that the calls return a reference to one shared record and not a fresh
  // one.
  EXPECT_EQ(&GetCpuFeatures(), &GetCpuFeatures());
  if (GetCpuFeatures().sha || GetCpuFeatures().aes) {
    EXPECT_TRUE(GetCpuFeatures().sse41);
  }
}

}  // namespace
}  // namespace kiv::kernel::xecrypt
