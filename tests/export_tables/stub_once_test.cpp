// Concurrent first calls of one stub give a single report. Run under TSan.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/capture_sink.h"
#include "kernel/modules/export_symbols.h"
#include "support/call_export.h"

KIV_DECLARE_IMP(XamShowGamerCardUI);

namespace kiv::kernel {
namespace {

TEST(LoggingStubThreads, ConcurrentFirstCallsReportOnce) {
  log::CaptureSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      test::CallExport call;
      for (int i = 0; i < 100; ++i) call(&KIV_IMP(XamShowGamerCardUI), {static_cast<u64>(i)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__XamShowGamerCardUI"), 1u);
}

}  // namespace
}  // namespace kiv::kernel
