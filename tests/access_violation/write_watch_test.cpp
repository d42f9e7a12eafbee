// Physical write watching with real faults: callbacks, the 4 MiB widening, restored access.
#include <sys/mman.h>

#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "kernel/memory/address_space.h"
#include "support/proc_maps.h"

namespace kiv::kernel {
namespace {

constexpr u32 kView = 0xA0000000;
constexpr u32 kPhysical = 0x02000000;  // above the 16 MiB that start-up commits
constexpr u32 kHostPage = 0x1000;

// Calls are recorded into fixed storage: the callbacks run inside the fault handler.
struct Listener {
  enum class Answer { kTouched, kEverything, kNothing, kFixed };
  Answer answer = Answer::kTouched;
  u32 fixed_start = 0;
  u32 fixed_length = 0;
  int id = 0;
  struct Call {
    u32 start, length;
    bool exact;
  };
  Call calls[16] = {};
  int count = 0;

  static std::pair<u32, u32> OnInvalidate(void* context, u32 start, u32 length, bool exact) {
    auto* self = static_cast<Listener*>(context);
    if (self->count < 16) self->calls[self->count] = {start, length, exact};
    ++self->count;
    RecordOrder(self->id);
    switch (self->answer) {
      case Answer::kTouched:
        return {start, length};
      case Answer::kEverything:
        return {0, 0xFFFFFFFF};
      case Answer::kNothing:
        return {start, 0};
      case Answer::kFixed:
        return {self->fixed_start, self->fixed_length};
    }
    return {start, length};
  }
  static int order[8];
  static int order_count;
  static void RecordOrder(int id) {
    if (order_count < 8) order[order_count++] = id;
  }
};
int Listener::order[8];
int Listener::order_count = 0;

class WriteWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    view_ = static_cast<PhysicalHeap*>(space_.LookupHeap(kView));
    // 5 MiB of committed read-write physical memory seen through the 0xA0000000 view.
    ASSERT_TRUE(view_->AllocFixed(kView + kPhysical, 0x500000, 0x10000, kAllocReserve | kAllocCommit,
                                  kProtectRead | kProtectWrite));
  }
  volatile u8* Host(u32 guest) { return space_.GetVirtualMembase() + guest; }
  bool Watched(u32 physical) { return view_->IsHostPageWriteWatched((physical - 0) / kHostPage); }

  GuestAddressSpace space_;
  PhysicalHeap* view_ = nullptr;
};

TEST_F(WriteWatchTest, AWatchedWriteRunsTheCallbackOnceAndLands) {
  Listener listener;
  space_.RegisterPhysicalMemoryInvalidationCallback(Listener::OnInvalidate, &listener);
  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x2000, true, false);
  EXPECT_TRUE(Watched(kPhysical));
  EXPECT_TRUE(Watched(kPhysical + 0x1000));
  EXPECT_FALSE(Watched(kPhysical + 0x2000));
  EXPECT_EQ(test::PermissionsAt(const_cast<u8*>(Host(kView + kPhysical))).substr(0, 2), "r-");

  // Reads do not fault.
  EXPECT_EQ(Host(kView + kPhysical + 0x1800)[0], 0);
  EXPECT_EQ(listener.count, 0);

  Host(kView + kPhysical + 0x10)[0] = 0x5A;
  ASSERT_EQ(listener.count, 1);
  EXPECT_EQ(listener.calls[0].start, kPhysical);
  EXPECT_EQ(listener.calls[0].length, kHostPage);
  EXPECT_FALSE(listener.calls[0].exact);
  EXPECT_EQ(Host(kView + kPhysical + 0x10)[0], 0x5A);
  EXPECT_EQ(space_.GetPhysicalMembase()[kPhysical + 0x10], 0x5A);
  EXPECT_FALSE(Watched(kPhysical));
  EXPECT_TRUE(Watched(kPhysical + 0x1000));  // the listener invalidated only the touched page
  EXPECT_EQ(test::PermissionsAt(const_cast<u8*>(Host(kView + kPhysical))).substr(0, 2), "rw");

  Host(kView + kPhysical + 0x20)[0] = 1;  // no second fault
  EXPECT_EQ(listener.count, 1);
  // Not stale protection: nothing was recovered.
  EXPECT_EQ(PeekStaleProtectionRecoveries().count, 0u);
}

