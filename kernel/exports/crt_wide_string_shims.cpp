// The title shims of the run-time's wide string functions. Units are 16 bits stored big-endian at any
// alignment: copies and the tests for zero and equality work on the stored units, order and the
// character arguments on the units' values. Address 0 is refused as by the narrow shims.
#include <cstring>

#include "base/endian.h"
#include "kernel/exports/shim_frame.h"

using kiv::kernel::shims::RunShim;
using kiv::kernel::shims::ShimCall;

namespace {

using kiv::u16;
using kiv::u32;
using kiv::u64;
using kiv::u8;

// Lies outside what a real comparison returns here: CompareWide gives -1 to 1, and the wcsncmp
// difference stays within 65535 either way.
constexpr kiv::s32 kRefusedCompare = 0x7FFFFFFF;
constexpr u32 kInvalidArgument = 22;
constexpr u32 kDestinationTooSmall = 34;
constexpr u32 kTruncated = 80;
// Passed as the count of wcsncpy_s, this asks for as much as fits; kTruncated then reports that
// the text was cut.
constexpr u32 kTruncate = 0xFFFFFFFF;

// A pointer to unit i of a guest wide string, which may sit at an odd address.
struct WideString {
  u8* bytes;

  // Copied bytewise because the address may be odd. The unit is not swapped, which is enough for
  // tests of zero and equality, as swapping changes neither.
  u16 Stored(u64 i) const noexcept {
    u16 unit;
    std::memcpy(&unit, bytes + 2 * i, 2);
    return unit;
  }
  // Order needs the swapped value: 0x0100 and 0x0002, read unswapped on a little-endian host,
  // would be 0x0001 and 0x0200 and compare the wrong way round.
  u16 Value(u64 i) const noexcept { return kiv::LoadBE<u16>(bytes + 2 * i); }
  // Takes a unit in stored order, as Stored returns it. A literal 0 works as terminator because it
  // is the same in both orders.
  void Set(u64 i, u16 stored) const noexcept { std::memcpy(bytes + 2 * i, &stored, 2); }
  void Copy(u64 i, WideString from) const noexcept { std::memmove(bytes + 2 * i, from.bytes + 2 * i, 2); }
  u8* At(u64 i) const noexcept { return bytes + 2 * i; }
};

WideString Wide(const ShimCall& call, unsigned index) { return {call.Pointer<u8>(index)}; }

// -1, 0 or 1 from the first unequal pair, or the terminator of both.
kiv::s32 CompareWide(WideString a, WideString b) noexcept {
  u64 i = 0;
  while (a.Stored(i) == b.Stored(i) && a.Stored(i) != 0) ++i;
  // When one string ends first, its terminator counts as 0 and is below every other unit, so "ab"
  // sorts before "abc".
  const u16 va = a.Value(i);
  const u16 vb = b.Value(i);
  return va < vb ? -1 : (va > vb ? 1 : 0);
}

void CompareShim(ShimCall& call) {
  const WideString a = Wide(call, 0);
  const WideString b = Wide(call, 1);
  if (a.bytes == nullptr || b.bytes == nullptr) return call.ReturnCompare(kRefusedCompare);
  call.ReturnCompare(CompareWide(a, b));
}

}  // namespace

KIV_SHIM_ENTRY(wcslen) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString str = Wide(call, 0);
    if (str.bytes == nullptr) return call.ReturnCount(0);
    u64 n = 0;
    while (str.Stored(n) != 0) ++n;
    call.ReturnCount(static_cast<u32>(n));
  });
}

KIV_SHIM_ENTRY(wcscmp) { RunShim(ctx, membase, CompareShim); }
// No collation: the same order as wcscmp.
KIV_SHIM_ENTRY(wcscoll) { RunShim(ctx, membase, CompareShim); }

KIV_SHIM_ENTRY(wcsncmp) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString a = Wide(call, 0);
    const WideString b = Wide(call, 1);
    const u32 n = call.Word(2);
    if (a.bytes == nullptr || b.bytes == nullptr) return call.ReturnCompare(kRefusedCompare);
    for (u64 i = 0; i < n; ++i) {
      const u16 ua = a.Stored(i);
      // Returns the difference of the values, not just its sign: "a" against "d" gives 0x61 - 0x64
      // = -3.
      if (ua != b.Stored(i)) return call.ReturnCompare(kiv::s32{a.Value(i)} - kiv::s32{b.Value(i)});
      if (ua == 0) break;
    }
    call.ReturnCompare(0);
  });
}

KIV_SHIM_ENTRY(wcschr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString str = Wide(call, 0);
    // Only the low 16 bits of the argument are searched for.
    const u16 c = static_cast<u16>(call.Word(1));
    if (str.bytes == nullptr) return call.ReturnCount(0);
    for (u64 i = 0;; ++i) {
      const u16 value = str.Value(i);
      // Tested before the terminator, so searching for 0 finds the end of the string instead of
      // failing.
      if (value == c) return call.ReturnPointer(str.At(i));
      if (value == 0) return call.ReturnCount(0);
    }
  });
}

