// The run-time library's counted strings and characters. Text is Latin-1: widening takes each byte
// as its code point, narrowing writes '?' for code points from 256 up. Every record, text and buffer
// is range-checked before anything is written; an export that returns a status answers a range that
// cannot be used with 0xC0000005 and changes nothing, the others write nothing (an init export
// stores the all-zero record).
#include <algorithm>

#include "base/endian.h"
#include "base/string/latin1.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_copy.h"
#include "kernel/objects/thread_state.h"
#include "kernel/xboxkrnl/counted_string.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/guest_text_reader.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

using xecrypt::GuestInput;
using xecrypt::GuestOutput;

constexpr u32 kSuccess = 0;
constexpr u32 kBufferOverflow = 0x80000005;
constexpr u32 kAccessViolation = 0xC0000005;
constexpr u32 kNoMemory = 0xC0000017;
constexpr u32 kNameTooLong = 0xC00000F0;

// Longest texts a record can describe with its maximum length above its length.
constexpr u32 kMaxAnsiLength = 0xFFFE;
constexpr u32 kMaxUnicodeUnits = 0x7FFE;
// A Unicode record holds at most this many bytes of widened ANSI text.
constexpr u32 kMaxWidenedAnsiLength = 32766;

constexpr size_t kBlock = 2048;  // units per step of the conversions and moves

GuestAddressSpace& AddressSpace() noexcept { return *ThreadState::Get()->GetAddressSpace(); }

// --- bulk steps over checked spans; false when the pages went away midway ---

// memmove between two checked guest spans, a block at a time through host memory.
bool MoveGuestBytes(u8* destination, const u8* source, size_t count) noexcept {
  alignas(64) u8 block[kBlock];
  const bool backward = destination > source && destination < source + count;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kBlock, count - done);
    const size_t offset = backward ? count - done - n : done;
    if (GuestCopy(block, source + offset, n) != 0 || GuestCopy(destination + offset, block, n) != 0) return false;
    done += n;
  }
  return true;
}

// Big-endian 16-bit units to Latin-1 bytes.
bool NarrowGuestText(u8* destination, const u8* source, size_t units) noexcept {
  be<u16> wide[kBlock];
  char narrow[kBlock];
  for (size_t done = 0; done < units;) {
    const size_t n = std::min(kBlock, units - done);
    if (GuestCopy(wide, source + 2 * done, 2 * n) != 0) return false;
    for (size_t i = 0; i < n; ++i) narrow[i] = string::NarrowLatin1(static_cast<char16_t>(u16{wide[i]}));
    if (GuestCopy(destination + done, narrow, n) != 0) return false;
    done += n;
  }
  return true;
}

// Latin-1 bytes to big-endian 16-bit units.
bool WidenGuestText(u8* destination, const u8* source, size_t count) noexcept {
  char narrow[kBlock];
  be<u16> wide[kBlock];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kBlock, count - done);
    if (GuestCopy(narrow, source + done, n) != 0) return false;
    for (size_t i = 0; i < n; ++i) wide[i] = string::WidenLatin1(narrow[i]);
    if (GuestCopy(destination + 2 * done, wide, 2 * n) != 0) return false;
    done += n;
  }
  return true;
}

// A be32 out value at an optional address: checked (true for address 0) and stored.
bool CheckOptionalOut(u32 address) noexcept { return address == 0 || GuestOutput(address, 4).has_value(); }
void StoreOptionalOut(u32 address, u32 value) noexcept {
  if (address != 0) WriteGuest(address, be<u32>(value));
}

// --- records ---

void RtlInitAnsiString(u32 record, u32 text) noexcept {
  if (!GuestOutput(record, sizeof(X_ANSI_STRING))) return;
  X_ANSI_STRING result{};
  if (text != 0) {
    GuestTextReader reader(text, kMaxAnsiLength);
    const u32 length = reader.Length();
    if (!reader.Faulted()) result = {static_cast<u16>(length), static_cast<u16>(length + 1), text};
  }
  if (g_kernel_log.IsEnabled(log::kTrace)) {
    if (text == 0) {
      log::Write(g_kernel_log, log::kTrace, "RtlInitAnsiString str={}", "(null)");
    } else {
      std::string copy;
      GuestTextReader reader(text, result.length);
      while (const u32 c = reader.Next()) copy.push_back(static_cast<char>(c));
      log::Write(g_kernel_log, log::kTrace, "RtlInitAnsiString str={}", string::Latin1ToUTF8(copy));
    }
  }
  WriteGuest(record, result);
}

void RtlInitUnicodeString(u32 record, u32 text) noexcept {
  if (!GuestOutput(record, sizeof(X_UNICODE_STRING))) return;
  X_UNICODE_STRING result{};
  if (text != 0) {
    GuestTextReader reader(text, kMaxUnicodeUnits, 2);
    const u32 units = reader.Length();
    if (!reader.Faulted()) result = {static_cast<u16>(2 * units), static_cast<u16>(2 * units + 2), text};
  }
  WriteGuest(record, result);
}