// Which pages one watched write unwatches, by what the listeners answer.
TEST_F(WriteWatchTest, UnwatchRangeWidensToWhatEveryListenerInvalidatedWithinFourMegabytes) {
  struct Case {
    const char* name;
    int listeners;
    Listener::Answer answers[2];
    u32 fixed_start, fixed_length;
    u32 unwatched_first, unwatched_last;  // physical, inclusive
  } cases[] = {
      {"no listener", 0, {}, 0, 0, 0x02000000, 0x023FFFFF},
      {"touched page only", 1, {Listener::Answer::kTouched}, 0, 0, 0x02001000, 0x02001FFF},
      {"everything, clipped to the block", 1, {Listener::Answer::kEverything}, 0, 0, 0x02000000, 0x023FFFFF},
      {"a zero-length answer keeps the touched page", 1, {Listener::Answer::kNothing}, 0, 0, 0x02001000, 0x02001FFF},
      {"a range around the page", 1, {Listener::Answer::kFixed}, 0x01F00000, 0x00300000, 0x02000000, 0x021FFFFF},
      {"the narrowest listener wins", 2, {Listener::Answer::kTouched, Listener::Answer::kEverything}, 0, 0,
       0x02001000, 0x02001FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listeners[2];
    void* handles[2] = {};
    for (int i = 0; i < c.listeners; ++i) {
      listeners[i].answer = c.answers[i];
      listeners[i].fixed_start = c.fixed_start;
      listeners[i].fixed_length = c.fixed_length;
      handles[i] = space_.RegisterPhysicalMemoryInvalidationCallback(Listener::OnInvalidate, &listeners[i]);
    }
    // Watch past the 4 MiB block, then write into its second page.
    space_.EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x401000, true, false);
    Host(kView + kPhysical + 0x1004)[0] = 7;
    for (int i = 0; i < c.listeners; ++i) EXPECT_EQ(listeners[i].count, 1);
    for (u32 p = kPhysical; p < kPhysical + 0x401000; p += kHostPage) {
      const bool unwatched = p >= c.unwatched_first && p <= c.unwatched_last;
      ASSERT_EQ(Watched(p), !unwatched) << std::hex << p;
    }
    EXPECT_TRUE(Watched(0x02400000));  // the next block stays watched in every case
    // Clean up for the next case: an exact trigger unwatches everything that is left.
    view_->TriggerCallbacks(kView + kPhysical, 0x401000, true, true, true);
    for (int i = 0; i < c.listeners; ++i) space_.UnregisterPhysicalMemoryInvalidationCallback(handles[i]);
  }
}

TEST_F(WriteWatchTest, OnlyReadWritePagesAreWatched) {
  ASSERT_TRUE(view_->Protect(kView + kPhysical, 0x10000, kProtectRead));
  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x20000, true, false);
  EXPECT_FALSE(Watched(kPhysical));
  EXPECT_TRUE(Watched(kPhysical + 0x10000));
  // Neither watch nor no-access: nothing happens; no-access without watch watches nothing either.
  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical + 0x100000, 0x1000, false, false);
  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical + 0x100000, 0x1000, false, true);
  EXPECT_FALSE(Watched(kPhysical + 0x100000));
  EXPECT_EQ(test::PermissionsAt(const_cast<u8*>(Host(kView + kPhysical + 0x100000))).substr(0, 2), "rw");
  // Physical memory no view has allocated: unwatched as well.
  space_.EnablePhysicalMemoryAccessCallbacks(0x08000000, 0x1000, true, false);
  EXPECT_FALSE(view_->IsHostPageWriteWatched(0x08000000 / kHostPage));
}

TEST_F(WriteWatchTest, NoAccessWatchesFaultOnReadsToo) {
  Listener listener;
  space_.RegisterPhysicalMemoryInvalidationCallback(Listener::OnInvalidate, &listener);
  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x1000, true, true);
  EXPECT_EQ(test::PermissionsAt(const_cast<u8*>(Host(kView + kPhysical))).substr(0, 3), "---");
  // A read of a no-access watched page re-applies its read-only watch access: it counts as a
  // recovery and runs no callback.
  EXPECT_EQ(Host(kView + kPhysical)[0], 0);
  EXPECT_EQ(listener.count, 0);
  EXPECT_EQ(PeekStaleProtectionRecoveries().count, 1u);
  Host(kView + kPhysical)[0] = 1;
  EXPECT_EQ(listener.count, 1);
}

