// The first sample title run as a host runs it: loaded from its built game folder with the system
// modules in place, launched, ended by its own return, its result word read from guest memory
// before the unload.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/endian.h"
#include "host/standins/sibling_modules.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/title_runtime.h"
#include "ppc/image.h"
#include "first_title/layout.h"
#include "support/module_host.h"

extern "C" const kiv::ppc::PPCImage* KiVTitleImage();

namespace kiv::test {
namespace {

namespace layout = samples::first_title;
using kernel::TitleExitReason;

struct SampleHost : ModuleHost {
  host::StandinSiblings siblings;
  SampleHost() {
    siblings.Offer(host, controls);
    AttachAndControl();
    EXPECT_TRUE(registry.Set("title", "game_root", KIV_FIRST_TITLE_GAME));
    EXPECT_TRUE(registry.Set("title", "entry", "default.xex"));
    EXPECT_TRUE(Module().Start());
  }
  ~SampleHost() {
    Module().Stop();
    Module().Detach();
  }
};

TEST(FirstTitle, RunsToItsEndAndLeavesItsResultWord) {
  SampleHost host;
  kernel::TitleRuntime runtime(*KiVTitleImage());
  auto loaded = runtime.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;

  std::promise<TitleExitReason> exited;
  auto guard = runtime.OnTitleExit([&](TitleExitReason reason) { exited.set_value(reason); });
  auto launched = runtime.Launch();
  ASSERT_TRUE(launched) << launched.error().message;
  auto ended = exited.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended.get(), TitleExitReason::kMainThreadEnded);

  u8 word[4];
  ASSERT_TRUE(runtime.GetGuestMemory().CopyFrom(layout::kResult, word));
  EXPECT_EQ(LoadBE<u32>(word), layout::ResultFor(2, 0x8000));
  guard.Reset();
  runtime.Unload();
  EXPECT_FALSE(runtime.IsLoaded());
}

}  // namespace
}  // namespace kiv::test
