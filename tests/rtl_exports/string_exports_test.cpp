// The counted-string and character exports through their guest entries: records, conversions in
// both directions with their asymmetric too-small rules, raw buffers, comparisons and characters.
#include <gtest/gtest.h>

#include <vector>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/memory/virtual_memory.h"
#include "kernel/memory/guest_range.h"
#include "support/guest_arena_fixture.h"

KIV_DECLARE_IMP(RtlInitAnsiString);
KIV_DECLARE_IMP(RtlInitUnicodeString);
KIV_DECLARE_IMP(RtlFreeAnsiString);
KIV_DECLARE_IMP(RtlFreeUnicodeString);
KIV_DECLARE_IMP(RtlCopyString);
KIV_DECLARE_IMP(RtlCopyUnicodeString);
KIV_DECLARE_IMP(RtlUnicodeStringToAnsiString);
KIV_DECLARE_IMP(RtlAnsiStringToUnicodeString);
KIV_DECLARE_IMP(RtlMultiByteToUnicodeN);
KIV_DECLARE_IMP(RtlUnicodeToMultiByteN);
KIV_DECLARE_IMP(RtlMultiByteToUnicodeSize);
KIV_DECLARE_IMP(RtlUnicodeToMultiByteSize);
KIV_DECLARE_IMP(RtlCompareString);
KIV_DECLARE_IMP(RtlCompareStringN);

