// The bounded guest C-string scan and the debug print that reads its format through it.
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/log.h"
#include "kernel/exports/guest_c_string.h"
#include "kernel/exports/title_shims.h"
#include "kernel/log_categories.h"
#include "title_shims/shim_fixture.h"

namespace kiv::test {
namespace {

using GuestCStringScan = ShimFixture;

// The scan gives no result when not even the first byte can be read. Otherwise it gives the bytes
// before the first zero, the limit or the end of readable memory, and terminated is true only when
// a zero ended it. A limit of 0 at a readable address is therefore present with length 0.
TEST_F(GuestCStringScan, StopsAtTheZeroTheLimitOrTheEndOfReadableMemory) {
  const kernel::GuestAddressSpaceView view{&space_, space_.GetVirtualMembase()};
  struct Case {
    const char* what;
    u32 address;
    u64 max_bytes;
    bool present;
    u64 length;
    bool terminated;
  };
  const u32 text = Str("hello");
  // A string across a 4 KiB boundary inside the 64 KiB page: the scan goes on.
  const u32 across = Alloc(0x2000, 'a');
  // The zero is 6144 bytes in, more than one 4 KiB page, so the scan must cross a boundary however
  // the block is aligned.
  Host(across)[0x1800] = 0;
  const Case cases[] = {
      {"terminated", text, 4096, true, 5, true},
      {"cut by max_bytes", text, 3, true, 3, false},
      {"max_bytes 0", text, 0, true, 0, false},
      {"address 0", 0, 4096, false, 0, false},
      {"no-access page", kNoAccessPage + 16, 4096, false, 0, false},
      {"10 bytes before a no-access page", kNoAccessPage - 10, 4096, true, 10, false},
      {"across 4 KiB boundaries", across, 0x4000, true, 0x1800, true},
      {"unmapped top of the address space", 0xFFFFFFF0, 4096, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = kernel::ReadGuestCString(view, c.address, c.max_bytes);
    // This must be an assertion that ends the test, because the checks below dereference the
    // result whenever it is present.
    ASSERT_EQ(result.has_value(), c.present);
    if (!result) continue;
    // The result points into guest memory itself and is no copy, so it shows later writes to those
    // bytes.
    EXPECT_EQ(result->data, reinterpret_cast<const char*>(Host(c.address)));
    EXPECT_EQ(result->length, c.length);
    EXPECT_EQ(result->terminated, c.terminated);
  }
}

class DebugPrintShim : public ShimFixture {
 protected:
  void SetUp() override {
    ShimFixture::SetUp();
    // The log and its mask are global, so the old value is kept for TearDown. The detail bit is
    // added because the print appears only while that level is on.
    mask_ = kernel::g_kernel_log.level_mask.load();
    kernel::g_kernel_log.SetLevelMask(mask_ | (1u << log::kDetail));
  }
  void TearDown() override {
    kernel::g_kernel_log.SetLevelMask(mask_);
    ShimFixture::TearDown();
  }
  std::vector<std::string> Printed(const log::CaptureSink& sink) const {
    std::vector<std::string> lines;
    for (const auto& m : sink.Messages()) {
      // The sink may hold lines from other code, so only those with the print's own prefix count.
      if (m.text.starts_with("DebugPrint")) lines.push_back(m.text);
    }
    return lines;
  }
  u32 mask_ = 0;
};

TEST_F(DebugPrintShim, FormatsFromR4TrimsAndConvertsShiftJis) {
  log::CaptureSink sink;
  const u32 format = Str("value=%d\n");
  EXPECT_EQ(Call(&kivshim_DebugPrint, {format, 5}), format);  // r3 as it was
  // Text that is empty after trimming prints no line, and neither does address 0 or an unreadable
  // page. The exact two-line comparison at the end proves all three.
  Call(&kivshim_DebugPrint, {Str(" \t\r\n")});
  Call(&kivshim_DebugPrint, {0});
  Call(&kivshim_DebugPrint, {kNoAccessPage});
  // The bytes 82 A0 are one Shift-JIS character, which comes out as the UTF-8 bytes E3 81 82. The
  // guest string for %s is taken from r4.
  Call(&kivshim_DebugPrint, {Str("\x82\xA0 %s"), Str("ok")});
  EXPECT_EQ(Printed(sink), (std::vector<std::string>{"DebugPrint: value=5", "DebugPrint: \xE3\x81\x82 ok"}));
}

TEST_F(DebugPrintShim, ReadsNothingAndChecksNoStopWhileTheLevelIsOff) {
  log::CaptureSink sink;
  kernel::g_kernel_log.SetLevelMask(mask_ & ~(1u << log::kDetail));
  Call(&kivshim_DebugPrint, {Str("quiet")});
  RequestStop();
  // The level is on again while the stop is still pending, and the print must complete without
  // throwing ThreadStop. The earlier "quiet" was dropped for good and is not printed late.
  kernel::g_kernel_log.SetLevelMask(mask_ | (1u << log::kDetail));
  EXPECT_NO_THROW(Call(&kivshim_DebugPrint, {Str("still %d"), 1}));
  EXPECT_EQ(Printed(sink), std::vector<std::string>{"DebugPrint: still 1"});
}

}  // namespace
}  // namespace kiv::test