// RtlFreeAnsiString and RtlFreeUnicodeString.
void RtlFreeString(u32 record) noexcept {
  X_ANSI_STRING string;
  if (!GuestOutput(record, sizeof(string)) || !ReadGuest(record, string)) return;
  if (string.buffer != 0) AddressSpace().SystemHeapFree(string.buffer, nullptr);
  WriteGuest(record, X_ANSI_STRING{});
}

// RtlCopyString and RtlCopyUnicodeString: as memmove, without a terminator.
void RtlCopyCountedString(u32 destination, u32 source) noexcept {
  X_ANSI_STRING to;
  if (!GuestOutput(destination, sizeof(to)) || !ReadGuest(destination, to)) return;
  u16 n = 0;
  if (source != 0) {
    X_ANSI_STRING from;
    if (!ReadGuest(source, from)) return;
    n = std::min<u16>(from.length, to.maximum_length);
    if (n > 0) {
      const auto in = GuestInput(from.buffer, n);
      const auto out = GuestOutput(to.buffer, n);
      if (!in || !out || !MoveGuestBytes(out->data(), in->data(), n)) return;
    }
  }
  WriteGuest(destination, be<u16>(n));
}

u32 RtlUnicodeStringToAnsiString(u32 destination, u32 source, u32 allocate) noexcept {
  X_ANSI_STRING to, from;
  if (!GuestOutput(destination, sizeof(to)) || !ReadGuest(destination, to) || !ReadGuest(source, from)) {
    return kAccessViolation;
  }
  const u32 characters = from.length / 2;
  if (allocate == 0 && to.maximum_length == 0) {
    to.length = static_cast<u16>(characters);
    WriteGuest(destination, to);
    return kBufferOverflow;
  }
  const u32 size = allocate != 0 ? characters + 1 : u32{to.maximum_length};
  const u32 n = std::min(size - 1, characters);
  const auto text = GuestInput(from.buffer, u64{n} * 2);
  if (!text) return kAccessViolation;
  u32 buffer = to.buffer;
  if (allocate != 0) {
    buffer = AddressSpace().SystemHeapAlloc(size, 32, 1);
    if (buffer == 0) return kNoMemory;
  }
  const auto out = GuestOutput(buffer, n + 1);
  if (!out || !NarrowGuestText(out->data(), text->data(), n) || GuestCopy(out->data() + n, "", 1) != 0) {
    if (allocate != 0) AddressSpace().SystemHeapFree(buffer, nullptr);
    return kAccessViolation;
  }
  if (allocate != 0) {
    to.maximum_length = static_cast<u16>(size);
    to.buffer = buffer;
  }
  to.length = static_cast<u16>(n);
  WriteGuest(destination, to);
  return size - 1 < characters ? kBufferOverflow : kSuccess;
}

u32 RtlAnsiStringToUnicodeString(u32 destination, u32 source, u32 allocate) noexcept {
  X_UNICODE_STRING to;
  X_ANSI_STRING from;
  if (!GuestOutput(destination, sizeof(to)) || !ReadGuest(destination, to) || !ReadGuest(source, from)) {
    return kAccessViolation;
  }
  const u32 count = from.length;
  if (count > kMaxWidenedAnsiLength) return kNameTooLong;
  const u32 size = 2 * count + 2;
  if (allocate == 0 && to.maximum_length < size) {
    to.length = static_cast<u16>(2 * count);
    WriteGuest(destination, to);
    return kBufferOverflow;  // nothing is converted: the text would be cut
  }
  u32 buffer = to.buffer;
  const auto text = GuestInput(from.buffer, count);
  if (!text) return kAccessViolation;
  if (allocate != 0) {
    buffer = AddressSpace().SystemHeapAlloc(size, 32, 1);
    if (buffer == 0) return kNoMemory;
  }
  const auto out = GuestOutput(buffer, size);
  const be<u16> terminator = 0;
  if (!out || !WidenGuestText(out->data(), text->data(), count) ||
      GuestCopy(out->data() + 2 * count, &terminator, 2) != 0) {
    if (allocate != 0) AddressSpace().SystemHeapFree(buffer, nullptr);
    return kAccessViolation;
  }
  if (allocate != 0) {
    to.maximum_length = static_cast<u16>(size);
    to.buffer = buffer;
  }
  to.length = static_cast<u16>(2 * count);
  WriteGuest(destination, to);
  return kSuccess;
}

// --- raw buffers ---

u32 RtlMultiByteToUnicodeN(u32 buffer, u32 buffer_size, u32 count_out, u32 text, u32 text_length) noexcept {
  const u32 n = std::min(buffer_size / 2, text_length);
  const auto in = GuestInput(text, n);
  const auto out = GuestOutput(buffer, u64{n} * 2);
  if (!in || !out || !CheckOptionalOut(count_out)) return kAccessViolation;
  if (!WidenGuestText(out->data(), in->data(), n)) return kAccessViolation;
  StoreOptionalOut(count_out, 2 * n);
  return kSuccess;
}

