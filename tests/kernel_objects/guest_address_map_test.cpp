// The open-addressing address map against std::unordered_map, through growth and deletions that
// shift probe runs; and its look-up without the lock against a writer doing the same.
#include "kernel/objects/guest_address_map.h"

#include <atomic>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::kernel {
namespace {

TEST(GuestAddressMap, MatchesAReferenceMap) {
  int values[8];
  GuestAddressMap<int> map;
  std::unordered_map<u32, int*> reference;
  std::mt19937 random(7);
  for (int step = 0; step < 200000; ++step) {
    // Few distinct addresses, many collisions: bodies 16 bytes apart in a small range.
    const u32 address = 0x80000000u + 16 * (random() % 700);
    int* value = &values[random() % 8];
    switch (random() % 3) {
      case 0: map.Set(address, value); reference[address] = value; break;
      case 1: {
        map.EraseIf(address, value);
        auto it = reference.find(address);
        if (it != reference.end() && it->second == value) reference.erase(it);
        break;
      }
      default: {
        auto it = reference.find(address);
        ASSERT_EQ(map.Find(address), it == reference.end() ? nullptr : it->second) << step;
      }
    }
    ASSERT_EQ(map.size(), reference.size());
  }
  for (auto& [address, value] : reference) ASSERT_EQ(map.Find(address), value);
  map.Clear();
  EXPECT_EQ(map.Find(reference.begin()->first), nullptr);
}

// Each address only ever maps to its own value, so a reader that is not told to retry must see
// either that value or none, while the writer grows the map (freeing the old entries once the
// readers' sections have closed) and shifts probe runs with its deletions.
TEST(GuestAddressMap, ConcurrentLookUpsSeeOnlyWhatWasEntered) {
  constexpr u32 kAddresses = 3000;
  std::vector<int> values(kAddresses);
  const auto address_of = [](u32 i) { return 0x80000000u + 16 * i; };
  GuestAddressMap<int> map;
  std::atomic<bool> done{false};
  std::atomic<u64> seen{0};
  std::vector<std::thread> readers;
  for (u32 t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 random(t);
      while (!done.load(std::memory_order_relaxed)) {
        const u32 i = random() % kAddresses;
        platform::ReadSection section;
        ASSERT_TRUE(section.active());
        int* value = nullptr;
        if (!map.FindConcurrent(address_of(i), value)) continue;  // a change overlapped: retry
        if (value) {
          ASSERT_EQ(value, &values[i]);
          seen.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::mt19937 random(99);
  // Until the readers have overlapped several passes and found entries.
  for (int pass = 0; pass < 3 || seen.load(std::memory_order_relaxed) < 10000; ++pass) {
    for (u32 i = 0; i < kAddresses; ++i) map.Set(address_of(i), &values[i]);
    for (int step = 0; step < 20000; ++step) {
      const u32 i = random() % kAddresses;
      if (random() % 2) {
        map.EraseIf(address_of(i), &values[i]);
      } else {
        map.Set(address_of(i), &values[i]);
      }
    }
    map.Clear();
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace kiv::kernel
