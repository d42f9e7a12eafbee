// The object table against a small reference model of its handle rules: on one thread the handle
// values themselves, across threads each thread's own objects while the others churn the table.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "object_fixture.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

// The reference: which slots are taken, where the cyclic search starts, how far the table grew.
struct SlotModel {
  // Indexed by slot. Its size is the table's current slot count, and slot 0 stays false because it
  // is never handed out.
  std::vector<bool> taken;
  // The slot handed out last, where the next search begins.
  u32 last = 0;
  u32 limit;

  // Returns the handle the table should give next, or 0 if it should refuse; no real handle is 0,
  // since they start above kHandleBase.
  u32 Allocate() {
    const u32 n = static_cast<u32>(taken.size());
    // Starts at the last slot itself and wraps, looking at each slot once. With last = 3 of 4 and
    // slot 2 free, it tries 3, 0, 1, then 2. For an empty table the body never runs, so there is
    // no remainder by zero.
    for (u32 i = last, k = 0; k < n; ++k, i = (i + 1) % n) {
      if (i != 0 && !taken[i]) return Take(i);
    }
    // The first growth goes to 16384 slots and later ones double, both capped by the limit: with a
    // limit of 64 the table goes from 0 to 64 at once.
    const u32 grown = std::min(2 * n <= 16384 ? 16384u : 2 * n, limit);
    // No growth means the limit is reached. The max with 1 also refuses a table that would hold
    // nothing but slot 0.
    if (grown <= std::max(n, 1u)) return 0;
    taken.resize(grown, false);
    // Takes the first new slot, or slot 1 on the first growth, to skip slot 0.
    return Take(n == 0 ? 1 : n);
  }
  u32 Take(u32 slot) {
    taken[slot] = true;
    last = slot;
    return ObjectTable::kHandleBase + 4 * slot;
  }
  // Leaves `last` alone, so a freed slot behind it waits until the search wraps. The shift drops
  // the handle's low two bits.
  void Free(u32 handle) { taken[(handle - ObjectTable::kHandleBase) >> 2] = false; }
};

