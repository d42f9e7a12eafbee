// The process-wide fault handler chain, with real faults on pages of the test's own.
#include "base/platform/exception_handler.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

using Operation = Exception::AccessViolationOperation;

// One page without access; a handler opens it for the access that faulted.
struct Trap {
  volatile u8* page = nullptr;
  size_t size = 0;
  int handled = 0;
  Operation last_operation = Operation::kUnknown;
  uintptr_t last_address = 0;
};

Trap g_trap;

volatile u8* MapTrapPage() {
  g_trap.size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, g_trap.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(page, MAP_FAILED);
  g_trap.page = static_cast<volatile u8*>(page);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the handler reads g_trap
  return g_trap.page;
}

bool InsidePage(uintptr_t address) {
  auto base = reinterpret_cast<uintptr_t>(g_trap.page);
  return address - base < g_trap.size;
}

bool OpenTrapPage(Exception* exception, void* data) {
  EXPECT_EQ(data, &g_trap);
  if (!exception->IsAccessViolation() || !InsidePage(exception->fault_address())) return false;
  auto* trap = static_cast<Trap*>(data);
  ++trap->handled;
  trap->last_operation = exception->access_violation_operation();
  trap->last_address = exception->fault_address();
  mprotect(const_cast<u8*>(trap->page), trap->size,
           trap->last_operation == Operation::kWrite ? PROT_READ | PROT_WRITE : PROT_READ);
  return true;
}

bool Decline(Exception*, void* data) {
  ++*static_cast<int*>(data);
  return false;
}

TEST(ExceptionHandler, HandlerSeesReadAndWriteAndTheAccessIsRetried) {
  volatile u8* page = MapTrapPage();
  ASSERT_TRUE(ExceptionHandler::Install(OpenTrapPage, &g_trap));

  EXPECT_EQ(page[100], 0);  // read fault: opened read-only
  EXPECT_EQ(g_trap.handled, 1);
  EXPECT_EQ(g_trap.last_operation, Operation::kRead);
  EXPECT_EQ(g_trap.last_address, reinterpret_cast<uintptr_t>(page + 100));

  page[200] = 7;  // write fault on the read-only page
  EXPECT_EQ(g_trap.handled, 2);
  EXPECT_EQ(g_trap.last_operation, Operation::kWrite);
  EXPECT_EQ(page[200], 7);
  page[201] = 8;  // no further fault
  EXPECT_EQ(g_trap.handled, 2);

  ExceptionHandler::Uninstall(OpenTrapPage, &g_trap);
}

// The handler the process had before ours (here the test's own) gets every fault that no installed
// handler takes.
struct sigaction g_test_previous;
int g_previous_calls = 0;

void PreviousHandler(int, siginfo_t* info, void*) {
  ++g_previous_calls;
  if (InsidePage(reinterpret_cast<uintptr_t>(info->si_addr))) {
    mprotect(const_cast<u8*>(g_trap.page), g_trap.size, PROT_READ | PROT_WRITE);
  }
}

TEST(ExceptionHandler, ChainsToTheHandlerInstalledBeforeIt) {
  volatile u8* page = MapTrapPage();
  struct sigaction action{};
  action.sa_sigaction = PreviousHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &action, &g_test_previous), 0);

  int declined = 0;
  ASSERT_TRUE(ExceptionHandler::Install(Decline, &declined));
  page[0] = 1;
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(g_previous_calls, 1);
  EXPECT_EQ(page[0], 1);

  // Once removed, a handler is not asked again; the fault still reaches the previous handler.
  ExceptionHandler::Uninstall(Decline, &declined);
  mprotect(const_cast<u8*>(page), g_trap.size, PROT_NONE);
  page[1] = 2;
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(g_previous_calls, 2);
  sigaction(SIGSEGV, &g_test_previous, nullptr);
}

TEST(ExceptionHandler, EveryHandlerIsAskedUntilOneTakesTheFault) {
  volatile u8* page = MapTrapPage();
  int declined = 0;
  ASSERT_TRUE(ExceptionHandler::Install(Decline, &declined));
  ASSERT_TRUE(ExceptionHandler::Install(OpenTrapPage, &g_trap));
  page[5] = 5;
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(g_trap.handled, 1);
  ExceptionHandler::Uninstall(OpenTrapPage, &g_trap);
  ExceptionHandler::Uninstall(Decline, &declined);
}

TEST(ExceptionHandler, InstallFailsWhenTheTableIsFull) {
  int counters[ExceptionHandler::kMaxHandlers + 1] = {};
  for (size_t i = 0; i < ExceptionHandler::kMaxHandlers; ++i) {
    ASSERT_TRUE(ExceptionHandler::Install(Decline, &counters[i]));
  }
  EXPECT_FALSE(ExceptionHandler::Install(Decline, &counters[ExceptionHandler::kMaxHandlers]));
  ExceptionHandler::Uninstall(Decline, &counters[3]);
  EXPECT_TRUE(ExceptionHandler::Install(Decline, &counters[ExceptionHandler::kMaxHandlers]));
  for (auto& counter : counters) ExceptionHandler::Uninstall(Decline, &counter);
}

