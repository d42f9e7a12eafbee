/*
 * Checks values that lie in host memory in the guest's big-endian order, and the guest pointers
 * built on them. The value tests write through be<> and look at the raw bytes, so a swap missing
 * on both sides cannot cancel out; the atomic tests do the same for loads, stores, exchanges and
 * compare-exchange loops. Static assertions fix which types count as guest layout. The pointer
 * test then puts a record into a small array and follows its big-endian address through a
 * GuestMembase to a host pointer.
 */
#include "base/endian.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/guest_pointer.h"
#include "base/memory/guest_membase.h"

namespace kiv {
namespace {

TEST(EndianValue, StoresGuestByteOrder) {
  be<u32> word = 0x11223344u;
  const auto* bytes = reinterpret_cast<const u8*>(&word);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[3], 0x44);
  EXPECT_EQ(word.get(), 0x11223344u);
  be<u16> half = 0xABCD;
  EXPECT_EQ(reinterpret_cast<const u8*>(&half)[0], 0xAB);
  be<float> f = 1.0f;
  // 1.0f is 0x3F800000, so its high byte comes first in memory.
  EXPECT_EQ(reinterpret_cast<const u8*>(&f)[0], 0x3F);
  EXPECT_EQ(f.get(), 1.0f);
  be<s64> neg = -2;
  EXPECT_EQ(neg.get(), -2);
}

// A signalling NaN survives a round trip bit for bit: the swapped bytes never sit in a float.
TEST(EndianValue, FloatingPointKeepsEveryBitPattern) {
  static_assert(std::is_same_v<be<float>::storage_type, u32> && std::is_same_v<be<double>::storage_type, u64>);
  const u32 signalling_nan = 0x7F800001u;
  be<float> f = std::bit_cast<float>(signalling_nan);
  // raw() gives the stored word without swapping it back: 0x7F800001 reads as 0x0100807F on a
  // little-endian host.
  EXPECT_EQ(f.raw(), 0x0100807Fu);
  EXPECT_EQ(std::bit_cast<u32>(f.get()), signalling_nan);

  const u8 guest_bytes[8] = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  be<double> d;
  // Filling the object bytewise stands for data the guest wrote. LoadBE and StoreBE must agree
  // with be<double> on the same eight bytes.
  std::memcpy(&d, guest_bytes, sizeof(d));
  EXPECT_EQ(std::bit_cast<u64>(d.get()), 0x7FF0000000000001ull);
  EXPECT_EQ(std::bit_cast<u64>(LoadBE<double>(guest_bytes)), 0x7FF0000000000001ull);
  u8 stored[8];
  StoreBE<double>(stored, d.get());
  EXPECT_EQ(std::memcmp(stored, guest_bytes, 8), 0);
}

TEST(EndianValue, AtomicOperationsWorkOnGuestOrder) {
  be<u32> word = 0x11223344u;
  EXPECT_EQ(word.atomic_load(), 0x11223344u);
  word.atomic_store(0xA0B0C0D0u);
  EXPECT_EQ(reinterpret_cast<const u8*>(&word)[0], 0xA0);
  EXPECT_EQ(word.atomic_exchange(7u), 0xA0B0C0D0u);
  EXPECT_EQ(word.get(), 7u);

  u32 expected = 8;
  // A failed exchange puts the current value, 7, into expected in host order, which is why the
  // second call succeeds.
  EXPECT_FALSE(word.atomic_compare_exchange(expected, 9u));
  EXPECT_EQ(expected, 7u);
  EXPECT_TRUE(word.atomic_compare_exchange(expected, 0x01000000u));
  EXPECT_EQ(reinterpret_cast<const u8*>(&word)[0], 0x01);

  be<u64> wide = 0x0102030405060708ull;
  u64 old = 0x0102030405060708ull;
  EXPECT_TRUE(wide.atomic_compare_exchange(old, 0x1112131415161718ull, std::memory_order_acq_rel));
  EXPECT_EQ(reinterpret_cast<const u8*>(&wide)[7], 0x18);
  be<s32> count = -1;
  EXPECT_EQ(count.atomic_exchange(-5), -1);
  static_assert(!be<u16>::kAtomic && !be<float>::kAtomic);
}

// Increments through compare-exchange from several threads lose none: the interlocked exports'
// shape. The counter's low byte sits last in memory.
TEST(EndianValue, CompareExchangeLoopsLoseNoIncrement) {
  be<u32> counter = 0u;
  constexpr int kThreads = 4, kIncrements = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        // This load is only a first guess. Each failed exchange refreshes seen, so the loop needs
        // no load of its own.
        u32 seen = counter.atomic_load(std::memory_order_relaxed);
        while (!counter.atomic_compare_exchange(seen, seen + 1)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.get(), u32{kThreads * kIncrements});
}

// The fields lie at 0, 2, 3, 4 and 8 with no padding, 12 bytes in all. Each is big-endian or a
// single byte, and kGuestLayout marks the struct for the concept checked below.
struct GuestRecord {
  static constexpr bool kGuestLayout = true;
  be<u16> type;
  u8 size;
  u8 flags;
  be_ptr<GuestRecord> next;
  be<float> scale;
};
KIV_ASSERT_OFFSET(GuestRecord, next, 4);
KIV_ASSERT_OFFSET(GuestRecord, scale, 8);
static_assert(sizeof(GuestRecord) == 12);

struct HostRecord {
  u32 value;
};
enum class SmallKind : u8 { kA };
enum class WideKind : u32 { kA };

static_assert(GuestLayout<be<u32>> && GuestLayout<const be<u64>> && GuestLayout<be<WideKind>>);
// Single-byte types have no byte order, so they pass bare. WideKind has four bytes and passes only
// inside be<>.
static_assert(GuestLayout<u8> && GuestLayout<char> && GuestLayout<std::byte> && GuestLayout<SmallKind>);
static_assert(GuestLayout<GuestRecord> && GuestLayout<const GuestRecord>);
static_assert(!GuestLayout<u32> && !GuestLayout<u16> && !GuestLayout<float> && !GuestLayout<WideKind>);
static_assert(!GuestLayout<HostRecord> && !GuestLayout<void> && !GuestLayout<u8*>);

TEST(GuestPointer, HoldsABigEndianAddressResolvedThroughTheMembase) {
  alignas(8) u8 memory[64] = {};
  const memory::GuestMembase membase(memory);
  auto* first = reinterpret_cast<GuestRecord*>(memory + 16);
  // Guest address 32 is stored as 00 00 00 20 in hex, at bytes 20 to 23 of the array: record at
  // 16, field at 4.
  first->next = be_ptr<GuestRecord>(32);
  EXPECT_EQ(memory[16 + 4], 0x00);
  EXPECT_EQ(memory[16 + 7], 32);
  EXPECT_EQ(membase.Resolve(first->next), reinterpret_cast<GuestRecord*>(memory + 32));
  EXPECT_TRUE(first->next);

  be_ptr<GuestRecord> null;
  EXPECT_FALSE(null);
  // Address 0 resolves to nullptr, not to the first byte of the array.
  EXPECT_EQ(membase.Resolve(null), nullptr);
  // The cast changes the pointee type only; the address stays 32.
  EXPECT_EQ(membase.Resolve(first->next.cast<void>()), memory + 32);
  EXPECT_EQ(first->next.cast<void>().address(), 32u);
  first->next = nullptr;
  EXPECT_TRUE(first->next.is_null());
  EXPECT_EQ(first->next, null);
}

}  // namespace
}  // namespace kiv