namespace kiv::test {
namespace {

// NTSTATUS codes. After the 0x80000005 warning the tests expect a new length in the destination
// record; after the 0xC... errors, wherever they look at the record, they expect it unchanged.
constexpr u32 kBufferOverflow = 0x80000005;
constexpr u32 kAccessViolation = 0xC0000005;
constexpr u32 kNoMemory = 0xC0000017;
constexpr u32 kNameTooLong = 0xC00000F0;

// Host copy of the 8-byte guest string record: length at +0, maximum at +2, buffer address at +4,
// big-endian in guest memory. Both sizes count bytes for Unicode too, so u"abc" with its
// terminator is {6, 8}.
struct Record {
  u16 length, maximum;
  u32 buffer;
  bool operator==(const Record&) const = default;
};
// Lets a failed EXPECT_EQ print the fields. It must stay in Record's namespace, where gtest's
// lookup finds it, and it switches back to decimal so that later numbers on the stream are not
// printed in hex.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.length << ", " << r.maximum << ", 0x" << std::hex << r.buffer << std::dec << "}";
}

// Builds records and texts in guest memory and hands out their guest addresses, which is what the
// exports take; Host() turns such an address into a host pointer for the test's own reads and
// writes.
class StringExports : public GuestArenaFixture {
 protected:
  // The 0xEE default differs from any result the tests expect, so a field that an export fails to
  // write is noticed.
  u32 NewRecord(Record r = {0xEEEE, 0xEEEE, 0xEEEEEEEE}) {
    const u32 at = Alloc(8);
    SetRecord(at, r);
    return at;
  }
  void SetRecord(u32 at, Record r) {
    StoreBE<u16>(Host(at), r.length);
    StoreBE<u16>(Host(at + 2), r.maximum);
    Store32(at + 4, r.buffer);
  }
  Record GetRecord(u32 at) const { return {LoadBE<u16>(Host(at)), LoadBE<u16>(Host(at + 2)), Load32(at + 4)}; }
  // Zero-terminated texts.
  u32 Ansi(const char* text) { return Place(std::span<const u8>(reinterpret_cast<const u8*>(text), std::strlen(text) + 1)); }
  // The loop writes no terminator: the two extra bytes come zeroed from Alloc. The view carries
  // its own length, so zero units inside the text would be stored as well.
  u32 Wide(std::u16string_view text) {
    const u32 at = Alloc(static_cast<u32>(2 * text.size() + 2), 0);
    for (size_t i = 0; i < text.size(); ++i) StoreBE<u16>(Host(at + 2 * static_cast<u32>(i)), text[i]);
    return at;
  }
  // Reads exactly the given number of units and does not stop at a zero, so a test can also check
  // the terminator and the fill behind it.
  std::u16string ReadWide(u32 at, u32 units) const {
    std::u16string out;
    for (u32 i = 0; i < units; ++i) out.push_back(static_cast<char16_t>(LoadBE<u16>(Host(at + 2 * i))));
    return out;
  }
  // Takes a block as freed once its first byte is no longer readable, so it relies on the free
  // making the memory inaccessible. The address has to be saved before the free call, which zeroes
  // the record.
  bool Freed(u32 address) const { return !kernel::CheckGuestRange(space_, address, 1, kernel::GuestAccess::kRead); }
};

TEST_F(StringExports, InitAnsiString) {
  // The sink has to exist before the first call, since the test also checks what that call logs.
  log::CaptureSink sink;
  const u32 record = NewRecord();
  const u32 text = Ansi("hello");
  Call(KIV_EXPORT_ENTRY(RtlInitAnsiString), {record, text});
  // The terminator counts in the maximum but not in the length.
  EXPECT_EQ(GetRecord(record), (Record{5, 6, text}));
  EXPECT_TRUE(sink.Contains("RtlInitAnsiString str=hello"));
  Call(KIV_EXPORT_ENTRY(RtlInitAnsiString), {record, 0});
  EXPECT_EQ(GetRecord(record), (Record{0, 0, 0}));
  EXPECT_TRUE(sink.Contains("RtlInitAnsiString str=(null)"));
  // Latin-1 reaches the log as UTF-8.
  Call(KIV_EXPORT_ENTRY(RtlInitAnsiString), {record, Ansi("caf\xE9")});
  EXPECT_TRUE(sink.Contains("RtlInitAnsiString str=caf\xC3\xA9"));
  // A text of 65,535 bytes or more is clamped so that the maximum stays above the length.
  const u32 long_text = Alloc(70001, 'x');
  // Puts the terminator at index 70000, so the text is longer than a 16-bit length can hold.
  Host(long_text)[70000] = 0;
  Call(KIV_EXPORT_ENTRY(RtlInitAnsiString), {record, long_text});
  EXPECT_EQ(GetRecord(record), (Record{0xFFFE, 0xFFFF, long_text}));
  // A text that runs into memory it cannot read gives the all-zero record.
  SetRecord(record, {1, 2, 3});
  // The 16 bytes before the no-access page are 0xA5 fill without a zero, so the search for the
  // terminator runs into that page.
  Call(KIV_EXPORT_ENTRY(RtlInitAnsiString), {record, kNoAccessPage - 0x10});
  EXPECT_EQ(GetRecord(record), (Record{0, 0, 0}));
  // A record that cannot be written is left alone.
  const auto before = Read(kReadOnlyPage, 8);
  Call(KIV_EXPORT_ENTRY(RtlInitAnsiString), {kReadOnlyPage, text});
  EXPECT_EQ(Read(kReadOnlyPage, 8), before);
}

TEST_F(StringExports, InitUnicodeString) {
  const u32 record = NewRecord();
  const u32 text = Wide(u"abc");
  Call(KIV_EXPORT_ENTRY(RtlInitUnicodeString), {record, text});
  EXPECT_EQ(GetRecord(record), (Record{6, 8, text}));
  Call(KIV_EXPORT_ENTRY(RtlInitUnicodeString), {record, 0});
  EXPECT_EQ(GetRecord(record), (Record{0, 0, 0}));
  // A zero byte is no terminator, a zero unit is.
  const u32 mixed = Wide(std::u16string(u"\x0100\x4100\x0041", 3));
  // In memory the units are 01 00, 41 00, 00 41. The zero bytes at offsets 3 and 4 are adjacent
  // but belong to two different units, so a search that did not step by whole units would stop too
  // early.
  Call(KIV_EXPORT_ENTRY(RtlInitUnicodeString), {record, mixed});
  EXPECT_EQ(GetRecord(record), (Record{6, 8, mixed}));
  const u32 long_text = Wide(std::u16string(40000, u'x'));
  Call(KIV_EXPORT_ENTRY(RtlInitUnicodeString), {record, long_text});
  // The text has 80,000 bytes. The clamp keeps both sizes even: 0xFFFC bytes are 32,766
  // characters, and the maximum adds 2 for a terminator.
  EXPECT_EQ(GetRecord(record), (Record{0xFFFC, 0xFFFE, long_text}));
  Call(KIV_EXPORT_ENTRY(RtlInitUnicodeString), {record, kNoAccessPage});
  EXPECT_EQ(GetRecord(record), (Record{0, 0, 0}));
}

TEST_F(StringExports, CopyStringCopiesWhatFitsWithoutTerminator) {
  // Both exports must behave alike here: the lengths are bytes and nothing is converted, so a
  // narrow text serves for the Unicode one too.
  for (auto* entry : {KIV_EXPORT_ENTRY(RtlCopyString), KIV_EXPORT_ENTRY(RtlCopyUnicodeString)}) {
    const u32 source_text = Ansi("0123456789");
    const u32 destination_buffer = Alloc(16, 0xEE);
    const u32 source = NewRecord({10, 11, source_text});
    const u32 destination = NewRecord({0, 4, destination_buffer});
    Call(entry, {destination, source});
    // The new length is the smaller of the source length 10 and the destination maximum 4.
    EXPECT_EQ(GetRecord(destination), (Record{4, 4, destination_buffer}));
    EXPECT_EQ(Read(destination_buffer, 6), (std::vector<u8>{'0', '1', '2', '3', 0xEE, 0xEE}));
    // Source 0: the length becomes 0, nothing else changes.
    Call(entry, {destination, 0});
    EXPECT_EQ(GetRecord(destination), (Record{0, 4, destination_buffer}));
    // Overlapping buffers copy as memmove does.
    const u32 overlap = Ansi("abcdefgh");
    SetRecord(source, {6, 6, overlap});
    SetRecord(destination, {0, 6, overlap + 2});
    Call(entry, {destination, source});
    // Six bytes move from offset 0 to offset 2. A plain forward byte loop would read bytes it had
    // already overwritten and give "abababab".
    EXPECT_EQ(Read(overlap, 8), (std::vector<u8>{'a', 'b', 'a', 'b', 'c', 'd', 'e', 'f'}));
    // A destination buffer that cannot be written: nothing changes.
    SetRecord(destination, {9, 6, kReadOnlyPage});
    Call(entry, {destination, source});
    // The source is still the 6-byte one, so a length of 6 instead of the planted 9 would mean the
    // record was updated although the copy was refused.
    EXPECT_EQ(GetRecord(destination), (Record{9, 6, kReadOnlyPage}));
  }
}

TEST_F(StringExports, UnicodeStringToAnsiString) {
  // Allocated: U+00E9 and U+0100 give 0xE9 and '?', then a zero byte.
  const u32 source = NewRecord({4, 4, Wide(u"\u00E9\u0100")});
  const u32 destination = NewRecord();
  // The third argument 1 asks for an allocated buffer, so the 0xEEEEEEEE address in the
  // destination record is replaced, not written through. With 0 the conversion uses the buffer and
  // maximum already in the record.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, source, 1}), 0u);
  Record r = GetRecord(destination);
  EXPECT_EQ(r.length, 2);
  EXPECT_EQ(r.maximum, 3);
  EXPECT_EQ(Read(r.buffer, 3), (std::vector<u8>{0xE9, '?', 0}));
  Call(KIV_EXPORT_ENTRY(RtlFreeAnsiString), {destination});
  EXPECT_EQ(GetRecord(destination), (Record{0, 0, 0}));
  EXPECT_TRUE(Freed(r.buffer));
  // Into maximum length 3 from five characters: two characters and a zero, cut reported.
  const u32 five = NewRecord({10, 10, Wide(u"hello")});
  const u32 small = Alloc(8, 0xEE);
  SetRecord(destination, {0, 3, small});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, five, 0}), kBufferOverflow);
  EXPECT_EQ(GetRecord(destination), (Record{2, 3, small}));
  EXPECT_EQ(Read(small, 4), (std::vector<u8>{'h', 'e', 0, 0xEE}));
  // Maximum length 0: the character count as the length, nothing converted.
  SetRecord(destination, {0, 0, small});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, five, 0}), kBufferOverflow);
  // Here the length exceeds the maximum, so after this warning it is no count of valid bytes in
  // the buffer.
  EXPECT_EQ(GetRecord(destination), (Record{5, 0, small}));
  // Room for all: 0.
  const u32 big = Alloc(8, 0xEE);
  SetRecord(destination, {0, 6, big});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, five, 0}), 0u);
  EXPECT_EQ(Read(big, 7), (std::vector<u8>{'h', 'e', 'l', 'l', 'o', 0, 0xEE}));
  // Inaccessible source text or destination buffer: 0xC0000005, the record unchanged.
  SetRecord(destination, {7, 6, kReadOnlyPage});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, five, 0}), kAccessViolation);
  // A successful conversion would have stored the length 5 over the planted 7.
  EXPECT_EQ(GetRecord(destination), (Record{7, 6, kReadOnlyPage}));
  // Of the 10 source bytes the first 4 are readable and the last 6 are not, so checking just the
  // start of the text would miss it.
  const u32 lost = NewRecord({10, 10, kNoAccessPage - 4});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, lost, 1}), kAccessViolation);
  // This time the destination record itself cannot be written, while the source is fine.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {kReadOnlyPage, five, 1}), kAccessViolation);
}

