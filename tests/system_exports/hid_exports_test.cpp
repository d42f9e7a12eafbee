// The keyboard and mouse exports through their guest entries: no device, no input module asked.
#include <gtest/gtest.h>

#include "base/endian.h"
#include "base/thread_stop.h"
#include "support/guest_arena_fixture.h"

// Calls the keyboard and mouse exports with pre-filled guest buffers and checks both the status in
// r3 and that the buffers stay as they were. Only the last-input query writes a result, a zero
// word. The final test covers the entry itself, where a pending stop is taken first.
KIV_DECLARE_IMP(HidReadKeys);
KIV_DECLARE_IMP(HidGetCapabilities);
KIV_DECLARE_IMP(HidReadMouseChanges);
KIV_DECLARE_IMP(HidGetLastInputTime);

namespace kiv::test {
namespace {

using HidExports = GuestArenaFixture;

TEST_F(HidExports, AnswerThatNoDeviceIsThere) {
  const u32 buffer = Alloc(64, 0xEE);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(HidReadKeys), {0, buffer, buffer + 8}), 0xC000009Du);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(HidGetCapabilities), {0, buffer}), 0xC0000001u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(HidReadMouseChanges), {0, buffer}), 0xC0000001u);
  EXPECT_EQ(Read(buffer, 64), std::vector<u8>(64, 0xEE)) << "no buffer argument is touched";
}

TEST_F(HidExports, LastInputTime) {
  const u32 out = Alloc(4, 0xEE);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(HidGetLastInputTime), {out}), 0u);
  EXPECT_EQ(Load32(out), 0u);
  // Address 0 skips the store and still succeeds, whereas an unwritable page gives an error
  // status.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(HidGetLastInputTime), {0}), 0u);
  const auto before = Read(kReadOnlyPage, 4);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(HidGetLastInputTime), {kReadOnlyPage}), 0xC0000005u);
  EXPECT_EQ(Read(kReadOnlyPage, 4), before);
}

TEST_F(HidExports, APendingStopThrowsBeforeR3Changes) {
  RequestStop();
  context().r3 = 0x1234;
  // The empty argument list leaves the preset r3 alone, so 0x1234 afterwards shows that the throw
  // came before any result was stored.
  EXPECT_THROW(Call(KIV_EXPORT_ENTRY(HidReadKeys), {}), ThreadStop);
  EXPECT_EQ(context().r3, 0x1234u);
}

}  // namespace
}  // namespace kiv::test
