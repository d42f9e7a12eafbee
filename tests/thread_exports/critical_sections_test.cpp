// Critical sections through their guest entries, on guest threads of a test title: recursion,
// try-entry, the hand-over to one waiter, re-initialisation and a bounded contention stress.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/endian.h"
#include "base/platform/wait.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/xboxkrnl/critical_sections.h"
#include "kernel/xboxkrnl/dispatcher_objects.h"
#include "support/test_title.h"

// Drives critical sections from guest threads of one test title and checks the section's guest
// memory after each step. The lock count is the main witness: it is -1 when free and rises by one
// for each entry and for each blocked waiter. The tests with two threads order themselves through
// an atomic phase, polled with short sleeps, and the section's address is stored before the phase
// that lets the other thread read it. Whether an event exists for the section's address tells
// whether a hand-over went through the kernel object.
KIV_DECLARE_IMP(RtlInitializeCriticalSection);
KIV_DECLARE_IMP(RtlInitializeCriticalSectionAndSpinCount);
KIV_DECLARE_IMP(RtlEnterCriticalSection);
KIV_DECLARE_IMP(RtlTryEnterCriticalSection);
KIV_DECLARE_IMP(RtlLeaveCriticalSection);

namespace kiv::test {
namespace {
using kernel::KernelThread;
using kernel::X_RTL_CRITICAL_SECTION;

// Sleeps 200 microseconds on the host between polls, so a waiting thread leaves the processor to
// the one it waits for.
void Pause() { platform::SleepFor(std::chrono::microseconds(200)); }

class CriticalSections : public ::testing::Test {
 protected:
  // A section initialised through the export, with the spin count given.
  u32 NewSection(CallExport& call, u32 spin_count) {
    const u32 section = title_.Alloc(sizeof(X_RTL_CRITICAL_SECTION));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(call(KIV_IMP(RtlInitializeCriticalSectionAndSpinCount), {section, spin_count}), 0u);
    return section;
  }
  // Refers to live guest memory that other guest threads may be changing, so fields read during
  // contention need the atomic accessors below.
  X_RTL_CRITICAL_SECTION& At(u32 section) {
    return *reinterpret_cast<X_RTL_CRITICAL_SECTION*>(title_.membase() + section);
  }
  // The field is kept in host byte order and read without a swap. Three entries by one owner give
  // 2; one owner plus one waiter gives 1.
  s32 LockCount(u32 section) { return std::atomic_ref<s32>(At(section).lock_count).load(); }
  // The guest address of the owner's thread object, or 0 when the section is free.
  u32 Owner(u32 section) { return At(section).owning_thread.atomic_load(); }
  // A plain read, so use it from the owning thread or when no other thread can enter.
  u32 Recursion(u32 section) { return At(section).recursion_count; }
  // Whether an event was ever adopted at the section's header (a leave that set it, or a wait).
  bool HasEvent(u32 section) { return static_cast<bool>(title_.objects().LookupByAddress(section)); }

