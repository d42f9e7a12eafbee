#pragma once
// The guest printf engine behind DbgPrint, XamDbgPrint, the sprintf family of the kernel's C
// run-time exports and the title shims' DebugPrint. A run reads a format from a host buffer and its
// arguments from the guest register file, the guest stack or a guest va_list, and appends host text
// to its state's output. Guest strings (%s, %Z) and stores (%n) go through the checked guest range
// of the calling thread's address space: an unreadable or unwritable one fails the run.
#include <string>

#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {
class GuestAddressSpace;
}

namespace kiv::kernel::xboxkrnl {

// A plain run (and DbgPrint) fails once its output passes this many characters.
inline constexpr size_t kGuestFormatOutputLimit = size_t{16} << 20;

// One run's text state. cursor: the next format character, the format ends at its first zero (a
// narrow run reads bytes; a wide run reads 16-bit characters in host order, copied from the guest's
// big-endian text). output: the text appended so far (16-bit characters in host order for a wide
// run). At most `keep` characters are stored: past that a plain run fails, a counted run
// (count_past_keep) goes on counting what it would have produced and stores nothing more.
template <typename Char>
struct BasicGuestFormatState {
  explicit BasicGuestFormatState(const Char* format) noexcept : cursor(format) {}

  const Char* cursor;
  std::basic_string<Char> output;
  size_t keep = kGuestFormatOutputLimit;
  bool count_past_keep = false;
};
using GuestFormatState = BasicGuestFormatState<char>;
using GuestWideFormatState = BasicGuestFormatState<char16_t>;

// Arguments in the guest register file: index 0 to 7 are r3 to r10 (a 32-bit fetch is the low half
// of the 64-bit slot), index 8 and up the big-endian 8-byte slot at r1 + 0x10 + 8 * index (a 32-bit
// fetch is its low word at slot + 4). Every fetch takes one index.
struct GuestRegisterArgs {
  ppc::PPCContext* context;
  u8* membase;
  u32 next;  // the first variadic index, set by the caller
};

// Arguments in a guest va_list: the big-endian 8-byte slot at va_list + 8 * index.
struct GuestVaListArgs {
  u8* membase;
  u32 va_list;
  u32 next = 0;
};

// Runs the whole format: the number of characters produced (bytes for a narrow run, 16-bit units
// for a wide one; a counted run counts past what it keeps), or -1 for a malformed format, a
// character a narrow run cannot hold, a guest range that fails its check, output past the plain
// limit, or a count past INT_MAX. `wide` is the run's own character width, which decides what %s,
// %S, %c and %C mean. The output of a failed run is partial.
int FormatGuestString(u8* membase, GuestFormatState& state, GuestRegisterArgs& args, bool wide);
int FormatGuestString(u8* membase, GuestFormatState& state, GuestVaListArgs& args, bool wide);
int FormatGuestString(u8* membase, GuestWideFormatState& state, GuestRegisterArgs& args, bool wide);
int FormatGuestString(u8* membase, GuestWideFormatState& state, GuestVaListArgs& args, bool wide);

// The conversion flags FormatGuestDouble reads.
struct DoubleFlags {
  bool alternate = false;  // '#': showpoint
};

// The text of one floating conversion (e, E, f, g, G, a, A) without sign, width or padding, as a
// classic-locale narrow stream inserts it, appended to `text`. precision is -1 when absent.
void FormatGuestDouble(double value, int precision, char conversion, DoubleFlags flags, std::string& text);

}  // namespace kiv::kernel::xboxkrnl
