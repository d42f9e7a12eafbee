// Thunks called from several guest threads at once, while the host binds and unbinds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/capture_sink.h"
#include "host/standins/xbdm_exports.h"
#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_thunks.h"
#include "support/call_export.h"

namespace kiv::kernel {
namespace {

TEST(ConcurrentCalls, BindingWhileThreadsCallReachesEitherBodyAndReportsOnce) {
  log::CaptureSink sink;
  host::StandinXbdmExports::ResetCallCounts();
  host::StandinXbdmExports xbdm;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      test::CallExport call;
      call.FillWithPattern();
      while (!stop.load(std::memory_order_relaxed)) call.Invoke(&__imp__DmAllocatePool);
    });
  }
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
    std::this_thread::yield();
    UnbindXbdmExports();
  }
  ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
  while (host::StandinXbdmExports::CallCount(kXbdm_DmAllocatePool) == 0) std::this_thread::yield();
  stop = true;
  for (auto& t : callers) t.join();
  UnbindXbdmExports();
  // However many calls reached the default stub, it reported once.
  EXPECT_LE(sink.Count("unimplemented export __imp__DmAllocatePool"), 1u);
  // Equal totals mean that nothing other than this one report was logged.
  EXPECT_EQ(sink.Messages().size(), sink.Count("unimplemented export __imp__DmAllocatePool"));
}

}  // namespace
}  // namespace kiv::kernel
