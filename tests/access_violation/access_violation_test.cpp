// The address space's access-violation handler: its decisions, stale-protection recovery, the
// fault note, the crash texts (death tests) and chaining to the handler the process had before.
#include "kernel/memory/access_violation.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/platform/exception_handler.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

constexpr u32 kBlock = 0x50000000;  // in the 0x40000000 heap

// EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
// compile only in functions returning void. A failed Initialize marks the test failed, but the
// space is still returned.
std::unique_ptr<GuestAddressSpace> MakeSpace() {
  auto space = std::make_unique<GuestAddressSpace>();
  EXPECT_TRUE(space->Initialize());
  return space;
}

// A fatal failure here leaves this helper only; the calling test carries on with the page
// uncommitted.
void CommitReadWrite(GuestAddressSpace& space, u32 address, u32 size) {
  ASSERT_TRUE(space.LookupHeap(address)->AllocFixed(address, size, 0x1000, kAllocReserve | kAllocCommit,
                                                    kProtectRead | kProtectWrite));
}

// Calls the handler directly with host pointers, so no access takes place and no signal is raised.
// That lets the table name addresses that would crash if they were really touched, such as the
// byte just below the guest mapping.
TEST(AccessViolation, HandleAccessViolationDecidesByAddress) {
  auto space = MakeSpace();
  u8* vm = space->GetVirtualMembase();
  u8* pm = space->GetPhysicalMembase();
  CommitReadWrite(*space, kBlock, 0x10000);
  struct Case {
    const char* name;
    void* address;
    bool write;
    AccessViolationResult result;
  } cases[] = {
      {"below guest memory", vm - 1, false, AccessViolationResult::kNotHandled},
      {"past the physical range", pm + 0x20000000, false, AccessViolationResult::kNotHandled},
      {"the plain physical range", pm + 0x1000, true, AccessViolationResult::kNotHandled},
      {"graphics registers", vm + 0x7FC80010, false, AccessViolationResult::kMMIO},
      {"decoder registers", vm + 0x7FEAFFFC, true, AccessViolationResult::kMMIO},
      {"between the windows", vm + 0x7F100000, false, AccessViolationResult::kNotHandled},
      {"above the last heap", vm + 0xFFD00000, false, AccessViolationResult::kNotHandled},
      {"a committed page whose access is right", vm + kBlock, true, AccessViolationResult::kHandled},
      {"a page never allocated", vm + 0x60000000, false, AccessViolationResult::kNotHandled},
  };
  // The handled row is a page whose protection already permits the write: the handler finds
  // nothing to refuse, so the access may be retried. The never-allocated page also lies in guest
  // memory, but has no committed page behind it and is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(space->HandleAccessViolation(c.address, c.write), c.result);
  }
}

TEST(AccessViolation, NotesWhatItCouldNotHandle) {
  auto space = MakeSpace();
  u8* vm = space->GetVirtualMembase();
  // No heap: kind 1 with the guest address.
  space->HandleAccessViolation(vm + 0x7F100000, true);
  EXPECT_EQ(GetFaultNote().valid, 1);
  EXPECT_EQ(GetFaultNote().kind, FaultNoteKind::kTitleAccess);
  EXPECT_EQ(GetFaultNote().guest_address, 0x7F100000u);
  EXPECT_EQ(GetFaultNote().write, 1);
  // MMIO through HandleAccessViolation writes no note.
  space->HandleAccessViolation(vm + 0x7FC80010, false);
  // Still the address of the first call, not 0x7FC80010, which shows the register access left the
  // earlier note untouched.
  EXPECT_EQ(GetFaultNote().guest_address, 0x7F100000u);
  // A write to a read-only page of the low heap: kind 1.
  ASSERT_TRUE(space->LookupHeap(0x00100000)->AllocFixed(0x00100000, 0x1000, 0x1000, kAllocReserve | kAllocCommit,
                                                          kProtectRead));
  EXPECT_EQ(space->HandleAccessViolation(vm + 0x00100010, true), AccessViolationResult::kNotHandled);
  EXPECT_EQ(GetFaultNote().kind, FaultNoteKind::kTitleAccess);
  EXPECT_EQ(GetFaultNote().guest_address, 0x00100010u);
  // A refused access must not be counted as a recovery.
  EXPECT_EQ(PeekStaleProtectionRecoveries().count, 0u);
}

