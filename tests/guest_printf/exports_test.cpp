// The printf exports around the engine: what each stores and answers in r3 (sign-extended), the
// counted forms' truncation, the wide forms' big-endian text, the count-only _vscwprintf, the
// checked guest ranges and the output caps, and DbgPrint's and XamDbgPrint's log lines.
#include <gtest/gtest.h>

#include <climits>

#include "base/capture_sink.h"
#include "kernel/log_categories.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "printf_fixture.h"

namespace kiv::test {
namespace {

constexpr u64 kMinusOne = ~u64{0};

TEST(GuestPrintfExports, PlainFormsStoreTheTextAndAZero) {
  GuestPrintf guest;
  EXPECT_EQ(guest.Sprintf("", {}).r3, 0);
  EXPECT_EQ(guest.call.Load<u8>(guest.buffer()), 0);
  EXPECT_EQ(guest.call.Load<u8>(guest.buffer() + 1), 0xEE);
  const PrintResult failed = guest.Sprintf("abc%", {});
  EXPECT_EQ(failed.text, "");
  EXPECT_EQ(guest.call.context().r3, kMinusOne);  // all 64 bits: sign-extended
  const PrintResult done = guest.Sprintf("n=%d", {12});
  EXPECT_EQ(done.text, "n=12");
  EXPECT_EQ(guest.call.Load<u8>(guest.buffer() + 5), 0xEE);
  // A zero buffer or format answers -1 and stores nothing.
  const u32 fmt = guest.Str("x");
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {0, fmt}), kMinusOne);
  guest.PrepareBuffer();
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {guest.buffer(), 0}), kMinusOne);
  EXPECT_EQ(guest.call.Load<u8>(guest.buffer()), 0xEE);
  EXPECT_EQ(guest.call(&KIV_IMP(vsprintf), {guest.buffer(), 0, 0}), kMinusOne);
}

TEST(GuestPrintfExports, CountedFormsTruncateAsTheConsoleDoes) {
  GuestPrintf guest;
  const u32 fmt = guest.Str("hello %s");
  const u32 world = guest.Str("world");
  const u32 list = guest.VaList({world});
  struct Case {
    u32 count;
    u64 snprintf_r3, vsnprintf_r3;
    std::string stored;  // the bytes before the first untouched 0xEE
  };
  for (const Case& c : std::vector<Case>{
           {5, kMinusOne, 11, "hello"},
           {11, 11, 11, "hello world"},
           {12, 11, 11, std::string("hello world\0", 12)},
           {0x7FFFFFFF, 11, 11, std::string("hello world\0", 12)},
       }) {
    guest.PrepareBuffer();
    EXPECT_EQ(guest.call(&KIV_IMP(_snprintf), {guest.buffer(), c.count, fmt, world}), c.snprintf_r3) << c.count;
    EXPECT_EQ(guest.ReadNarrow(guest.buffer(), c.stored.size() + 1), c.stored + "\xEE") << c.count;
    guest.PrepareBuffer();
    EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), c.count, fmt, list}), c.vsnprintf_r3) << c.count;
    EXPECT_EQ(guest.ReadNarrow(guest.buffer(), c.stored.size() + 1), c.stored + "\xEE") << c.count;
  }
  // A count of 0 or one negative as a signed word: -1, nothing stored.
  for (u32 count : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    guest.PrepareBuffer();
    EXPECT_EQ(guest.call(&KIV_IMP(_snprintf), {guest.buffer(), count, fmt, world}), kMinusOne);
    EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), count, fmt, list}), kMinusOne);
    EXPECT_EQ(guest.call.Load<u8>(guest.buffer()), 0xEE);
  }
  // A failed run stores a zero.
  guest.PrepareBuffer();
  EXPECT_EQ(guest.call(&KIV_IMP(_snprintf), {guest.buffer(), 8, guest.Str("ab%l"), 0}), kMinusOne);
  EXPECT_EQ(guest.call.Load<u8>(guest.buffer()), 0);
}

TEST(GuestPrintfExports, CountedFormsCountPastWhatTheyKeep) {
  GuestPrintf guest;
  // A width far past the buffer is counted, never built.
  const u32 fmt = guest.Str("%*d");
  guest.PrepareBuffer();
  EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), 4, fmt, guest.VaList({0x7FFFFFFE, 7})}),
            u64{0x7FFFFFFE});
  EXPECT_EQ(guest.ReadNarrow(guest.buffer(), 5), "    \xEE");
  // One more character than INT_MAX fails the run; width digits saturate at INT_MAX.
  EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), 4, fmt, guest.VaList({0x7FFFFFFF, 7})}),
            u64{0x7FFFFFFF});
  EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), 4, guest.Str("x%*d"), guest.VaList({0x7FFFFFFF, 7})}),
            kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(_snprintf), {guest.buffer(), 4, guest.Str("%99999999999999999999d"), 1}),
            kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), 4, guest.Str("%99999999999999999999d"), guest.VaList({1})}),
            u64{INT_MAX});
  // A width of INT_MIN through '*' left-justifies in INT_MAX columns.
  EXPECT_EQ(guest.call(&KIV_IMP(_vsnprintf), {guest.buffer(), 4, fmt, guest.VaList({0xFFFFFFFF80000000, 7})}),
            u64{INT_MAX});
  EXPECT_EQ(guest.ReadNarrow(guest.buffer(), 4), "7   ");
}

