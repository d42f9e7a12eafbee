// ExGetXConfigSetting through its guest entry: every answer, the failures and their sizes.
#include <gtest/gtest.h>

#include <vector>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/kernel_services.h"
#include "kernel/settings.h"
#include "support/guest_arena_fixture.h"

KIV_DECLARE_IMP(ExGetXConfigSetting);

namespace kiv::test {
namespace {

class XConfigExport : public GuestArenaFixture {
 protected:
  void SetUp() override {
    GuestArenaFixture::SetUp();
    // The kernel settings the export reads, as an attached module holds them.
    kernel::KernelServicesRecord().settings = &settings_;
    kernel::KernelServicesRecord().valid = true;
  }
  void TearDown() override {
    kernel::KernelServicesRecord().valid = false;
    kernel::KernelServicesRecord().settings = nullptr;
    GuestArenaFixture::TearDown();
  }
  void SetLive(kernel::U32Setting& setting, const char* value) {
    ASSERT_TRUE(setting.Parse(value));
    setting.Commit();
  }
  // Status, with the buffer's first bytes and the size written.
  struct Result {
    u32 status;
    std::vector<u8> bytes;
    u16 size;
  };
  Result Get(u64 category, u64 setting, u32 buffer_size = 8, bool with_buffer = true) {
    const u32 buffer = Alloc(8, 0xEE), size = Alloc(2, 0xEE);
    const u32 status = static_cast<u32>(
        Call(KIV_EXPORT_ENTRY(ExGetXConfigSetting), {category, setting, with_buffer ? buffer : 0, buffer_size, size}));
    return {status, Read(buffer, 5), LoadBE<u16>(Host(size))};
  }

  kernel::KernelSettings settings_;
};

TEST_F(XConfigExport, EveryAnswer) {
  SetLive(settings_.user_language, "5");
  SetLive(settings_.user_country, "0x1F4");  // 500: the low byte is 0xF4
  struct Case {
    u16 category, setting;
    std::vector<u8> bytes;
  } cases[] = {
      {2, 2, {0, 0, 0x10, 0}},  {3, 1, {0, 0, 0, 0}},  {3, 4, {0, 0, 0, 0}},    {3, 7, {0, 0, 0, 0}},
      {3, 9, {0, 0, 0, 1}},     {3, 10, {0, 4, 0, 0}}, {3, 11, {0, 1, 0, 1}},   {3, 12, {0, 0, 0, 0x40}},
      {3, 14, {0xF4}},          {3, 25, {3}},
  };
  for (const auto& c : cases) {
    const Result r = Get(c.category, c.setting);
    EXPECT_EQ(r.status, 0u) << c.category << "/" << c.setting;
    EXPECT_EQ(r.size, c.bytes.size());
    std::vector<u8> expected = c.bytes;
    expected.resize(5, 0xEE);
    EXPECT_EQ(r.bytes, expected) << c.category << "/" << c.setting;
  }
  // The language is the calling title's, not the kernel setting: this runtime was never loaded, so
  // it is English (a loaded title's answer is checked with the exports on a loaded title).
  // Only the low 16 bits of the category, setting and size registers count.
  EXPECT_EQ(Get(0xABCD0003, 0x12340019, 0xFFFF0001).status, 0u);
}

TEST_F(XConfigExport, FailuresGiveSizeZero) {
  log::CaptureSink sink;
  struct Case {
    u16 category, setting, buffer_size;
    bool with_buffer;
    u32 status;
  } cases[] = {
      {1, 2, 8, true, 0xC00000EF},   {4, 0, 8, true, 0xC00000EF},   {2, 1, 8, true, 0xC00000F0},
      {3, 8, 8, true, 0xC00000F0},   {3, 0x1234, 8, true, 0xC00000F0}, {3, 10, 3, true, 0xC0000023},
      {3, 10, 4, false, 0xC00000F1}, {3, 14, 0, true, 0xC0000023},
  };
  for (const auto& c : cases) {
    const Result r = Get(c.category, c.setting, c.buffer_size, c.with_buffer);
    EXPECT_EQ(r.status, c.status) << c.category << "/" << c.setting;
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.bytes, std::vector<u8>(5, 0xEE));
  }
  EXPECT_TRUE(sink.Contains("unimplemented: XConfig category 0x0001"));
  EXPECT_TRUE(sink.Contains("unimplemented: XConfig category 0x0004"));
  EXPECT_TRUE(sink.Contains("unimplemented: XConfig SECURED setting 0x0001"));
  EXPECT_TRUE(sink.Contains("unimplemented: XConfig USER setting 0x1234"));
  for (const auto& m : sink.Messages()) {
    EXPECT_EQ(m.category, "kernel");
    EXPECT_EQ(m.level, 4);
  }
}

TEST_F(XConfigExport, SizeQueriesAndAddressEdges) {
  // No buffer and size 0 only asks for the size.
  const Result query = Get(3, 10, 0, false);
  EXPECT_EQ(query.status, 0u);
  EXPECT_EQ(query.size, 4);
  // No size out: the answer alone.
  const u32 buffer = Alloc(4, 0);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExGetXConfigSetting), {3, 11, buffer, 4, 0}), 0u);
  EXPECT_EQ(Load32(buffer), 0x00010001u);
  // An unwritable buffer: 0xC0000005, size 0. An unwritable size out: 0xC0000005, nothing written.
  const u32 size = Alloc(2, 0xEE);
  const auto before = Read(kReadOnlyPage, 8);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExGetXConfigSetting), {3, 11, kReadOnlyPage, 4, size}), 0xC0000005u);
  EXPECT_EQ(LoadBE<u16>(Host(size)), 0);
  EXPECT_EQ(Read(kReadOnlyPage, 8), before);
  std::memset(Host(buffer), 0xEE, 4);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExGetXConfigSetting), {3, 11, buffer, 4, kNoAccessPage}), 0xC0000005u);
  EXPECT_EQ(Load32(buffer), 0xEEEEEEEEu);
}

}  // namespace
}  // namespace kiv::test
