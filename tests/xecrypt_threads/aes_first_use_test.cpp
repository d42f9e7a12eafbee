// The AES engine is chosen at its first use. Each test runs in a fresh process, so here sixteen
// threads make that first use together and every one must get correct ciphertext.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/xecrypt/aes.h"

namespace kiv::kernel::xecrypt {
namespace {

TEST(AesFirstUse, SixteenThreadsAtOnceAllGetTheCipher) {
  // FIPS 197 Appendix C.1.
  const u8 key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                      0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  const u8 plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const u8 cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                         0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 16) std::this_thread::yield();
      AesState128 state;
      AesKeyExpand128(state, key);
      u8 out[16];
      AesEcbBlock(state, plain, out, 1);
      if (std::memcmp(out, cipher, 16) != 0) wrong.fetch_add(1);
      AesEcbBlock(state, out, out, 0);
      if (std::memcmp(out, plain, 16) != 0) wrong.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kiv::kernel::xecrypt
