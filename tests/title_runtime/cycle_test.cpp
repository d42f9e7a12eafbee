// Fifty loads and unloads of a title with an executable in one process: every thread the loads
// start (the Kernel Dispatch thread, the kernel module's timer) is gone again afterwards, and the
// sanitizer builds see no leak.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/standins/xex_builder.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/title_runtime.h"
#include "support/process_tasks.h"
#include "title_host.h"

namespace kiv::test {
namespace {

TEST(TitleCycle, FiftyLoadsAndUnloadsLeaveNoThreadBehind) {
  TitleHost host;
  host.Attach();
  host::XexBuilder builder;
  builder.entry_point = 0x82000400;
  builder.sections.push_back({".text", 0x1000, std::vector<u8>(0x100, 0x60), 0, 0x60000000});
  const std::vector<u8> file = builder.Build();
  std::ofstream(host.game / "default.xex", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  host.Set("title", "entry", "default.xex");

  kernel::TitleRuntime runtime(ppc::PPCImage{});
  auto cycle = [&] {
    auto loaded = runtime.Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(runtime.GetState().GetDispatcher()->IsRunning());
    runtime.Unload();
    ASSERT_FALSE(runtime.IsLoaded());
  };
  cycle();  // warm-up: threads the platform keeps for the process start here
  const size_t tasks = QuietTaskCount();
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_EQ(SettledTaskCount(tasks), tasks);
  host.Detach();
}

}  // namespace
}  // namespace kiv::test