TEST(GuestPrintfExports, PlainFormsFailPastSixteenMebibytes) {
  GuestPrintf guest;
  EXPECT_EQ(guest.Sprintf("%*d", {16u << 20, 5}).r3, -1);
  EXPECT_EQ(guest.call.Load<u8>(guest.buffer()), 0);
  // _vscwprintf only counts, so the cap is not its.
  EXPECT_EQ(guest.call(&KIV_IMP(_vscwprintf), {guest.WStr(u"%*d"), guest.VaList({40u << 20, 5})}), u64{40u << 20});
}

TEST(GuestPrintfExports, WideFormsWriteBigEndianText) {
  GuestPrintf guest;
  const u32 fmt = guest.WStr(u"[%s|%S|%c|%C|%hs|%5d|%Z|%wZ]\u0100");
  const u32 wide = guest.WStr(u"w\u0101de");
  const u32 narrow = guest.Str("n\xE9");
  const u32 ansi = guest.Counted(2, guest.Str("ab"));
  const u32 unicode = guest.Counted(4, guest.WStr(u"\u0102z"));
  const std::vector<u64> args = {wide, narrow, 0x263A, 'q', narrow, 42, ansi, unicode};
  const std::u16string expected = u"[w\u0101de|n\u00E9|\u263A|q|n\u00E9|   42|ab|\u0102z]\u0100";

  guest.PrepareBuffer();
  guest.call.context().r3 = guest.buffer();
  guest.call.context().r4 = fmt;
  guest.SetVariadic(2, args);
  guest.call.Invoke(&KIV_IMP(swprintf));
  EXPECT_EQ(static_cast<s64>(guest.call.context().r3), static_cast<s64>(expected.size()));
  EXPECT_EQ(guest.ReadWide(guest.buffer(), expected.size() + 1), expected + u'\0');

  guest.PrepareBuffer();
  EXPECT_EQ(guest.call(&KIV_IMP(vswprintf), {guest.buffer(), fmt, guest.VaList(args)}), expected.size());
  EXPECT_EQ(guest.ReadWide(guest.buffer(), expected.size() + 1), expected + u'\0');

  // Counted wide forms: 4 characters, no terminator; -1 from _snwprintf, the length from _vsnwprintf.
  guest.PrepareBuffer();
  guest.call.context().r3 = guest.buffer();
  guest.call.context().r4 = 4;
  guest.call.context().r5 = fmt;
  guest.SetVariadic(3, args);
  guest.call.Invoke(&KIV_IMP(_snwprintf));
  EXPECT_EQ(guest.call.context().r3, kMinusOne);
  EXPECT_EQ(guest.ReadWide(guest.buffer(), 5), expected.substr(0, 4) + u'\xEEEE');
  guest.PrepareBuffer();
  EXPECT_EQ(guest.call(&KIV_IMP(_vsnwprintf), {guest.buffer(), 4, fmt, guest.VaList(args)}), expected.size());
  EXPECT_EQ(guest.ReadWide(guest.buffer(), 5), expected.substr(0, 4) + u'\xEEEE');

  EXPECT_EQ(guest.call(&KIV_IMP(_vscwprintf), {fmt, guest.VaList(args)}), expected.size());
  EXPECT_EQ(guest.call(&KIV_IMP(_vscwprintf), {0, guest.VaList(args)}), kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(_vscwprintf), {guest.WStr(u"%"), 0}), kMinusOne);
}

