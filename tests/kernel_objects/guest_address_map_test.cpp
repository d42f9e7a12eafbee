// The open-addressing address map against std::unordered_map, through growth and deletions that
// shift probe runs.
#include "kernel/objects/guest_address_map.h"

#include <random>
#include <unordered_map>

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

}  // namespace
}  // namespace kiv::kernel