u32 RtlUnicodeToMultiByteN(u32 buffer, u32 buffer_size, u32 count_out, u32 text, u32 text_length) noexcept {
  const u32 n = std::min(text_length / 2, buffer_size);
  const auto in = GuestInput(text, u64{n} * 2);
  const auto out = GuestOutput(buffer, n);
  if (!in || !out || !CheckOptionalOut(count_out)) return kAccessViolation;
  if (!NarrowGuestText(out->data(), in->data(), n)) return kAccessViolation;
  StoreOptionalOut(count_out, n);
  return kSuccess;
}

// Neither reads the text.
u32 RtlMultiByteToUnicodeSize(u32 size_out, Unused, u32 length) noexcept {
  if (!CheckOptionalOut(size_out)) return kAccessViolation;
  StoreOptionalOut(size_out, 2 * length);
  return kSuccess;
}

u32 RtlUnicodeToMultiByteSize(u32 size_out, Unused, u32 length) noexcept {
  if (!CheckOptionalOut(size_out)) return kAccessViolation;
  StoreOptionalOut(size_out, length / 2);
  return kSuccess;
}

// --- comparison and characters ---

constexpr u32 FoldAscii(u32 c) noexcept { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }

// The difference of the first differing bytes (folded to upper case when asked); a terminator sorts
// first. The readable part of a text up to its zero is the text; address 0 is the empty text.
s32 CompareTexts(GuestTextReader& a, GuestTextReader& b, bool fold) noexcept {
  for (;;) {
    u32 x = a.Next(), y = b.Next();
    if (fold) x = FoldAscii(x), y = FoldAscii(y);
    if (x != y) return static_cast<s32>(x) - static_cast<s32>(y);
    if (x == 0) return 0;
  }
}

s32 RtlCompareString(u32 a, u32 b, u32 case_insensitive) noexcept {
  GuestTextReader text_a(a, 0xFFFFFFFF), text_b(b, 0xFFFFFFFF);
  return CompareTexts(text_a, text_b, case_insensitive != 0);
}

s32 RtlCompareStringN(u32 a, u32 length_a, u32 b, u32 length_b, u32 case_insensitive) noexcept {
  constexpr u32 kWholeString = 0xFFFF;
  if (length_a == kWholeString) length_a = GuestTextReader(a, 0xFFFFFFFF).Length();
  if (length_b == kWholeString) length_b = GuestTextReader(b, 0xFFFFFFFF).Length();
  // At most n bytes of each: a text that is a prefix of the other within n compares equal.
  const u32 n = std::min(length_a, length_b);
  GuestTextReader text_a(a, n), text_b(b, n);
  return CompareTexts(text_a, text_b, case_insensitive != 0);
}

u32 RtlUpperChar(u32 character) noexcept {
  const u32 c = character & 0xFF;
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c & ~0x20u;
  if (c == 0xFF) return '?';  // its capital is not in Latin-1
  return c;
}

u32 RtlLowerChar(u32 character) noexcept {
  const u32 c = character & 0xFF;
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  return c;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlInitAnsiString, kiv::kernel::xboxkrnl::RtlInitAnsiString)
KIV_WRAPPED_EXPORT(RtlInitUnicodeString, kiv::kernel::xboxkrnl::RtlInitUnicodeString)
KIV_WRAPPED_EXPORT(RtlFreeAnsiString, kiv::kernel::xboxkrnl::RtlFreeString)
KIV_WRAPPED_EXPORT(RtlFreeUnicodeString, kiv::kernel::xboxkrnl::RtlFreeString)
KIV_WRAPPED_EXPORT(RtlCopyString, kiv::kernel::xboxkrnl::RtlCopyCountedString)
KIV_WRAPPED_EXPORT(RtlCopyUnicodeString, kiv::kernel::xboxkrnl::RtlCopyCountedString)
KIV_WRAPPED_EXPORT(RtlUnicodeStringToAnsiString, kiv::kernel::xboxkrnl::RtlUnicodeStringToAnsiString)
KIV_WRAPPED_EXPORT(RtlAnsiStringToUnicodeString, kiv::kernel::xboxkrnl::RtlAnsiStringToUnicodeString)
KIV_WRAPPED_EXPORT(RtlMultiByteToUnicodeN, kiv::kernel::xboxkrnl::RtlMultiByteToUnicodeN)
KIV_WRAPPED_EXPORT(RtlUnicodeToMultiByteN, kiv::kernel::xboxkrnl::RtlUnicodeToMultiByteN)
KIV_WRAPPED_EXPORT(RtlMultiByteToUnicodeSize, kiv::kernel::xboxkrnl::RtlMultiByteToUnicodeSize)
KIV_WRAPPED_EXPORT(RtlUnicodeToMultiByteSize, kiv::kernel::xboxkrnl::RtlUnicodeToMultiByteSize)
KIV_WRAPPED_EXPORT(RtlCompareString, kiv::kernel::xboxkrnl::RtlCompareString)
KIV_WRAPPED_EXPORT(RtlCompareStringN, kiv::kernel::xboxkrnl::RtlCompareStringN)
KIV_WRAPPED_EXPORT(RtlUpperChar, kiv::kernel::xboxkrnl::RtlUpperChar)
KIV_WRAPPED_EXPORT(RtlLowerChar, kiv::kernel::xboxkrnl::RtlLowerChar)