// Guest ranges go through the one door: an unreadable string, argument slot or format, or an
// unwritable buffer or %n target, fails the run; the zero still goes in when the buffer's first
// character can take it.
TEST(GuestPrintfExports, UncheckableRangesFailTheRun) {
  GuestPrintf guest;
  const u32 no_heap = 0x7F000000;  // the MMIO range: no heap
  EXPECT_EQ(guest.Sprintf("a%sb", {no_heap}).r3, -1);
  EXPECT_EQ(guest.Sprintf("a%.0sb", {no_heap}).text, "ab");  // a zero precision reads nothing
  EXPECT_EQ(guest.Sprintf("a%Zb", {no_heap}).r3, -1);
  EXPECT_EQ(guest.Sprintf("a%Zb", {guest.Counted(3, no_heap)}).r3, -1);
  EXPECT_EQ(guest.Sprintf("a%nb", {no_heap}).r3, -1);
  EXPECT_EQ(guest.call(&KIV_IMP(vsprintf), {guest.buffer(), guest.Str("%d"), no_heap}), kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {guest.buffer(), no_heap}), kMinusOne);
  guest.call.context().r1 = no_heap;  // the stack slots of arguments 9 and up
  EXPECT_EQ(guest.Sprintf("%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7}).r3, -1);
  guest.call.context().r1 = guest.call.stack_pointer();

  // Two pages of a 4 KiB heap; the second becomes read-only, then inaccessible.
  kernel::BaseHeap* heap = guest.call.space().LookupHeapByType(false, 0x1000);
  ASSERT_NE(heap, nullptr);
  u32 block = 0;
  ASSERT_TRUE(heap->Alloc(0x2000, 0x1000, kernel::kAllocReserve | kernel::kAllocCommit,
                          kernel::kProtectRead | kernel::kProtectWrite, false, &block));
  const u32 read_only = block + 0x1000;
  const u32 edge = read_only - 2;
  const u32 fmt = guest.Str("%s");
  const u32 text = guest.Str("four");
  ASSERT_TRUE(heap->Protect(read_only, 0x1000, kernel::kProtectRead));
  guest.call.Store<u8>(edge, 0xEE);
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {edge, fmt, text}), kMinusOne);
  EXPECT_EQ(guest.call.Load<u8>(edge), 0);
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {edge, guest.Str("a")}), 1u);  // "a" and its zero fit
  EXPECT_EQ(guest.call(&KIV_IMP(_snprintf), {edge, 4, fmt, text}), kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {read_only, fmt, text}), kMinusOne);
  EXPECT_EQ(guest.Sprintf("%n", {read_only}).r3, -1);
  // A string or format that runs into an inaccessible page fails; one that ends before it is read.
  ASSERT_TRUE(heap->Protect(read_only, 0x1000, 0));
  guest.call.Store<u8>(edge, 'x');
  guest.call.Store<u8>(edge + 1, 'y');
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {guest.buffer(), fmt, edge}), kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {guest.buffer(), edge}), kMinusOne);
  EXPECT_EQ(guest.call(&KIV_IMP(sprintf), {guest.buffer(), guest.Str("%.2s"), edge}), 2u);
  EXPECT_EQ(guest.ReadTerminated(), "xy");
  EXPECT_TRUE(heap->Release(block));
}

TEST(GuestPrintfExports, DbgPrintLogsTheTrimmedTextOnTitle) {
  GuestPrintf guest;
  log::CaptureSink sink;
  guest.call.context().r3 = guest.Str("value=%d\r\n");
  guest.call.context().r4 = 5;
  guest.call.Invoke(&KIV_IMP(DbgPrint));
  EXPECT_EQ(guest.call.context().r3, 0u);
  guest.call(&KIV_IMP(XamDbgPrint), {guest.Str("%s \t\v\f"), guest.Str("xam")});
  EXPECT_EQ(guest.call(&KIV_IMP(DbgPrint), {guest.Str("\n")}), 0u);
  EXPECT_EQ(guest.call(&KIV_IMP(DbgPrint), {guest.Str("")}), 0u);      // nothing produced: no line
  EXPECT_EQ(guest.call(&KIV_IMP(DbgPrint), {guest.Str("bad%")}), 0u);  // a failed run: no line
  EXPECT_EQ(guest.call(&KIV_IMP(DbgPrint), {0}), 0u);
  EXPECT_EQ(guest.call(&KIV_IMP(XamDbgPrint), {0x7F000000}), 0u);
  // The guest's text is only ever the argument: braces and control characters pass through.
  guest.call(&KIV_IMP(DbgPrint), {guest.Str("{} %c{}"), 0x1B});

  std::vector<std::string> lines;
  for (const log::CapturedMessage& m : sink.Messages()) {
    if (m.category != "title") continue;
    EXPECT_EQ(m.level, 1);
    lines.push_back(m.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"DbgPrint: value=5", "XamDbgPrint: xam", "DbgPrint: ",
                                              "DbgPrint: {} \x1B{}"}));
  // With "title" level 1 off nothing is logged.
  sink.Clear();
  const u32 mask = kernel::g_title_log.level_mask.load();
  kernel::g_title_log.SetLevelMask(mask & ~2u);
  guest.call(&KIV_IMP(DbgPrint), {guest.Str("quiet")});
  kernel::g_title_log.SetLevelMask(mask);
  EXPECT_FALSE(sink.Contains("DbgPrint: quiet"));
}

}  // namespace
}  // namespace kiv::test