TEST_F(WriteWatchTest, ExactTriggersAndProtectionChangesRunCallbacksInOrder) {
  Listener listeners[3];
  void* handles[3];
  Listener::order_count = 0;
  for (int i = 0; i < 3; ++i) {
    listeners[i].id = i + 1;
    handles[i] = space_.RegisterPhysicalMemoryInvalidationCallback(Listener::OnInvalidate, &listeners[i]);
  }
  space_.UnregisterPhysicalMemoryInvalidationCallback(handles[1]);
  int not_a_handle = 0;
  space_.UnregisterPhysicalMemoryInvalidationCallback(&not_a_handle);  // nothing happens

  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x3000, true, false);
  // Nothing watched in the range: no callback, false.
  EXPECT_FALSE(view_->TriggerCallbacks(kView + kPhysical + 0x10000, 0x1000, true, true, true));
  EXPECT_FALSE(view_->TriggerCallbacks(kView + kPhysical, 0x1000, false, true, true));  // not a write
  EXPECT_EQ(Listener::order_count, 0);

  // An exact trigger (a host write, a file read) unwatches exactly the touched pages.
  EXPECT_TRUE(view_->TriggerCallbacks(kView + kPhysical + 0x1800, 0x10, true, true, true));
  ASSERT_EQ(Listener::order_count, 2);
  EXPECT_EQ(Listener::order[0], 1);
  EXPECT_EQ(Listener::order[1], 3);
  EXPECT_EQ(listeners[0].calls[0].start, kPhysical + 0x1000);
  EXPECT_EQ(listeners[0].calls[0].length, kHostPage);
  EXPECT_TRUE(listeners[0].calls[0].exact);
  EXPECT_TRUE(Watched(kPhysical));
  EXPECT_FALSE(Watched(kPhysical + 0x1000));
  EXPECT_TRUE(Watched(kPhysical + 0x2000));

  // Making the range writable unwatches it first, with exact callbacks.
  ASSERT_TRUE(view_->Protect(kView + kPhysical, 0x10000, kProtectRead | kProtectWrite));
  EXPECT_EQ(Listener::order_count, 4);
  EXPECT_EQ(listeners[2].calls[1].start, kPhysical);
  EXPECT_EQ(listeners[2].calls[1].length, 0x10000u);  // every page the change covers
  EXPECT_FALSE(Watched(kPhysical));
  EXPECT_FALSE(Watched(kPhysical + 0x2000));
}

TEST_F(WriteWatchTest, TheSameMemoryIsWatchedInEachViewThatMapsIt) {
  // Physical memory below 16 MiB is committed at start-up through the 0xC0000000 view.
  PhysicalHeap* c_view = static_cast<PhysicalHeap*>(space_.LookupHeap(0xC0000000));
  Listener listener;
  space_.RegisterPhysicalMemoryInvalidationCallback(Listener::OnInvalidate, &listener);
  space_.EnablePhysicalMemoryAccessCallbacks(0x00100000, 0x1000, true, false);
  EXPECT_TRUE(c_view->IsHostPageWriteWatched(0x00100000 / kHostPage));
  Host(0xC0100000)[0] = 3;
  EXPECT_EQ(listener.count, 1);
  EXPECT_EQ(listener.calls[0].start, 0x00100000u);
  // A write through the plain physical range is not seen.
  space_.EnablePhysicalMemoryAccessCallbacks(0x00100000, 0x1000, true, false);
  space_.GetPhysicalMembase()[0x00100000] = 4;
  EXPECT_EQ(listener.count, 1);
}

TEST_F(WriteWatchTest, LockWatchesHoldsTheReconcileLockUntilReleased) {
  auto lock = space_.LockWatches();
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(lock.mutex(), &space_.HostPageReconcileMutexRef());
  lock.unlock();
  Listener listener;
  EXPECT_NE(space_.RegisterPhysicalMemoryInvalidationCallback(Listener::OnInvalidate, &listener), nullptr);
}

}  // namespace
}  // namespace kiv::kernel