  TestTitle title_;
};

TEST_F(CriticalSections, TheInitialisersWriteAFreeSectionAndLeaveTheOtherBytes) {
  title_.Run([&](CallExport& call) {
    const u32 section = call.base();
    // Neighbouring bytes all differ, so a byte that the initialiser should leave alone cannot be
    // overwritten unnoticed by a uniform fill.
    for (u32 i = 0; i < sizeof(X_RTL_CRITICAL_SECTION); ++i) call.Host(section)[i] = static_cast<u8>(0xA0 + i);
    // r3 is set by hand and the export invoked without arguments, so the register can be compared
    // after the call.
    call.context().r3 = section;
    call.Invoke(KIV_IMP(RtlInitializeCriticalSection));
    EXPECT_EQ(call.context().r3, section);  // not written
    std::array<u8, sizeof(X_RTL_CRITICAL_SECTION)> expected;
    for (u32 i = 0; i < expected.size(); ++i) expected[i] = static_cast<u8>(0xA0 + i);
    // Bytes 2, 3 and 8 to 0xF keep their pattern, such as 0xA2 at offset 2. The four 0xFF bytes at
    // 0x10 are the lock count -1.
    expected[0] = 1;
    expected[1] = 0;
    for (u32 i = 4; i < 8; ++i) expected[i] = 0;
    for (u32 i = 0x10; i < 0x14; ++i) expected[i] = 0xFF;
    for (u32 i = 0x14; i < 0x1C; ++i) expected[i] = 0;
    EXPECT_EQ(std::memcmp(call.Host(section), expected.data(), expected.size()), 0);

    struct Row {
      u32 spin_count;
      u8 spin_byte;
    };
    // The spin byte is the count divided by 256, rounded up and capped at 255: 1 gives 1, 10000 /
    // 256 = 39.06 gives 40, 65280 gives exactly 255.
    for (const Row row : {Row{0, 0}, Row{1, 1}, Row{10000, 40}, Row{65280, 255}, Row{0x7FFFFFFF, 255}}) {
      call.context().r3 = 0xFFFFFFFF'00000000u | section;
      EXPECT_EQ(call(KIV_IMP(RtlInitializeCriticalSectionAndSpinCount), {section, row.spin_count}), 0u);
      EXPECT_EQ(call.Host(section)[1], row.spin_byte) << row.spin_count;
    }
    // The host-callable form.
    kernel::xboxkrnl::RtlInitializeCriticalSection(&At(section));
    // The last row left 255 here, so 0 shows that this form writes the spin byte too.
    EXPECT_EQ(call.Host(section)[1], 0u);
    EXPECT_EQ(LockCount(section), -1);
  });
}

TEST_F(CriticalSections, TheOwnerEntersRecursivelyWithoutEverSettingTheEvent) {
  title_.Run([&](CallExport& call) {
    const u32 section = NewSection(call, 0);
    const u32 self = call.kernel_thread()->GetGuestObject();
    for (int i = 0; i < 3; ++i) call(KIV_IMP(RtlEnterCriticalSection), {section});
    EXPECT_EQ(Recursion(section), 3u);
    EXPECT_EQ(LockCount(section), 2);
    EXPECT_EQ(Owner(section), self);
    // For the owner a try-entry is one more recursive entry, and it needs its own leave.
    EXPECT_EQ(call(KIV_IMP(RtlTryEnterCriticalSection), {section}), 1u);
    EXPECT_EQ(Recursion(section), 4u);
    // Four leaves pair with three entries and one try-entry; only the last one clears the owner
    // and brings the count from 0 to -1.
    for (int i = 0; i < 4; ++i) call(KIV_IMP(RtlLeaveCriticalSection), {section});
    EXPECT_EQ(Recursion(section), 0u);
    EXPECT_EQ(LockCount(section), -1);
    EXPECT_EQ(Owner(section), 0u);
    // A leave that finds no waiter must not touch the event, since setting it would adopt an
    // object at the section's address.
    EXPECT_FALSE(HasEvent(section));
  });
}

TEST_F(CriticalSections, TryEnterTakesAFreeSectionAndLeavesAnotherThreadsAlone) {
  std::atomic<u32> section{0};
  std::atomic<int> phase{0};
  const u32 owner = title_.Start([&](CallExport& call) {
    section = NewSection(call, 4000);
    EXPECT_EQ(call(KIV_IMP(RtlTryEnterCriticalSection), {section.load()}), 1u);
    EXPECT_EQ(Recursion(section), 1u);
    EXPECT_EQ(LockCount(section), 0);
    // Published only once the section is held, so the other thread finds both a valid address and
    // an owner.
    phase = 1;
    while (phase.load() < 2) Pause();
    call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
  });
  title_.Run([&](CallExport& call) {
    while (phase.load() < 1) Pause();
    // The owner is only polling here, so the bytes stand still. A refused try-entry must change
    // none of them, not even the lock count, which a blocking entry would raise.
    std::array<u8, sizeof(X_RTL_CRITICAL_SECTION)> before;
    std::memcpy(before.data(), call.Host(section), before.size());
    EXPECT_EQ(call(KIV_IMP(RtlTryEnterCriticalSection), {section.load()}), 0u);
    EXPECT_EQ(std::memcmp(before.data(), call.Host(section), before.size()), 0);
    phase = 2;
  });
  // The last checks need the owner's leave to be done, which the join guarantees.
  title_.Join(owner);
  EXPECT_EQ(LockCount(section), -1);
  EXPECT_FALSE(HasEvent(section));
}

// The owner holds; a second thread enters, counts itself and blocks; the owner's leave hands the
// section over through the event, once.
TEST_F(CriticalSections, ALeaveWithAWaiterHandsTheSectionToIt) {
  // Runs once without a spin count and once with 10000, so the hand-over is covered with and
  // without a spin byte set.
  for (const u32 spin_count : {0u, 10000u}) {
    SCOPED_TRACE(spin_count);
    std::atomic<u32> section{0};
    std::atomic<int> phase{0};
    std::atomic<u32> waiter_kthread{0};
    const u32 owner = title_.Start([&](CallExport& call) {
      section = NewSection(call, spin_count);
      call(KIV_IMP(RtlEnterCriticalSection), {section.load()});
      phase = 1;
      while (LockCount(section) != 1) Pause();  // the waiter has counted itself
      // The waiter sets phase 2 only after its entry returns, so 1 here means it is still held
      // back.
      EXPECT_EQ(phase.load(), 1) << "the waiter entered a held section";
      call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
    });
    const u32 waiter = title_.Start([&](CallExport& call) {
      while (phase.load() < 1) Pause();
      waiter_kthread = call.kernel_thread()->GetGuestObject();
      call(KIV_IMP(RtlEnterCriticalSection), {section.load()});
      phase = 2;
      // The leave takes the lock count from 1 to 0, and the waiter had already counted itself, so
      // it becomes the owner without adding again.
      EXPECT_EQ(Owner(section), waiter_kthread.load());
      EXPECT_EQ(Recursion(section), 1u);
      EXPECT_EQ(LockCount(section), 0);
      call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
    });
    // Both bodies capture this iteration's locals by reference, so they must end before the
    // iteration does.
    title_.Join(owner);
    title_.Join(waiter);
    EXPECT_EQ(phase.load(), 2);
    EXPECT_EQ(LockCount(section), -1);
    EXPECT_EQ(Owner(section), 0u);
    EXPECT_TRUE(HasEvent(section));
  }
}

// A signalled event adopted at the header before the re-initialisation must not let a contended
// entry through while the section is held.
TEST_F(CriticalSections, ReinitialisingForgetsTheAdoptedEvent) {
  std::atomic<u32> section{0};
  std::atomic<int> phase{0};
  const u32 owner = title_.Start([&](CallExport& call) {
    section = title_.Alloc(sizeof(X_RTL_CRITICAL_SECTION));
    call(KIV_IMP(RtlInitializeCriticalSection), {section.load()});
    EXPECT_EQ(kernel::xboxkrnl::KeSetEvent(section, 1, 0), 1u);  // adopted and left signalled
    ASSERT_TRUE(HasEvent(section));
    call(KIV_IMP(RtlInitializeCriticalSection), {section.load()});
    EXPECT_FALSE(HasEvent(section));
    call(KIV_IMP(RtlEnterCriticalSection), {section.load()});
    phase = 1;
    while (LockCount(section) != 1) Pause();
    // At least 4 ms (20 x 200 microseconds) for a waiter wrongly woken by the old signal to reach
    // phase 2.
    for (int i = 0; i < 20; ++i) Pause();
    EXPECT_EQ(phase.load(), 1) << "the waiter passed a held section";
    call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
  });
  const u32 waiter = title_.Start([&](CallExport& call) {
    while (phase.load() < 1) Pause();
    call(KIV_IMP(RtlEnterCriticalSection), {section.load()});
    phase = 2;
    call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
  });
  title_.Join(owner);
  title_.Join(waiter);
  EXPECT_EQ(phase.load(), 2);
}

TEST_F(CriticalSections, ALeaveOfAFreeSectionChangesNothing) {
  title_.Run([&](CallExport& call) {
    const u32 section = NewSection(call, 0);
    // The count must stay at -1. Were it to drop to -2, the next entry would raise it to -1 and a
    // held section would look free.
    call(KIV_IMP(RtlLeaveCriticalSection), {section});
    EXPECT_EQ(LockCount(section), -1);
    EXPECT_EQ(Recursion(section), 0u);
    // The next entry still passes at once.
    call(KIV_IMP(RtlEnterCriticalSection), {section});
    EXPECT_EQ(LockCount(section), 0);
    call(KIV_IMP(RtlLeaveCriticalSection), {section});
    EXPECT_EQ(LockCount(section), -1);
  });
}

// Threads add to one unguarded guest counter under the section; a lost update or a second owner
// shows in the total (and to ThreadSanitizer).
TEST_F(CriticalSections, ContendedIncrementsAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 3000;
  for (const u32 spin_count : {0u, 2000u}) {
    SCOPED_TRACE(spin_count);
    std::atomic<u32> section{0};
    u32 counter = 0;
    // The section and counter are set up on a guest thread that finishes before the workers start,
    // so the workers can read the plain counter address.
    title_.Run([&](CallExport& call) {
      section = NewSection(call, spin_count);
      counter = title_.Alloc(8);
    });
    std::atomic<int> ready{0};
    std::vector<u32> handles;
    for (int t = 0; t < kThreads; ++t) {
      handles.push_back(title_.Start([&](CallExport& call) {
        const u32 self = call.kernel_thread()->GetGuestObject();
        // A start barrier: no worker begins until the four have arrived, so that their loops
        // overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) Pause();
        for (int i = 0; i < kIterations; ++i) {
          // Iterations 0, 3, 6 and so on spin on the try-entry and the others may block, which
          // mixes both ways in on one section.
          if (i % 3 == 0) {
            while (call(KIV_IMP(RtlTryEnterCriticalSection), {section.load()}) == 0) {
            }
          } else {
            call(KIV_IMP(RtlEnterCriticalSection), {section.load()});
          }
          // Iterations 0, 7, 14 and so on hold the section twice. At 0 and 21 the recursive entry
          // follows a successful try-entry.
          if (i % 7 == 0) call(KIV_IMP(RtlEnterCriticalSection), {section.load()});  // recursive
          EXPECT_EQ(Owner(section), self);
          u8* word = call.Host(counter);
          StoreBE<u32>(word, LoadBE<u32>(word) + 1);
          // The inner leave must keep the section owned; the next one gives it up.
          if (i % 7 == 0) call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
          call(KIV_IMP(RtlLeaveCriticalSection), {section.load()});
        }
      }));
    }
    for (u32 handle : handles) title_.Join(handle);
    // 4 threads x 3000 iterations = 12,000.
    EXPECT_EQ(LoadBE<u32>(title_.membase() + counter), static_cast<u32>(kThreads * kIterations));
    EXPECT_EQ(LockCount(section), -1);
    EXPECT_EQ(Owner(section), 0u);
  }
}

}  // namespace
}  // namespace kiv::test