std::string RandomCase(std::string name, std::mt19937& random) {
  for (char& c : name) {
    // toupper is undefined for negative values, hence the cast through unsigned char.
    if (random() & 1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

TEST_F(ObjectTableTest, HandleValuesFollowTheModel) {
  // Only 63 handles fit, so a run of 4000 steps can fill the table and exercise its refusals. The
  // model is given the same limit.
  table().SetSlotLimitForTesting(64);
  SlotModel model{{}, 0, 64};
  std::map<u32, u32> handle_to_object;  // handle -> object id
  std::map<u32, std::string> names;     // object id -> name
  // A fixed seed replays the same steps on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  u32 next_id = 1;
  int created = 0;
  for (int step = 0; step < 4000; ++step) {
    const u32 op = random() % 6;
    if (op <= 1 || handle_to_object.empty()) {  // create, sometimes named
      const u32 id = next_id++;
      // Only seven different names, so new objects often ask for one already in use.
      const std::string name = (random() % 3 == 0) ? "name" + std::to_string(id % 7) : "";
      // The model allocates exactly once for each allocating call on the table; an extra or
      // missing call would put the two search positions out of step.
      const u32 expected = model.Allocate();
      auto handle = table().Insert(MakeCounted(destroyed, id), {name});
      // Counted even when the insert is refused, because the refused object is destroyed and so
      // appears in `destroyed` as well.
      ++created;
      if (expected == 0) {
        ASSERT_FALSE(handle);
        ASSERT_EQ(handle.error().status, 0xC0000017u);
        continue;
      }
      ASSERT_EQ(handle.value(), expected);
      handle_to_object[expected] = id;
      // An object whose name is taken is inserted unnamed, so the model records the name only if
      // no live object has it.
      if (!name.empty() && std::none_of(names.begin(), names.end(), [&](auto& n) { return n.second == name; })) {
        names[id] = name;
      }
      continue;
    }
    auto pick = handle_to_object.begin();
    std::advance(pick, random() % handle_to_object.size());
    const u32 handle = pick->first, id = pick->second;
    if (op == 2) {  // duplicate
      const u32 expected = model.Allocate();
      auto copy = table().DuplicateHandle(handle);
      if (expected == 0) {
        ASSERT_EQ(copy.error().status, 0xC0000017u);
      } else {
        ASSERT_EQ(copy.value(), expected);
        handle_to_object[expected] = id;
      }
    } else if (op == 3) {  // close
      ASSERT_TRUE(table().CloseHandle(handle));
      model.Free(handle);
      handle_to_object.erase(pick);
      // The name lasts as long as any handle to the object, not just the one it was created with.
      const bool still_open = std::any_of(handle_to_object.begin(), handle_to_object.end(),
                                          [&](auto& h) { return h.second == id; });
      if (!still_open) names.erase(id);
      ASSERT_FALSE(table().LookupByHandle(handle));
    } else if (op == 4) {  // look up
      // The random low bits must not change which object is found.
      ASSERT_EQ(CountedID(table().LookupByHandle(handle | (random() & 3))), id);
    } else {  // open by name in any case
      // Leaves before the model allocates, since the table is not called either.
      if (names.empty()) continue;
      auto named = names.begin();
      std::advance(named, random() % names.size());
      const u32 expected = model.Allocate();
      auto opened = table().OpenByName(RandomCase(named->second, random));
      if (expected == 0) {
        ASSERT_EQ(opened.error().status, 0xC0000017u);
      } else {
        ASSERT_EQ(opened.value(), expected);
        handle_to_object[expected] = named->first;
      }
    }
  }
  std::set<u32> live;
  for (auto& [handle, id] : handle_to_object) live.insert(id);
  // Objects without a handle must already be destroyed: those created less those destroyed are the
  // ones still in the map.
  EXPECT_EQ(created - destroyed.load(), static_cast<int>(live.size()));
  table().Clear();
  EXPECT_EQ(destroyed.load(), created);
}

// Each thread checks the answers for its own objects against its own model while the others
// create, duplicate, open and close theirs, and look up random handles (pins on objects that other
// threads are closing).
TEST_F(ObjectTableTest, ConcurrentHandleOperationsKeepEachThreadsModel) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 3000;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1000 + t);
      std::map<u32, u32> mine;  // handle -> object id
      std::map<u32, std::string> names;
      // Each thread's ids start a million apart and it takes at most 3000, so an id belongs to one
      // thread.
      u32 next_id = (t + 1) * 1'000'000;
      for (int step = 0; step < kSteps; ++step) {
        const u32 op = random() % 6;
        if (op == 0 || mine.empty()) {
          const u32 id = next_id++;
          const std::string name = "thread" + std::to_string(t) + "/" + std::to_string(id);
          const u32 handle = table().Insert(MakeCounted(destroyed, id), {name}).value();
          created.fetch_add(1);
          mine[handle] = id;
          names[id] = name;
          continue;
        }
        auto pick = mine.begin();
        std::advance(pick, random() % mine.size());
        // Copied out, because closing erases the map entry while the id is still needed.
        const u32 handle = pick->first, id = pick->second;
        switch (op) {
          case 1: mine[table().DuplicateHandle(handle).value()] = id; break;
          case 2: {
            ASSERT_TRUE(table().CloseHandle(handle));
            mine.erase(pick);
            if (std::none_of(mine.begin(), mine.end(), [&](auto& h) { return h.second == id; })) {
              // Names contain the thread's number, so no other thread can have entered this one
              // again in the meantime.
              EXPECT_EQ(table().OpenByName(names[id]).error().status, 0xC0000034u);
              names.erase(id);
            }
            break;
          }
          case 3: ASSERT_EQ(CountedID(table().LookupByHandle(handle)), id); break;
          case 4: {
            auto opened = table().OpenByName(RandomCase(names.at(id), random));
            ASSERT_TRUE(opened);
            mine[*opened] = id;
            break;
          }
          default: {
            // The slot, 1 to 2048, may be empty or belong to any thread. The pin keeps the object
            // alive while its id is read, even if the owner closes it at that moment.
            ObjectPin any = table().LookupByHandle(ObjectTable::kHandleBase + 4 * (1 + random() % 2048));
            if (any) (void)CountedID(any);
            break;
          }
        }
      }
      // Closes what is left, so that the table must be empty once all threads have joined.
      for (auto& [handle, id] : mine) ASSERT_TRUE(table().CloseHandle(handle));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(table().GetAllObjects().empty());
  EXPECT_EQ(destroyed.load(), created.load());
}

}  // namespace
}  // namespace kiv::test