KIV_SHIM_ENTRY(wcsrchr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString str = Wide(call, 0);
    const u16 c = static_cast<u16>(call.Word(1));
    if (str.bytes == nullptr) return call.ReturnCount(0);
    const u8* last = nullptr;
    for (u64 i = 0;; ++i) {
      const u16 value = str.Value(i);
      // Each match replaces the earlier one, and the terminator is tested afterwards so that
      // searching for 0 returns its position. Without a match last stays null.
      if (value == c) last = str.At(i);
      if (value == 0) break;
    }
    call.ReturnPointer(last);
  });
}

KIV_SHIM_ENTRY(wcscpy) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString dst = Wide(call, 0);
    const WideString src = Wide(call, 1);
    if (dst.bytes == nullptr || src.bytes == nullptr) return call.ReturnCount(0);
    for (u64 i = 0;; ++i) {
      const u16 unit = src.Stored(i);
      // Stored before the test, so the terminator is copied too.
      dst.Set(i, unit);
      if (unit == 0) break;
    }
    call.ReturnPointer(dst.bytes);
  });
}

KIV_SHIM_ENTRY(wcsncpy) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString dst = Wide(call, 0);
    const WideString src = Wide(call, 1);
    const u32 n = call.Word(2);
    if (dst.bytes == nullptr || src.bytes == nullptr) return call.ReturnCount(0);
    u64 i = 0;
    // A source of n or more units fills the destination without a terminator, as wcsncpy is
    // defined to do.
    for (; i < n; ++i) {
      const u16 unit = src.Stored(i);
      if (unit == 0) break;
      dst.Set(i, unit);
    }
    // Clears the rest: "ab" with n = 5 stops at i = 2 and zeroes 2 * 3 = 6 bytes. The 64-bit
    // arithmetic keeps the doubling from wrapping for a large n.
    if (i < n) std::memset(dst.At(i), 0, 2 * (u64{n} - i));
    call.ReturnPointer(dst.bytes);
  });
}

KIV_SHIM_ENTRY(wcsncpy_s) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString dst = Wide(call, 0);
    const u32 dst_size = call.Word(1);
    const WideString src = Wide(call, 2);
    const u32 count = call.Word(3);
    // The order of these checks decides the result. All three zero is a success with nothing
    // written, and a count of 0 stores an empty string before the source is looked at, so a null
    // source is then accepted.
    if (dst.bytes == nullptr && dst_size == 0 && count == 0) return call.ReturnCount(0);
    if (dst.bytes == nullptr || dst_size == 0) return call.ReturnCount(kInvalidArgument);
    if (count == 0) {
      dst.Set(0, 0);
      return call.ReturnCount(0);
    }
    if (src.bytes == nullptr) {
      dst.Set(0, 0);
      return call.ReturnCount(kInvalidArgument);
    }
    if (count == kTruncate) {
      for (u64 i = 0; i < dst_size; ++i) {
        const u16 unit = src.Stored(i);
        dst.Set(i, unit);
        if (unit == 0) return call.ReturnCount(0);
      }
      // No terminator came within dst_size units, so the last one is overwritten: "abcdef" into 4
      // units leaves "abc" and returns kTruncated.
      dst.Set(dst_size - 1, 0);
      return call.ReturnCount(kTruncated);
    }
    for (u64 i = 0;; ++i) {
      const u16 unit = src.Stored(i);
      dst.Set(i, unit);
      if (unit == 0) return call.ReturnCount(0);
      // Tested before the count, because a full destination has no room for a terminator. With
      // dst_size 4, copying 4 units of "abcd" empties the destination and fails, while "abc"
      // returned above when its terminator was copied.
      if (i == dst_size - 1) {
        dst.Set(0, 0);
        return call.ReturnCount(kDestinationTooSmall);
      }
      if (i == count - 1) {
        // Reached only while i is below dst_size - 1, so index count is still inside the
        // destination.
        dst.Set(count, 0);
        return call.ReturnCount(0);
      }
    }
  });
}

KIV_SHIM_ENTRY(wcsstr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const WideString str = Wide(call, 0);
    const WideString sub = Wide(call, 1);
    if (str.bytes == nullptr || sub.bytes == nullptr) return call.ReturnCount(0);
    // An empty search string matches at the start, even when str is empty as well and the loop
    // below would not run.
    if (sub.Stored(0) == 0) return call.ReturnPointer(str.bytes);
    // Tries every start in turn. The inner loop cannot run past the end of str, since its
    // terminator never equals a nonzero unit of sub; reaching the end of sub means a full match.
    for (u64 start = 0; str.Stored(start) != 0; ++start) {
      u64 i = 0;
      while (sub.Stored(i) != 0 && str.Stored(start + i) == sub.Stored(i)) ++i;
      if (sub.Stored(i) == 0) return call.ReturnPointer(str.At(start));
    }
    call.ReturnCount(0);
  });
}