TEST_F(StringExports, AnsiStringToUnicodeString) {
  const u32 source = NewRecord({5, 6, Ansi("h\xE9llo")});
  // Maximum length 10 from five bytes: 12 are needed, nothing is written, length 10.
  const u32 buffer = Alloc(16, 0xEE);
  const u32 destination = NewRecord({0, 10, buffer});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, source, 0}), kBufferOverflow);
  // Unlike the narrowing direction, which cuts the text to fit, this one is all or nothing. The
  // length reported is the full text without its terminator, 2 * 5 = 10, and it equals the maximum
  // even though the terminator did not fit.
  EXPECT_EQ(GetRecord(destination), (Record{10, 10, buffer}));
  EXPECT_EQ(Read(buffer, 16), std::vector<u8>(16, 0xEE));
  SetRecord(destination, {0, 12, buffer});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, source, 0}), 0u);
  EXPECT_EQ(GetRecord(destination), (Record{10, 12, buffer}));
  // Seven units: the five characters, the terminator, and one unit of fill that proves nothing was
  // written past 12 bytes. The explicit count is needed because the literal contains a zero.
  EXPECT_EQ(ReadWide(buffer, 7), std::u16string(u"h\u00E9llo\0\xEEEE", 7));
  // Allocated, then freed.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, source, 1}), 0u);
  const Record r = GetRecord(destination);
  EXPECT_EQ(r.length, 10);
  EXPECT_EQ(r.maximum, 12);
  EXPECT_EQ(ReadWide(r.buffer, 6), std::u16string(u"h\u00E9llo\0", 6));
  Call(KIV_EXPORT_ENTRY(RtlFreeUnicodeString), {destination});
  EXPECT_EQ(GetRecord(destination), (Record{0, 0, 0}));
  EXPECT_TRUE(Freed(r.buffer));
  // A source too long for a Unicode record changes nothing.
  const u32 too_long = NewRecord({32767, 32767, Alloc(32767, 'x')});
  SetRecord(destination, {1, 2, 3});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, too_long, 1}), kNameTooLong);
  EXPECT_EQ(GetRecord(destination), (Record{1, 2, 3}));
  // The limit comes from the 16-bit maximum: 32766 characters need 2 * 32766 + 2 = 65534 bytes,
  // which fits, while 32767 need 65536, which does not.
  const u32 longest = NewRecord({32766, 32766, Alloc(32766, 'x')});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, longest, 1}), 0u);
  EXPECT_EQ(GetRecord(destination).maximum, 65534);
  Call(KIV_EXPORT_ENTRY(RtlFreeUnicodeString), {destination});
  // Unreadable source text: 0xC0000005 and nothing allocated or changed.
  const u32 lost = NewRecord({8, 8, kNoAccessPage - 4});
  SetRecord(destination, {1, 2, 3});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, lost, 1}), kAccessViolation);
  EXPECT_EQ(GetRecord(destination), (Record{1, 2, 3}));
  // Here the source record itself is unreadable, not just the text it points to.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, kNoAccessPage, 1}), kAccessViolation);
}

