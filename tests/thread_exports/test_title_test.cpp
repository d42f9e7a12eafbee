// The test title itself: bodies run on KernelThreads of the title, with its kernel block, handles
// and dispatcher, and reach exports through their guest entries.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/endian.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_state.h"
#include "support/test_title.h"

// Checks the helper the other thread tests stand on. It looks at the process blocks and dispatcher
// of a fresh title, then, from inside a body, at the thread, its stack and its link to the title
// process, and calls one export to show that the guest entry works. The other tests show that
// started bodies overlap in time and that the title's folder goes away with the title.
KIV_DECLARE_IMP(KeQuerySystemTime);

namespace kiv::test {
namespace {
using kernel::KernelThread;

TEST(TestTitle, BodiesRunOnTheTitlesGuestThreadsWithTheirOwnStateAndStack) {
  TestTitle title;
  EXPECT_EQ(LoadBE<u32>(title.membase() + title.title_process() + 0x0C), 60u);  // quantum
  // Byte 0x2F of a process block is its process type: 1 for the title, 2 for the system process.
  EXPECT_EQ(title.membase()[title.title_process() + 0x2F], 1u);
  EXPECT_EQ(title.membase()[title.system_process() + 0x2F], 2u);
  EXPECT_TRUE(title.dispatcher().IsRunning());
  std::atomic<u32> kthread{0};
  title.Run([&](CallExport& call) {
    // A failed ASSERT here returns from the body only, and the thread address below then stays 0.
    KernelThread* self = KernelThread::GetCallingThread();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(call.kernel_thread(), self);
    EXPECT_EQ(&call.thread(), kernel::ThreadState::Get());
    EXPECT_EQ(&call.space(), &title.space());
    EXPECT_EQ(&self->GetRuntime(), &title.runtime());
    // r1 lies in the thread's own guest stack.
    EXPECT_GT(call.stack_pointer(), self->GetStack().base);
    EXPECT_LT(call.stack_pointer(), self->GetStack().top);
    // The thread links into the title process.
    EXPECT_EQ(LoadBE<u32>(call.Host(self->GetGuestObject() + 0x84)), title.title_process());
    kthread = self->GetGuestObject();
    const u32 out = call.base();
    call(KIV_IMP(KeQuerySystemTime), {out});
    EXPECT_NE(call.Load<u64>(out), 0u);
  });
  EXPECT_NE(kthread.load(), 0u);
}

TEST(TestTitle, ThreadsRunTogether) {
  TestTitle title;
  std::atomic<int> arrived{0};
  // Neither body can return until both have arrived, so running them one after the other would
  // never finish. The joins keep the captured counter alive long enough.
  auto body = [&](CallExport&) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) KernelThread::SleepFor(100);
  };
  const u32 first = title.Start(body);
  const u32 second = title.Start(body);
  EXPECT_NE(first, second);
  title.Join(first);
  title.Join(second);
  EXPECT_EQ(arrived.load(), 2);
}

TEST(TestTitle, HostFileSystemServesTheGameFolder) {
  std::filesystem::path folder;
  {
    // The inner scope destroys the title before the last check; the path is copied out because it
    // is needed afterwards.
    TestTitle title({.host_file_system = true});
    ASSERT_NE(title.file_system(), nullptr);
    EXPECT_EQ(title.state().GetFileSystem(), title.file_system());
    folder = title.folder();
    EXPECT_TRUE(std::filesystem::is_directory(folder / "game"));
    auto stat = title.file_system()->Stat("game:\\");
    EXPECT_TRUE(stat) << (stat ? "" : stat.error().message);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace kiv::test