TEST(AccessViolation, StaleProtectionIsRecoveredCountedAndReportedAtTeardown) {
  // Declared before the space so that it is already capturing when the teardown report is logged.
  log::CaptureSink sink;
  auto space = MakeSpace();
  CommitReadWrite(*space, kBlock, 0x20000);
  volatile u8* page = space->GetVirtualMembase() + kBlock;
  // The host protection goes stale behind the heaps' back.
  ASSERT_EQ(mprotect(const_cast<u8*>(page), 0x2000, PROT_NONE), 0);
  // A real fault: the handler puts the page's protection back and the store is run again. The
  // volatile pointer keeps the compiler from dropping or merging these accesses.
  page[0] = 1;
  // The second 4 KB page faults on its own. Had the first recovery reopened the whole 0x2000
  // bytes, the count below would be 1 instead of 2.
  EXPECT_EQ(page[0x1000], 0);
  EXPECT_EQ(page[0], 1);
  const StaleProtectionRecoveries recoveries = PeekStaleProtectionRecoveries();
  EXPECT_EQ(recoveries.count, 2u);
  EXPECT_EQ(recoveries.last_guest_address, kBlock + 0x1000);
  // Destroying the space writes the report, here with 50001000 as the last address, and sets the
  // count back to zero.
  space.reset();
  EXPECT_EQ(sink.Count(fmt::format("Recovered stale physical page protection 2 times, last at title {:08X}",
                                   kBlock + 0x1000)),
            1u);
  EXPECT_EQ(PeekStaleProtectionRecoveries().count, 0u);  // reset with the report
}

TEST(AccessViolation, NoRecoveryNoReport) {
  log::CaptureSink sink;
  MakeSpace().reset();
  for (const auto& m : sink.Messages()) EXPECT_EQ(m.text.find("Recovered stale"), std::string::npos);
}

TEST(CrashAddressDescriber, DescribesTheGuestAddressOnlyInsideGuestMemory) {
  auto space = MakeSpace();
  char text[256];
  const auto vm = reinterpret_cast<uintptr_t>(space->GetVirtualMembase());
  // The return value is the text's length, 0 when there is nothing to say. Here the offset from
  // the membase, 0x82000010, becomes the guest address.
  const size_t n = platform::DescribeCrashAddress(vm + 0x82000010, text, sizeof(text));
  EXPECT_EQ(std::string(text, n), "guest address 0x82000010");
  EXPECT_EQ(platform::DescribeCrashAddress(vm - 16, text, sizeof(text)), 0u);
  // Guest memory spans 4 GB, so this is the first address past its end.
  EXPECT_EQ(platform::DescribeCrashAddress(vm + 0x1'0000'0000, text, sizeof(text)), 0u);
  space.reset();  // clears the describer
  // The old membase is used purely as a number here; nothing reads through it once the space is
  // gone.
  EXPECT_EQ(platform::DescribeCrashAddress(vm + 0x10, text, sizeof(text)), 0u);
}

TEST(CrashAddressDescriber, AddsTheGuestThreadWhenTheThreadLayerKnowsIt) {
  auto space = MakeSpace();
  // The lambda captures nothing, so it converts to the plain function pointer that can also be
  // cleared with nullptr.
  SetCrashThreadIdentifier([](u32* id, char* name, size_t capacity) {
    *id = 0xF8000010;
    std::snprintf(name, capacity, "%s", "Main XThread");
    return true;
  });
  space->HandleAccessViolation(space->GetVirtualMembase() + 0x7F200000, false);
  char text[256];
  // Host address 0 lies outside guest memory, so no "guest address" part is added; the text comes
  // from the note the refused read left and from the thread identifier.
  const size_t n = platform::DescribeCrashAddress(0, text, sizeof(text));
  EXPECT_EQ(std::string(text, n), "unhandled title read of 0x7F200000, guest thread F8000010 Main XThread");
  // The identifier outlives this test's space, so it is cleared here to keep the thread's name out
  // of later tests' texts.
  SetCrashThreadIdentifier(nullptr);
}

// ---- real faults that nothing handles: the crash report names what the handler saw ----

// In the death-test child the default action is restored first, so the report is ours even where a
// sanitizer runtime installed its own handler.
void FaultAt(u32 guest, bool write, void (*prepare)(GuestAddressSpace&) = nullptr) {
  // Has to come before the space is set up: done afterwards, it would replace the space's own
  // handler instead of the one it chains to.
  signal(SIGSEGV, SIG_DFL);
  auto* space = new GuestAddressSpace();
  if (!space->Initialize()) _exit(3);
  if (prepare) prepare(*space);
  // Volatile, so that the read whose result is discarded below is still performed.
  volatile u8* p = space->GetVirtualMembase() + guest;
  if (write) {
    p[0] = 1;
  } else {
    (void)p[0];
  }
  // Reached when the access did not kill the process. The expected text is then missing from
  // stderr, so EXPECT_DEATH fails; the same holds for the exit with 3 above.
  _exit(4);
}