TEST_F(StringExports, FailingSystemHeapGivesNoMemoryAndLeavesTheRecord) {
  const u32 ansi = NewRecord({3, 4, Ansi("abc")});
  const u32 wide = NewRecord({6, 8, Wide(u"abc")});
  const u32 destination = NewRecord({1, 2, 3});
  // The failure is set up again right before each conversion, after the test data is in place, and
  // set back to 0 at the end so that it cannot reach later allocations.
  memory::FailAllocFixedForTesting(1);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlAnsiStringToUnicodeString), {destination, ansi, 1}), kNoMemory);
  memory::FailAllocFixedForTesting(1);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeStringToAnsiString), {destination, wide, 1}), kNoMemory);
  memory::FailAllocFixedForTesting(0);
  EXPECT_EQ(GetRecord(destination), (Record{1, 2, 3}));
}

TEST_F(StringExports, RawBufferConversions) {
  // 7-byte buffer, 10-byte text: three characters, six bytes reported.
  const u32 wide = Alloc(8, 0xEE);
  const u32 count = Alloc(4, 0xEE);
  const u32 text = Ansi("ab\xFFzefghij");
  // Arguments are the output buffer, its size in bytes, the address for the byte count or 0, the
  // text, and the text's size in bytes. The 7 bytes hold 7 / 2 = 3 whole units, fewer than the 10
  // characters offered.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {wide, 7, count, text, 10}), 0u);
  EXPECT_EQ(Load32(count), 6u);
  // The fourth unit is still fill, so the odd seventh byte was not touched and no terminator was
  // added.
  EXPECT_EQ(ReadWide(wide, 4), std::u16string(u"ab\u00FF\xEEEE"));
  // A count address of 0 is accepted. The one-byte text limits the conversion to a single unit, so
  // the claimed size of 100 does no harm to the 8-byte block.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {wide, 100, 0, text, 1}), 0u);
  const u32 narrow = Alloc(8, 0xEE);
  const u32 wide_text = Wide(u"x\u0101y\u00E9");
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteN), {narrow, 3, count, wide_text, 8}), 0u);
  EXPECT_EQ(Load32(count), 3u);
  EXPECT_EQ(Read(narrow, 4), (std::vector<u8>{'x', '?', 'y', 0xEE}));
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteN), {narrow, 8, count, wide_text, 7}), 0u);
  EXPECT_EQ(Load32(count), 3u) << "an odd byte length counts whole characters";
  // Sizes: the text is not read.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeSize), {count, kNoAccessPage, 21}), 0u);
  EXPECT_EQ(Load32(count), 42u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteSize), {count, kNoAccessPage, 21}), 0u);
  // 21 / 2 rounds down to 10 characters.
  EXPECT_EQ(Load32(count), 10u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteSize), {0, 0, 21}), 0u);
  // Inaccessible buffers, texts or counts: 0xC0000005 and nothing written. Only the n or 2n
  // bytes converted are checked.
  std::memset(Host(wide), 0xEE, 8);
  // The conversions above wrote to both places, so the fill is restored before the refused calls;
  // the checks after the loop depend on it.
  Store32(count, 0xEEEEEEEE);
  struct Case {
    ppc::PPCFunc* entry;
    std::initializer_list<u64> args;
  } refused[] = {
      {KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {wide, 8, count, kNoAccessPage, 4}},
      {KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {kReadOnlyPage, 8, count, text, 4}},
      {KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {wide, 8, kReadOnlyPage, text, 4}},
      {KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteN), {wide, 8, count, kNoAccessPage - 2, 8}},
      {KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteN), {kNoAccessPage, 8, count, wide_text, 8}},
      {KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeSize), {kReadOnlyPage, 0, 4}},
      {KIV_EXPORT_ENTRY(RtlUnicodeToMultiByteSize), {kNoAccessPage, 0, 4}},
  };
  for (const auto& c : refused) EXPECT_EQ(Call(c.entry, c.args), kAccessViolation);
  // In the row with the read-only count address, both text and output buffer are accessible. The
  // untouched buffer therefore shows that the count address is checked before anything is
  // converted.
  EXPECT_EQ(Read(wide, 8), std::vector<u8>(8, 0xEE));
  EXPECT_EQ(Load32(count), 0xEEEEEEEEu);
  // One byte holds no whole unit, so neither no-access address matters, yet the count is still
  // written.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlMultiByteToUnicodeN), {kNoAccessPage, 1, count, kNoAccessPage, 4}), 0u)
      << "n = 0 touches nothing";
  EXPECT_EQ(Load32(count), 0u);
}

