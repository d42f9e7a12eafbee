// The clock, console-setting and keyboard exports called from a guest thread of a loaded title:
// the answers the load configured, and no question to the input module.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "host/standins/ui.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"
#include "title_host.h"

KIV_DECLARE_IMP(KeQueryPerformanceFrequency);
KIV_DECLARE_IMP(ExGetXConfigSetting);
KIV_DECLARE_IMP(HidReadKeys);
KIV_DECLARE_IMP(HidGetCapabilities);
KIV_DECLARE_IMP(HidReadMouseChanges);
KIV_DECLARE_IMP(HidGetLastInputTime);

namespace kiv::test {
namespace {

constexpr u32 kCode = 0x82000000;

std::function<void(CallExport&)> g_body;

// The title's only translated function: the start routine of the test thread.
void RunBody(ppc::PPCContext& ctx, u8*) {
  CallExport call(*kernel::KernelThread::GetCallingThread());
  g_body(call);
  ctx.r3 = 0;
}

class ExportsOnALoadedTitle : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.host.Add<hid::IInputSystem>(&input_);
    host_.Attach();
    host_.Set("kernel", "user_language", "5");
    static const ppc::PPCFunctionMapping kMappings[] = {{kCode, &RunBody}, {0, nullptr}};
    ppc::PPCImage image;
    image.code_start = kCode;
    image.code_size = 0x1000;
    image.image_start = kCode;
    image.image_size = 0x10000;
    image.mappings = kMappings;
    runtime_ = std::make_unique<kernel::TitleRuntime>(image);
    auto loaded = runtime_->Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  void TearDown() override {
    runtime_->Unload();
    runtime_.reset();
    host_.Detach();
    g_body = nullptr;
  }

  // Runs `body` on a guest KernelThread of the loaded title and waits for it to end.
  void Run(std::function<void(CallExport&)> body) {
    g_body = std::move(body);
    kernel::TitleState& state = runtime_->GetState();
    auto thread = std::make_unique<kernel::KernelThread>(*runtime_, 0x20000, 0, kCode, 0, 0, true, false, 0);
    auto handle = state.GetThreadRegistry()->StartThread(std::move(thread));
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_EQ(state.GetThreadRegistry()->WaitForObject(*handle, 0, 0, 0, nullptr), 0u);
    EXPECT_TRUE(state.GetObjectTable()->CloseHandle(*handle));
  }

  TitleHost host_;
  host::StandinInput input_;
  std::unique_ptr<kernel::TitleRuntime> runtime_;
};

TEST_F(ExportsOnALoadedTitle, ClockAndConsoleSettingsAnswerAsTheLoadConfiguredThem) {
  bool ran = false;
  Run([&](CallExport& call) {
    ran = true;
    EXPECT_NE(call.kernel_thread(), nullptr);
    EXPECT_EQ(call(&KIV_IMP(KeQueryPerformanceFrequency)), 0x02FAF080u);
    // The title language (category 3, setting 9) is the one Load took from the kernel setting.
    const u32 buffer = call.base(), size = call.base() + 8;
    EXPECT_EQ(call(&KIV_IMP(ExGetXConfigSetting), {3, 9, buffer, 4, size}), 0u);
    EXPECT_EQ(call.Load<u32>(buffer), 5u);
    EXPECT_EQ(call.Load<u16>(size), 4u);
  });
  EXPECT_TRUE(ran);
}

TEST_F(ExportsOnALoadedTitle, KeyboardAndMouseExportsNeverAskTheInputModule) {
  host_.host.ClearQueries();
  Run([&](CallExport& call) {
    const u32 buffer = call.base();
    EXPECT_EQ(call(&KIV_IMP(HidReadKeys), {0, buffer, buffer + 8}), 0xC000009Du);
    EXPECT_EQ(call(&KIV_IMP(HidGetCapabilities), {0, buffer}), 0xC0000001u);
    EXPECT_EQ(call(&KIV_IMP(HidReadMouseChanges), {0, buffer}), 0xC0000001u);
    EXPECT_EQ(call(&KIV_IMP(HidGetLastInputTime), {buffer}), 0u);
  });
  for (const auto& [name, version] : host_.host.Queries()) EXPECT_NE(name, hid::IInputSystem::kInterfaceName);
}

}  // namespace
}  // namespace kiv::test
