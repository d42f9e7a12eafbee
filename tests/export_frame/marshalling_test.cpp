// The argument marshalling and result writing of the export frame, driven through CallExport.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kernel/xboxkrnl/export_frame.h"
#include "support/call_export.h"

namespace kiv::kernel::xboxkrnl {
namespace {

using test::CallExport;

// Sends known register, stack and memory contents through Wrap and checks what the wrapped
// function receives and what ends up in r3. Most bodies here do no work of their own: they copy
// their arguments into the shared g_seen, and the test reads it after the call returns. Nothing
// resets g_seen between calls, so a test may only check fields that its own body has just written.
// Tests that need guest memory place their data at offsets from call.base() and pass those guest
// addresses as arguments.
struct Seen {
  std::array<u64, 12> words{};
  GuestPtr<be<u32>> ptr;
  be<u32>* word_ptr = nullptr;
  Timeout timeout;
  s64 timeout_value = 0;
  int calls = 0;
};
Seen g_seen;

u32 TwelveWords(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8, u32 a9, u32 a10, u32 a11,
                u32 a12) {
  g_seen.words = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
  return 0;
}

// The first and eighth registers carry noise in their high halves: 0xAAAAAAAA'00000001 must arrive
// as 1 and 0xFFFFFFFF'00000008 as 8. Arguments nine to twelve have no register left and travel
// through the stack.
TEST(ExportFrameArguments, RegistersGiveTheirLowWordsAndTheStackGivesArgumentsNineAndUp) {
  CallExport call;
  call(&Wrap<&TwelveWords>, {0xAAAAAAAA'00000001, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF'00000008, 9, 10, 11, 12});
  EXPECT_EQ(g_seen.words, (std::array<u64, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// From the ninth on, argument n is the word at r1 + 0x54 + (n - 9) * 8, which gives 0x54, 0x5C,
// 0x64 and 0x6C for the four checked here.
TEST(ExportFrameArguments, NinthAndTenthAreTheBigEndianWordsAtR1Plus54And5C) {
  CallExport call;
  const u32 sp = call.stack_pointer();
  // Only the low word of each 8-byte slot counts; the high words hold garbage here.
  call.Store<u32>(sp + 0x50, 0xDEADBEEF);
  call.Store<u32>(sp + 0x54, 0x11223344);
  call.Store<u32>(sp + 0x58, 0xDEADBEEF);
  call.Store<u32>(sp + 0x5C, 0x55667788);
  call.Store<u32>(sp + 0x64, 0x99AABBCC);
  call.Store<u32>(sp + 0x6C, 0xDDEEFF00);
  // Passes eight values only, so that the frame finds the stack words stored by hand above.
  call(&Wrap<&TwelveWords>, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(g_seen.words[8], 0x11223344u);
  EXPECT_EQ(g_seen.words[9], 0x55667788u);
  EXPECT_EQ(g_seen.words[10], 0x99AABBCCu);
  EXPECT_EQ(g_seen.words[11], 0xDDEEFF00u);
}

void Pointers(GuestPtr<be<u32>> ptr, be<u32>* word) {
  g_seen.ptr = ptr;
  g_seen.word_ptr = word;
}

// A GuestPtr turns address 0 into a host null, so a body can test it directly, and it still knows
// its guest address. A plain guest pointer gets no such treatment.
TEST(ExportFrameArguments, GuestPtrIsNullForAddressZeroAndMembasePlusAddressOtherwise) {
  CallExport call;
  const u32 word = call.base() + 0x2000, record = call.base() + 0x1230;
  call(&Wrap<&Pointers>, {0, word});
  EXPECT_EQ(g_seen.ptr.get(), nullptr);
  EXPECT_EQ(g_seen.ptr.address(), 0u);
  EXPECT_FALSE(g_seen.ptr);
  EXPECT_EQ(reinterpret_cast<u8*>(g_seen.word_ptr), call.membase() + word);

  call.Store<u32>(record, 0xCAFEF00D);
  // The high half of the register is all ones, yet the address must come out as record alone.
  call(&Wrap<&Pointers>, {0xFFFFFFFF'00000000 | record, 0});
  EXPECT_EQ(reinterpret_cast<u8*>(g_seen.ptr.get()), call.membase() + record);
  EXPECT_EQ(g_seen.ptr.address(), record);
  EXPECT_EQ(*g_seen.ptr, 0xCAFEF00Du);
  // A guest word pointer is membase + address as it stands, even for 0.
  EXPECT_EQ(reinterpret_cast<u8*>(g_seen.word_ptr), call.membase());
}

// The pointer forms the frame accepts: guest structures, bytes, guest pointer fields and untyped
// addresses. (A host-order `u32*` does not compile.)
struct GuestPair {
  static constexpr bool kGuestLayout = true;
  be<u16> tag;
  u8 flags;
  u8 pad;
  be_ptr<GuestPair> next;
};
// The tag takes 2 bytes, flags and pad one each, so next must start at 4, where the test below
// stores its word.
KIV_ASSERT_OFFSET(GuestPair, next, 4);

u32 GuestLayouts(GuestPtr<void> context, GuestPair* pair, const char* text, GuestPtr<be_ptr<GuestPair>> link) {
  g_seen.words[0] = context.address();
  g_seen.words[1] = pair->tag;
  g_seen.words[2] = static_cast<u8>(text[1]);
  g_seen.words[3] = link->address();
  return pair->next.address();
}

// Each argument takes another pointer form. The untyped 0xC0DE is never dereferenced, only its
// address is read, while link is followed once to find the address of pair.
TEST(ExportFrameArguments, PointersToGuestLayoutsReadTheGuestBytes) {
  CallExport call;
  const u32 pair = call.base() + 0x100, text = call.base() + 0x200, link = call.base() + 0x300;
  call.Store<u16>(pair, 0xBEEF);
  call.Store<u32>(pair + 4, 0x12345678);
  std::memcpy(call.Host(text), "kiv", 4);
  call.Store<u32>(link, pair);
  EXPECT_EQ(call(&Wrap<&GuestLayouts>, {0xC0DE, pair, text, link}), 0x12345678u);
  EXPECT_EQ(g_seen.words[0], 0xC0DEu);
  EXPECT_EQ(g_seen.words[1], 0xBEEFu);
  EXPECT_EQ(g_seen.words[2], u64{'i'});
  EXPECT_EQ(g_seen.words[3], pair);
}

u32 NarrowAndWide(u16 setting, u64 due_time, s32 signed_word) {
  g_seen.words[0] = setting;
  g_seen.words[1] = due_time;
  g_seen.words[2] = static_cast<u32>(signed_word);
  return 0;
}

// Each register is cut to the width of its parameter: 0x12345678 becomes 0x5678 as u16, the u64
// keeps all its bits, and the low word of 0x7FFFFFFF'FFFFFFFF is -1 as s32, recorded as
// 0xFFFFFFFF.
TEST(ExportFrameArguments, SixteenBitArgumentsTakeTheLowHalfAndSixtyFourBitOnesTheWholeRegister) {
  CallExport call;
  call(&Wrap<&NarrowAndWide>, {0x12345678, 0xFFFFFFFF'FFFFFFF0, 0x7FFFFFFF'FFFFFFFF});
  EXPECT_EQ(g_seen.words[0], 0x5678u);
  EXPECT_EQ(g_seen.words[1], 0xFFFFFFFF'FFFFFFF0u);
  EXPECT_EQ(g_seen.words[2], 0xFFFFFFFFu);
}

u32 WaitWithTimeout(u32 handle, Timeout timeout) {
  g_seen.words[0] = handle;
  g_seen.timeout = timeout;
  // The value is saved while the call is still running, so the checks afterwards don't have to
  // follow the pointer held by the timeout.
  g_seen.timeout_value = timeout ? *timeout : 0;
  return 0;
}

TEST(ExportFrameArguments, HostTimeoutIsCopiedFromGuestMemoryOrNullForAddressZero) {
  CallExport call;
  call(&Wrap<&WaitWithTimeout>, {7, 0});
  EXPECT_FALSE(g_seen.timeout);

  const u32 due = call.base() + 0x3000;
  call.Store<s64>(due, -10'000'000);
  call(&Wrap<&WaitWithTimeout>, {7, due});
  EXPECT_TRUE(g_seen.timeout);
  EXPECT_EQ(g_seen.timeout_value, -10'000'000);
  // The implementation sees a host copy, not guest memory, and the frame writes nothing back.
  EXPECT_NE(reinterpret_cast<const u8*>(g_seen.timeout.value), call.membase() + due);
  EXPECT_EQ(call.Load<s64>(due), -10'000'000);
}

u32 GuestTimeout(GuestPtr<be<s64>> timeout) {
  g_seen.timeout_value = timeout ? s64(*timeout) : 0;
  g_seen.words[0] = timeout.address();
  return 0;
}

// With this parameter type the body gets the guest address itself and does the big-endian read,
// where a Timeout arrives already copied.
TEST(ExportFrameArguments, GuestPtrTimeoutLeavesTheReadToTheImplementation) {
  CallExport call;
  const u32 due = call.base() + 0x3008;
  call.Store<s64>(due, 0x0123456789ABCDEF);
  call(&Wrap<&GuestTimeout>, {due});
  EXPECT_EQ(g_seen.timeout_value, 0x0123456789ABCDEF);
  EXPECT_EQ(g_seen.words[0], due);
}

u32 SkipsSecond(u32 first, Unused, u32 third) {
  g_seen.words[0] = first;
  g_seen.words[2] = third;
  return 0;
}

// If Unused took no position, third would receive 2 from the second register instead of 3.
TEST(ExportFrameArguments, UnusedPositionsAdvanceTheArgumentIndex) {
  CallExport call;
  call(&Wrap<&SkipsSecond>, {1, 2, 3});
  EXPECT_EQ(g_seen.words[0], 1u);
  EXPECT_EQ(g_seen.words[2], 3u);
}

// The eight unnamed words use up the argument registers, which forces both pointer-like parameters
// onto the stack.
u32 PointersOnTheStack(u32, u32, u32, u32, u32, u32, u32, u32, GuestPtr<be<u32>> ninth, Timeout tenth) {
  g_seen.ptr = ninth;
  g_seen.timeout = tenth;
  g_seen.timeout_value = tenth ? *tenth : 0;
  return 0;
}

TEST(ExportFrameArguments, StackArgumentsAreMarshalledLikeRegisterOnes) {
  CallExport call;
  call(&Wrap<&PointersOnTheStack>, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0});
  EXPECT_EQ(g_seen.ptr.get(), nullptr);
  EXPECT_FALSE(g_seen.timeout);

  const u32 due = call.base() + 0x4000, record = call.base() + 0x4100;
  call.Store<s64>(due, -1);
  call(&Wrap<&PointersOnTheStack>, {1, 2, 3, 4, 5, 6, 7, 8, record, due});
  EXPECT_EQ(reinterpret_cast<u8*>(g_seen.ptr.get()), call.membase() + record);
  EXPECT_EQ(g_seen.ptr.address(), record);
  EXPECT_EQ(g_seen.timeout_value, -1);
}

u32 Fails() { return 0xC0000001; }
s32 MinusOne() { return -1; }
u64 Wide() { return 0x01234567'89ABCDEF; }
void Nothing() { ++g_seen.calls; }

// r3 starts as all ones, so a write that left the high half alone would show. MinusOne must give
// 0x00000000'FFFFFFFF, which also rules out sign extension, and Nothing must leave the starting
// value in place.
TEST(ExportFrameResult, ThirtyTwoBitResultsAreZeroExtendedAndVoidLeavesR3) {
  struct Case {
    ppc::PPCFunc* function;
    u64 expected;
  };
  const Case cases[] = {
      {&Wrap<&Fails>, 0x00000000'C0000001},
      {&Wrap<&MinusOne>, 0x00000000'FFFFFFFF},
      {&Wrap<&Wide>, 0x01234567'89ABCDEF},
      {&Wrap<&Nothing>, 0xFFFFFFFF'FFFFFFFF},
  };
  for (const Case& c : cases) {
    CallExport call;
    EXPECT_EQ(call(c.function, {0xFFFFFFFF'FFFFFFFF}), c.expected);
  }
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl
