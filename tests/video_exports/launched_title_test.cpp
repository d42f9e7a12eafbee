// The video exports on a launched title: the display mode comes from the UI module (its stand-in set
// per test), and the graphics module's stand-in raises the interrupt from a host thread it starts
// through the title context, as the module's interrupt source does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "base/endian.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"
#include "support/title_executable.h"
#include "title_launch/launch_host.h"

KIV_DECLARE_IMP(VdQueryVideoMode);
KIV_DECLARE_IMP(VdQueryVideoFlags);
KIV_DECLARE_IMP(VdGetCurrentDisplayInformation);
KIV_DECLARE_IMP(VdSetGraphicsInterruptCallback);

namespace kiv::test {
namespace {

constexpr u32 kCallback = kTitleEntry + 0x40;

// The function table takes plain function pointers, which cannot capture, so the test body reaches
// MainThread through this global.
std::function<void(CallExport&)> g_body;
// Points at a promise on Launch's stack; Launch waits on it, which keeps it alive until MainThread
// has signalled.
std::promise<void>* g_body_done = nullptr;

void MainThread(ppc::PPCContext& ctx, u8*) {
  {
    // The inner scope ends the CallExport before the promise is set, because the test thread may
    // go on as soon as it is.
    CallExport call(*kernel::KernelThread::GetCallingThread());
    g_body(call);
  }
  g_body_done->set_value();
  ctx.r3 = 0;
}

// The callback writes these on another thread than the test that reads them, hence the atomics.
std::atomic<u64> g_source{0};
std::atomic<u64> g_user_data{0};
std::atomic<u32> g_cpu{0};
std::atomic<bool> g_on_guest_thread{false};

void InterruptCallback(ppc::PPCContext& ctx, u8*) {
  g_source = ctx.r3;
  g_user_data = ctx.r4;
  kernel::KernelThread* thread = kernel::KernelThread::GetCallingThread();
  g_on_guest_thread = thread != nullptr;
  // 0xFF stands for a missing guest thread and matches none of the processors the tests expect.
  g_cpu = thread ? thread->GetActiveCPU() : 0xFFu;
}

class LaunchedTitleVideo : public ::testing::Test {
 protected:
  // Launches a title whose executable's entry runs `body` on the main thread, with the UI stand-in
  // answering `mode`, and waits until the body has returned.
  void Launch(const ui::DisplayMode& mode, std::function<void(CallExport&)> body) {
    host_.emplace();
    // The mode is set before the title launches, so it is in place when the body asks for it.
    host_->siblings.ui.SetDisplayMode(mode);
    WriteGameFile(host_->game / "default.xex", TitleExecutable().Build());
    host_->AttachAndControl();
    host_->Set("title", "game_root", host_->game.string());
    host_->Set("title", "entry", "default.xex");

    runtime_.emplace(TitleImage(kMappings));
    auto loaded = runtime_->Load();
    ASSERT_TRUE(loaded) << loaded.error().message;

    g_body = std::move(body);
    std::promise<void> done;
    g_body_done = &done;
    auto launched = runtime_->Launch();
    ASSERT_TRUE(launched) << launched.error().message;
    // Bodies capture test locals by reference, so Launch must not return while one runs. The
    // runtime stays loaded afterwards, which lets a test raise interrupts once its body is done.
    done.get_future().wait();
  }
  void TearDown() override { Close(); }
  void Close() {
    // The runtime goes before the host it was launched on, and the globals are cleared last
    // because the guest's main thread uses them. The check lets Close run again from TearDown, or
    // without any launch.
    if (runtime_) runtime_->Unload();
    runtime_.reset();
    host_.reset();
    g_body = nullptr;
    g_body_done = nullptr;
  }

  // The zero entry ends the table.
  static constexpr ppc::PPCFunctionMapping kMappings[] = {
      {kTitleEntry, &MainThread}, {kCallback, &InterruptCallback}, {0, nullptr}};
  std::optional<LaunchHost> host_;
  std::optional<kernel::TitleRuntime> runtime_;
};

TEST_F(LaunchedTitleVideo, TheModeTheUIModuleAnswersIsTheOneTheExportsReport) {
  const struct {
    u32 width, height, flags;
  } modes[] = {{1280, 720, 3}, {1920, 1080, 7}, {640, 480, 1}, {1024, 768, 3}};
  for (const auto& mode : modes) {
    Launch({mode.width, mode.height, 60.0f}, [&](CallExport& call) {
      const u32 record = call.base();
      call(&KIV_IMP(VdQueryVideoMode), {record});
      EXPECT_EQ(call.Load<u32>(record + 0x00), mode.width);
      EXPECT_EQ(call.Load<u32>(record + 0x04), mode.height);
      EXPECT_EQ(call.Load<u32>(record + 0x14), 0x42700000u);  // 60.0f
      EXPECT_EQ(call(&KIV_IMP(VdQueryVideoFlags)), mode.flags) << mode.width << "x" << mode.height;
      const u32 info = record + 0x100;
      call(&KIV_IMP(VdGetCurrentDisplayInformation), {info});
      // Offsets 0x40 and 0x42 hold a quarter of each dimension: 1280x720 gives 320x180.
      EXPECT_EQ(call.Load<u16>(info + 0x40), mode.width / 4);
      EXPECT_EQ(call.Load<u16>(info + 0x42), mode.height / 4);
    });
    // The next Launch replaces host_ first, so the old runtime has to be gone by then.
    Close();
  }
}

TEST_F(LaunchedTitleVideo, TheGraphicsModulesInterruptRunsTheCallbackFromItsHostThread) {
  Launch({1280, 720, 60.0f}, [&](CallExport& call) {
    EXPECT_EQ(call(&KIV_IMP(VdSetGraphicsInterruptCallback), {kCallback, 0xC0DE}), kCallback);
  });
  host::StandinGraphicsControl& graphics = host_->siblings.graphics;
  // CPU 0xFFFFFFFF names no processor and the callback is expected on 2; an explicit 4 is used as
  // given.
  const struct {
    u32 source, cpu, processor;
  } cases[] = {{5, 0xFFFFFFFF, 2}, {1, 4, 4}};
  for (const auto& c : cases) {
    // Cleared each round so that a true left by the previous interrupt cannot pass the check.
    g_on_guest_thread = false;
    auto raised = graphics.RaiseInterruptFromHostThread(c.source, c.cpu);
    ASSERT_TRUE(raised) << raised.error().message;
    // Nothing waits here: the checks rely on the raise returning only after the callback has run.
    EXPECT_TRUE(g_on_guest_thread.load());
    EXPECT_EQ(g_source.load(), c.source);
    EXPECT_EQ(g_user_data.load(), 0xC0DEu);
    EXPECT_EQ(g_cpu.load(), c.processor);
  }
  const std::vector<std::string> calls = graphics.Record().Calls();
  // Counting one entry leaves room for other calls in the record, such as those made during
  // launch.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RaiseInterrupt 00000005 FFFFFFFF"), 1);
}

// No title is launched, so TearDown finds both optionals empty.
TEST_F(LaunchedTitleVideo, ADetachedGraphicsControlRaisesNothing) {
  host::StandinGraphicsControl graphics;
  auto raised = graphics.RaiseInterruptFromHostThread(1, 0);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message, "the graphics control is not attached");
}

}  // namespace
}  // namespace kiv::test