// The result is the difference of the first two bytes that differ, taken as unsigned, with the
// terminator counting as 0. Folding goes to upper case: "a[" against "aZ" gives 0x5B - 0x5A = 1,
// where lower case would give a negative value. It covers ASCII letters only, so 0xE9 and 0xC9
// stay 0x20 apart.
TEST_F(StringExports, CompareString) {
  struct Case {
    const char* a;
    const char* b;
    u32 fold;
    s32 result;
  } cases[] = {
      {"abc", "abc", 0, 0},      {"abc", "abd", 0, 'c' - 'd'}, {"abc", "ab", 0, 'c'},
      {"ab", "abc", 0, -'c'},    {"ABC", "abc", 0, 'A' - 'a'}, {"ABC", "abc", 1, 0},
      {"a[", "aZ", 1, '[' - 'Z'}, {"\xE9", "\xC9", 1, 0xE9 - 0xC9}, {"\xFF", "a", 0, 0xFF - 'a'},
      {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    // The cast takes the low 32 bits as a signed number, which negative differences need.
    EXPECT_EQ(static_cast<s32>(Call(KIV_EXPORT_ENTRY(RtlCompareString), {Ansi(c.a), Ansi(c.b), c.fold})), c.result)
        << c.a << " / " << c.b << " fold " << c.fold;
  }
  // Address 0 is the empty text; a text running into unreadable memory ends there.
  EXPECT_EQ(static_cast<s32>(Call(KIV_EXPORT_ENTRY(RtlCompareString), {0, Ansi("a"), 0})), -'a');
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareString), {0, 0, 0}), 0u);
  const u32 edge = kNoAccessPage - 3;
  // The three readable bytes match, and the unreadable fourth counts as the terminator on that
  // side, so the texts are equal.
  EXPECT_EQ(static_cast<s32>(Call(KIV_EXPORT_ENTRY(RtlCompareString), {edge, Ansi("\xA5\xA5\xA5"), 0})), 0);
  EXPECT_EQ(static_cast<s32>(Call(KIV_EXPORT_ENTRY(RtlCompareString), {kNoAccessPage, Ansi("x"), 0})), -'x');
}