TEST(AccessViolationDeathTest, CrashTexts) {
  // This style runs the test binary again for each death test, so the child does not inherit the
  // state of a forked, possibly threaded parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto read_only_low_page = [](GuestAddressSpace& space) {
    space.LookupHeap(0x00100000)->AllocFixed(0x00100000, 0x1000, 0x1000, kAllocReserve | kAllocCommit, kProtectRead);
  };
  auto read_only_physical_page = [](GuestAddressSpace& space) {
    space.LookupHeap(0xA2000000)->AllocFixed(0xA2000000, 0x10000, 0x10000, kAllocReserve | kAllocCommit, kProtectRead);
  };
  EXPECT_DEATH(FaultAt(0x7FC80010, false), "GPU register read 0x7FC80010, guest address 0x7FC80010");
  EXPECT_DEATH(FaultAt(0x7FEA0604, true), "APU register write 0x7FEA0604, guest address 0x7FEA0604");
  EXPECT_DEATH(FaultAt(0x00100010, true, read_only_low_page),
               "unhandled title write of 0x00100010, guest address 0x00100010");
  // 0xA2000000 maps to physical 0x02000000, its low 29 bits. Both protections read 1, the
  // read-only value the page was allocated with.
  EXPECT_DEATH(FaultAt(0xA2000000, true, read_only_physical_page),
               "unhandled guest physical write of 0xA2000000, physical 0x02000000, title protect 0x00000001, "
               "physical protect 0x00000001, guest address 0xA2000000");
}

// A thread that holds the reconcile lock and writes a watched page would wait for itself in the
// handler. The alarm turns a hang into a death without the expected text.
TEST(AccessViolationDeathTest, AWatchedWriteUnderTheReconcileLockNamesTheLockInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto watched_page_under_the_lock = [](GuestAddressSpace& space) {
    alarm(20);
    // Allocated writable, so it is the watch set next, not the title's protection, that makes the
    // write fault.
    space.LookupHeap(0xA2000000)->AllocFixed(0xA2000000, 0x10000, 0x10000, kAllocReserve | kAllocCommit,
                                             kProtectRead | kProtectWrite);
    // The watch takes the physical address, while the faulting write goes through the 0xA2000000
    // view of the same page.
    space.EnablePhysicalMemoryAccessCallbacks(0x02000000, 0x1000, true, false);
    new HostPageReconcileLock(space.LockWatches());  // held until the process ends
  };
  EXPECT_DEATH(FaultAt(0xA2000000, true, watched_page_under_the_lock),
               "title write of 0xA2000000 while the thread holds the host-page reconcile lock, "
               "guest address 0xA2000000");
}

TEST(AccessViolation, AFaultUnderTheReconcileLockIsRefusedWithItsNote) {
  auto space = MakeSpace();
  CommitReadWrite(*space, kBlock, 0x10000);
  {
    auto lock = space->LockWatches();
    // This page is committed and readable, so the held lock is the sole reason for the refusal;
    // the same call after the block succeeds.
    EXPECT_EQ(space->HandleAccessViolation(space->GetVirtualMembase() + kBlock, false),
              AccessViolationResult::kNotHandled);
    EXPECT_EQ(GetFaultNote().kind, FaultNoteKind::kUnderReconcileLock);
    EXPECT_EQ(GetFaultNote().guest_address, kBlock);
  }
  // Without the lock the same page is handled again.
  EXPECT_EQ(space->HandleAccessViolation(space->GetVirtualMembase() + kBlock, false), AccessViolationResult::kHandled);
}

// ---- chaining ----

struct sigaction g_saved;
volatile u8* volatile g_outside_page = nullptr;  // read by the handler: stored before the fault
int g_previous_calls = 0;

void PreviousHandler(int, siginfo_t* info, void*) {
  ++g_previous_calls;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  // The subtraction is unsigned, so one comparison checks both ends. With the page at 0x10000, a
  // fault at 0x10008 gives 8 and matches, while 0xFFFF wraps to a huge value and does not.
  if (address - reinterpret_cast<uintptr_t>(g_outside_page) < 4096) {
    // Opening the page lets the faulting store succeed when it is run again on return; otherwise
    // it would fault without end.
    mprotect(const_cast<u8*>(g_outside_page), 4096, PROT_READ | PROT_WRITE);
  }
}

TEST(AccessViolation, FaultsOutsideGuestMemoryReachThePreviousHandler) {
  struct sigaction action{};
  action.sa_sigaction = PreviousHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // Installed before the space is made, so that the space finds this handler as the previous one
  // and passes foreign faults on to it.
  ASSERT_EQ(sigaction(SIGSEGV, &action, &g_saved), 0);
  auto space = MakeSpace();
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  g_outside_page = static_cast<volatile u8*>(page);
  // Faults once on the closed page, outside guest memory. The value read back below shows the
  // store was completed after the handler returned.
  g_outside_page[8] = 9;
  EXPECT_EQ(g_previous_calls, 1);
  EXPECT_EQ(g_outside_page[8], 9);
  space.reset();
  munmap(page, 4096);
  // Done after the space is gone, undoing the setup in reverse order, so later tests do not run
  // with PreviousHandler installed.
  sigaction(SIGSEGV, &g_saved, nullptr);
}

}  // namespace
}  // namespace kiv::kernel