// A mapping past the end of its file raises SIGBUS: an in-page error, which a handler may still
// fix (here by growing the file).
struct InPageTrap {
  int fd = -1;
  Exception::Code code = Exception::Code::kInvalidException;
  int signal_number = 0;
};

bool GrowFile(Exception* exception, void* data) {
  auto* trap = static_cast<InPageTrap*>(data);
  trap->code = exception->code();
  trap->signal_number = exception->signal_number();
  return exception->code() == Exception::Code::kInPageError && ftruncate(trap->fd, 2 * 4096) == 0;
}

TEST(ExceptionHandler, SigbusIsAnInPageErrorNotAnAccessViolation) {
  InPageTrap trap;
  trap.fd = memfd_create("in_page_trap", MFD_CLOEXEC);
  ASSERT_GE(trap.fd, 0);
  ASSERT_EQ(ftruncate(trap.fd, 4096), 0);
  void* view = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, trap.fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ASSERT_TRUE(ExceptionHandler::Install(GrowFile, &trap));
  static_cast<volatile u8*>(view)[4096 + 16] = 1;
  EXPECT_EQ(trap.signal_number, SIGBUS);
  EXPECT_EQ(trap.code, Exception::Code::kInPageError);
  ExceptionHandler::Uninstall(GrowFile, &trap);
  munmap(view, 2 * 4096);
  close(trap.fd);
}

size_t DescribeForTest(uintptr_t, char* buffer, size_t capacity) {
  const char text[] = "described by the test";
  const size_t n = std::min(capacity, sizeof(text) - 1);
  std::memcpy(buffer, text, n);
  return n;
}

void FaultWithDefaultAction() {
  // Death-test child: drop whatever a sanitizer runtime installed, so our handler is the last word.
  signal(SIGSEGV, SIG_DFL);
  int declined = 0;
  ExceptionHandler::Install(Decline, &declined);
  SetCrashAddressDescriber(DescribeForTest);
  volatile u8* page = MapTrapPage();
  page[0] = 1;
}

TEST(ExceptionHandlerDeathTest, UnhandledFaultWritesTheDescribedCrashReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FaultWithDefaultAction(), testing::KilledBySignal(SIGSEGV),
              "Unhandled SIGSEGV at host address 0x[0-9A-F]{16}, pc 0x[0-9A-F]{16}: described by the test");
}

TEST(CrashAddressDescriber, ClearedDescriberDescribesNothing) {
  char buffer[64];
  SetCrashAddressDescriber(DescribeForTest);
  EXPECT_EQ(DescribeCrashAddress(0, buffer, 10), 10u);  // clipped to the capacity
  SetCrashAddressDescriber(nullptr);
  EXPECT_EQ(DescribeCrashAddress(0, buffer, sizeof(buffer)), 0u);
}

// Removing a handler while another thread's fault runs through the table: a handler that is still
// called gets the data it was installed with, never a cleared slot's null. The window is a few
// instructions wide, so this can only catch the fault now and then; it never fails without it.
std::atomic<int> g_null_data_calls{0};

bool DeclineCheckingData(Exception*, void* data) {
  if (!data) g_null_data_calls.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ReopenTrapPage(Exception* exception, void*) {
  if (!exception->IsAccessViolation() || !InsidePage(exception->fault_address())) return false;
  mprotect(const_cast<u8*>(g_trap.page), g_trap.size, PROT_READ | PROT_WRITE);
  return true;
}

TEST(ExceptionHandler, UninstallDuringAFaultNeverHandsAHandlerNullData) {
  volatile u8* page = MapTrapPage();
  int declined = 0;
  ASSERT_TRUE(ExceptionHandler::Install(DeclineCheckingData, &declined));  // asked first
  ASSERT_TRUE(ExceptionHandler::Install(ReopenTrapPage, nullptr));
  std::atomic<bool> done{false};
  std::thread faulter([&] {
    while (!done.load(std::memory_order_relaxed)) {
      mprotect(const_cast<u8*>(page), g_trap.size, PROT_NONE);
      page[0] = 1;
    }
  });
  for (int i = 0; i < 1000000; ++i) {
    ExceptionHandler::Uninstall(DeclineCheckingData, &declined);
    ExceptionHandler::Install(DeclineCheckingData, &declined);
  }
  done.store(true);
  faulter.join();
  EXPECT_EQ(g_null_data_calls.load(), 0);
  ExceptionHandler::Uninstall(ReopenTrapPage, nullptr);
  ExceptionHandler::Uninstall(DeclineCheckingData, &declined);
}

}  // namespace
}  // namespace kiv::platform