// A length of 0xFFFF stands for the text's own length up to its zero, and the comparison covers
// the shorter of the two lengths. So "abc" and "abcd", both with 0xFFFF, compare 3 bytes and are
// equal. With an explicit 5 the zero takes part: "ab" against "abc" reaches 0 - 'c'.
TEST_F(StringExports, CompareStringN) {
  struct Case {
    const char* a;
    u32 length_a;
    const char* b;
    u32 length_b;
    u32 fold;
    s32 result;
  } cases[] = {
      {"abc", 3, "abcd", 0xFFFF, 0, 0},    {"abcd", 0xFFFF, "abcd", 0xFFFF, 0, 0},
      {"abce", 0xFFFF, "abcd", 0xFFFF, 0, 'e' - 'd'}, {"abc", 0xFFFF, "abcd", 0xFFFF, 0, 0},
      {"abcX", 3, "abcY", 3, 0, 0},        {"ABCx", 4, "abcX", 4, 1, 0},
      {"ab", 5, "ab\0c", 5, 0, 0},         {"a", 0, "b", 0, 0, 0},
      {"ab", 5, "abc", 5, 0, -'c'},
  };
  for (const auto& c : cases) {
    const u32 a = Ansi(c.a);
    const u32 b = Place({'a', 'b', 0, 'c', 0});
    // Ansi() measures with strlen and would drop the 'c' behind the embedded zero, so the row with
    // "ab\0c" uses the bytes placed by hand. strcmp also stops at that zero, which is why it
    // matches "ab"; the length 5 completes the test for that row.
    const u32 second = std::strcmp(c.b, "ab") == 0 && c.length_b == 5 ? b : Ansi(c.b);
    EXPECT_EQ(static_cast<s32>(Call(KIV_EXPORT_ENTRY(RtlCompareStringN), {a, c.length_a, second, c.length_b, c.fold})),
              c.result)
        << c.a << " (" << c.length_a << ") / " << c.b << " (" << c.length_b << ")";
  }
  // The lengths bound the reads: text past them is never touched.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareStringN), {kNoAccessPage, 0, kNoAccessPage, 0, 0}), 0u);
  const u32 edge = kNoAccessPage - 2;
  // The lengths 2 and 4 give two bytes to compare, so neither the "zz" nor the no-access page
  // comes into it.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareStringN), {edge, 2, Ansi("\xA5\xA5zz"), 4, 0}), 0u);
}

}  // namespace
}  // namespace kiv::test
