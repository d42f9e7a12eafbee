/*
 * Runs a guest's printf format and collects the result in the caller's format state. Each
 * FormatGuestString overload builds an Engine for its output character type and argument source,
 * and Run walks the format cursor, copying literal runs and parsing one conversion at a time. A
 * conversion fetches its arguments, describes its field as a Text and hands it to Emit, which pads
 * it and writes it through Output. Output enforces the keep limit and counts characters; that
 * count is the return value, and -1 marks a failure.
 */
#include "kernel/xboxkrnl/guest_printf.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <locale>
#include <ostream>
#include <streambuf>

#include "kernel/xboxkrnl/printf_guest_io.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// --- Argument sources -------------------------------------------------------------------------

// The guest address of argument slot `index` on the stack or in the va_list (u32 arithmetic: an
// index far out wraps inside the address space instead of leaving it).
u32 StackSlot(const GuestRegisterArgs& args, u32 index) noexcept {
  // Slots are 8 bytes wide and numbered from the first register argument, so index 8, the first
  // one read from memory, lies at r1 + 0x50.
  return static_cast<u32>(args.context->r1) + 0x10 + 8 * index;
}

// Takes the next argument slot as 64 bits: indexes 0 to 7 come from r3 to r10, later ones from the
// stack. Every fetch uses up one slot whatever its width, so the 32-bit and 64-bit forms share one
// index.
bool Fetch64(const GuestAddressSpace* space, GuestRegisterArgs& args, u64& value) noexcept {
  const u32 index = args.next++;
  if (index < 8) {
    // r4 to r10 are reached by indexing from r4, which relies on them lying next to each other in
    // the context.
    value = index == 0 ? args.context->r3 : (&args.context->r4)[index - 1];
    return true;
  }
  return ReadGuestValue<u64>(space, StackSlot(args, index), value);
}
bool Fetch32(const GuestAddressSpace* space, GuestRegisterArgs& args, u32& value) noexcept {
  const u32 index = args.next++;
  if (index < 8) {
    value = static_cast<u32>(index == 0 ? args.context->r3 : (&args.context->r4)[index - 1]);
    return true;
  }
  // The slot is big-endian, so its low 32 bits are the second word, at offset 4.
  return ReadGuestValue<u32>(space, StackSlot(args, index) + 4, value);
}
// A va_list holds the same 8-byte slots, but all of them in guest memory.
bool Fetch64(const GuestAddressSpace* space, GuestVaListArgs& args, u64& value) noexcept {
  return ReadGuestValue<u64>(space, args.va_list + 8 * args.next++, value);
}
bool Fetch32(const GuestAddressSpace* space, GuestVaListArgs& args, u32& value) noexcept {
  return ReadGuestValue<u32>(space, args.va_list + 8 * args.next++ + 4, value);
}

// --- Output -----------------------------------------------------------------------------------

// Appends to the state's output within its keep limit and counts everything the run produces.
template <typename Char>
class Output {
 public:
  explicit Output(BasicGuestFormatState<Char>& state) noexcept : state_(state) {}

  u64 count() const noexcept { return count_; }
  bool failed() const noexcept { return failed_; }
  // Sticky: nothing clears the flag, and Run returns -1 once it sees it.
  void Fail() noexcept { failed_ = true; }

  // Admit both counts the text and limits it, so every path to the output has to go through it
  // exactly once per character.
  void Append(const Char* text, size_t n) { state_.output.append(text, Admit(n)); }
  void Append(Char c) {
    if (Admit(1)) state_.output.push_back(c);
  }
  void Fill(Char c, u64 n) { state_.output.append(Admit(n), c); }
  // 8-bit text: as it is in a narrow run, widened byte by byte in a wide one.
  void AppendBytes(const char* text, size_t n) {
    if constexpr (sizeof(Char) == 1) {
      Append(text, n);
    } else {
      const size_t kept = Admit(n);
      // The guest's 8-bit characters are widened as unsigned, so 0xE9 becomes 0x00E9 and not
      // 0xFFE9.
      for (size_t i = 0; i < kept; ++i) state_.output.push_back(static_cast<u8>(text[i]));
    }
  }
  // 16-bit text in host order: narrowed in a narrow run, where a character above 0xFF fails it.
  void AppendUnits(const u16* text, size_t n) {
    if constexpr (sizeof(Char) == 1) {
      // The whole piece is checked before any of it is stored, so a piece with a character that
      // does not fit adds nothing to the output or the count.
      for (size_t i = 0; i < n; ++i) {
        if (text[i] > 0xFF) {
          Fail();
          return;
        }
      }
      const size_t kept = Admit(n);
      for (size_t i = 0; i < kept; ++i) state_.output.push_back(static_cast<char>(text[i]));
    } else {
      Append(reinterpret_cast<const Char*>(text), n);
    }
  }

 private:
  // Counts n more characters and answers how many of them to store.
  size_t Admit(u64 n) noexcept {
    count_ += n;
    // The total is returned as an int, so a run that would produce more than INT_MAX characters
    // fails.
    if (count_ > static_cast<u64>(INT_MAX)) [[unlikely]] {
      failed_ = true;
      return 0;
    }
    const size_t stored = state_.output.size();
    if (stored + n <= state_.keep) [[likely]] return static_cast<size_t>(n);
    // Past the keep limit a run either fails or goes on counting. With keep 10, 7 characters
    // stored and 5 more to come, a counting run stores 3 and still counts 5, while the other kind
    // fails and stores none of the 5.
    if (!state_.count_past_keep) {
      failed_ = true;
      return 0;
    }
    return state_.keep > stored ? state_.keep - stored : 0;
  }

  BasicGuestFormatState<Char>& state_;
  u64 count_ = 0;
  bool failed_ = false;
};

// --- One conversion ---------------------------------------------------------------------------

enum class Size : u8 { kNone, kShort, kLong, k64, kWide };

// The parsed flags, size, width and precision of one '%' sequence. Width 0 means no padding, and
// precision -1 means none was given, which differs from an explicit 0.
struct Conversion {
  bool left = false, zero = false, plus = false, space = false, alternate = false;
  Size size = Size::kNone;
  int width = 0;
  int precision = -1;
};

// The converted characters of one field.
struct Text {
  enum Kind : u8 { kBytes, kUnit, kGuestBytes, kGuestUnits } kind = kBytes;
  const char* bytes = "";       // kBytes
  u64 length = 0;               // kBytes; the maximum for the guest kinds
  u16 unit = 0;                 // kUnit: one 16-bit character in host order
  u32 address = 0;              // guest kinds
  bool zero_terminated = true;  // guest kinds: %s ends at a zero, %Z has its length
};

// Adds a decimal digit and sticks at INT_MAX instead of overflowing: 214748364 followed by 7 gives
// 2147483647 exactly, and followed by 8 it saturates.
int SaturatingDigit(int value, int digit) noexcept {
  return value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
}

template <typename Char>
bool IsDigit(Char c) noexcept {
  return c >= '0' && c <= '9';
}

// Interprets one format string. Char is the width of the format and the output, while `wide`
// decides which width %s and %c mean by default. State and arguments are held by reference, so the
// cursor, output and slot index stay where the run stopped.
template <typename Char, typename Args>
class Engine {
 public:
  Engine(BasicGuestFormatState<Char>& state, Args& args, bool wide)
      : state_(state), args_(args), wide_(wide), space_(CallerAddressSpace()), out_(state) {}

  int Run();

 private:
  // The next format character, or 0 at the end (the cursor stays on the terminator).
  Char Next() noexcept {
    const Char c = *state_.cursor;
    if (c != 0) ++state_.cursor;
    return c;
  }

  bool FetchWord(u32& value) noexcept { return Fetch32(space_, args_, value); }
  bool FetchDouble(u64& value) noexcept { return Fetch64(space_, args_, value); }

  bool Convert(Char type, const Conversion& conversion);
  bool Integer(Char type, const Conversion& conversion);
  bool Floating(Char type, const Conversion& conversion);
  bool Character(Char type, const Conversion& conversion);
  bool String(Char type, const Conversion& conversion);
  bool CountedString(const Conversion& conversion);
  bool StoreCount(const Conversion& conversion);
  bool Emit(const Conversion& conversion, const char* prefix, size_t prefix_length, const Text& text);
  bool AppendText(const Text& text);
  bool MeasureGuestText(const Text& text, u64& length);

  BasicGuestFormatState<Char>& state_;
  Args& args_;
  const bool wide_;
  const GuestAddressSpace* space_;
  Output<Char> out_;
  // Integer digits are built from the end backwards. The precision is capped at 512, which leaves
  // room for the extra leading zero of the octal form.
  char digits_[520];
  // Cleared and refilled by each floating conversion, so its storage is reused within a run.
  std::string float_text_;
};

// Returns the number of characters produced, or -1 for a format that ends inside a conversion, an
// argument or guest string that cannot be accessed, or failed output. Output written before a
// failure stays in the state. Next leaves the cursor on the terminator, so the repeated tests for
// 0 keep the parser from reading past the end.
template <typename Char, typename Args>
int Engine<Char, Args>::Run() {
  for (;;) {
    // A literal run up to the next '%' or the end.
    const Char* run = state_.cursor;
    const Char* end = run;
    if constexpr (sizeof(Char) == 1) {
      end += std::strcspn(run, "%");
    } else {
      while (*end != 0 && *end != '%') ++end;
    }
    if (end != run) out_.Append(run, static_cast<size_t>(end - run));
    state_.cursor = end;
    if (out_.failed()) return -1;
    if (*end == 0) return static_cast<int>(out_.count());
    ++state_.cursor;  // the '%'

    Char c = Next();
    if (c == 0) return -1;
    if (c == '%') {
      out_.Append(c);
      continue;
    }
    Conversion conversion;
    if (c != '.') {
      // Flags may come in any order and may repeat. Since '0' is taken here, it never begins a
      // width: "%08d" sets the zero flag and then reads a width of 8.
      for (;; c = Next()) {
        if (c == '-') conversion.left = true;
        else if (c == '+') conversion.plus = true;
        else if (c == '0') conversion.zero = true;
        else if (c == ' ') conversion.space = true;
        else if (c == '#') conversion.alternate = true;
        else break;
      }
      if (c == 0) return -1;
      while (IsDigit(c)) {
        conversion.width = SaturatingDigit(conversion.width, static_cast<int>(c - '0'));
        c = Next();
      }
      if (c == 0) return -1;
      if (c == '*') {
        u32 word;
        if (!FetchWord(word)) return -1;
        const s32 width = static_cast<s32>(word);
        // A negative width argument means left alignment with its magnitude, so -5 acts like
        // "%-5d". INT_MIN has no positive counterpart and becomes INT_MAX.
        if (width < 0) conversion.left = true;
        conversion.width = width == INT_MIN ? INT_MAX : (width < 0 ? -width : width);
        c = Next();  // only a precision, a size or the type may follow: a digit is the type
        if (c == 0) return -1;
      }
    }
    if (c == '.') {
      // A '.' without digits means precision 0, not the default.
      conversion.precision = 0;
      c = Next();
      if (c == 0) return -1;
      if (c == '*') {
        u32 word;
        if (!FetchWord(word)) return -1;
        const s32 precision = static_cast<s32>(word);
        // A negative precision argument counts as none given.
        conversion.precision = precision < 0 ? -1 : precision;
        c = Next();  // the size or the type: a digit or '.' here is the type
      } else {
        while (IsDigit(c)) {
          conversion.precision = SaturatingDigit(conversion.precision, static_cast<int>(c - '0'));
          c = Next();
        }
      }
      if (c == 0) return -1;
    }
    // At most one size.
    if (c == 'h') {
      conversion.size = Size::kShort;
      c = Next();
    } else if (c == 'l') {
      c = Next();
      if (c == 'l') {
        conversion.size = Size::k64;
        c = Next();
      } else {
        // A single l leaves integers at 32 bits; it matters for characters and strings, where it
        // selects 16-bit text.
        conversion.size = Size::kLong;
      }
    } else if (c == 'w') {
      conversion.size = Size::kWide;
      c = Next();
    } else if (c == 'I') {
      const Char* after = state_.cursor;
      if (after[0] == '6' && after[1] == '4') {
        conversion.size = Size::k64;
        state_.cursor += 2;
      } else if (after[0] == '3' && after[1] == '2') {
        state_.cursor += 2;
      }
      c = Next();
    } else if (c == 'L') {
      // L is accepted and changes nothing, as a floating argument is fetched as a 64-bit double
      // either way.
      c = Next();
    }
    if (c == 0) return -1;
    // Convert reports unreadable arguments, while an overflow or a character that does not fit
    // shows up in the output's flag, so both are tested.
    if (!Convert(c, conversion) || out_.failed()) return -1;
  }
}

template <typename Char, typename Args>
bool Engine<Char, Args>::Convert(Char type, const Conversion& conversion) {
  switch (type) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
      return Integer(type, conversion);
    case 'e': case 'E': case 'f': case 'g': case 'G': case 'a': case 'A':
      return Floating(type, conversion);
    case 'c': case 'C':
      return Character(type, conversion);
    case 's': case 'S':
      return String(type, conversion);
    case 'Z':
      return CountedString(conversion);
    case 'n':
      return StoreCount(conversion);
    default:
      // Any other type character stands for itself; the flags, width and precision before it produce nothing.
      out_.Append(type);
      return true;
  }
}

// Fetches the value, splits off its sign, writes the digits backwards into digits_ and emits them
// behind a sign or base prefix. Pointers ignore the size and the given precision: they show 32
// bits as eight upper-case hexadecimal digits.
template <typename Char, typename Args>
bool Engine<Char, Args>::Integer(Char type, const Conversion& conversion) {
  const bool is_signed = type == 'd' || type == 'i';
  const bool pointer = type == 'p';
  u64 value;
  if (conversion.size == Size::k64 && !pointer) {
    if (!Fetch64(space_, args_, value)) return false;
  } else {
    u32 word;
    if (!FetchWord(word)) return false;
    if (conversion.size == Size::kShort && !pointer) {
      // The low 16 bits are widened by signedness: 0xFFFF prints as -1 under %hd and as 65535
      // under %hu.
      value = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s16>(word))) : (word & 0xFFFFu);
    } else {
      value = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s32>(word))) : word;
    }
  }
  bool negative = false;
  if (is_signed && static_cast<s64>(value) < 0) {
    negative = true;
    value = 0 - value;  // the most negative value is its own magnitude as unsigned
  }
  const int precision = pointer ? 8 : conversion.precision;
  // At least one digit by default, so that 0 prints as "0".
  const int minimum = precision < 0 ? 1 : std::min(precision, 512);
  const unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X' || pointer) ? 16 : 10;
  const char* alphabet = type == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
  const bool octal_zero = type == 'o' && conversion.alternate;

  const char* prefix = "";
  size_t prefix_length = 0;
  // Zero gets no 0x, and neither does %p.
  if (conversion.alternate && (type == 'x' || type == 'X') && value != 0) {
    prefix = type == 'x' ? "0x" : "0X";
    prefix_length = 2;
  }
  char* const end = digits_ + sizeof(digits_);
  char* first = end;
  // An explicit precision of 0 prints the value 0 as no digits at all, except that "%#.0o" still
  // shows one zero.
  if (value == 0 && precision == 0) {
    if (octal_zero) *--first = '0';
  } else {
    // Constant divisors: the compiler turns each into a multiply or a shift.
    auto produce = [&]<unsigned kBase>() {
      // Goes on until the value is used up and the minimum is met: 255 under "%.4x" yields f, f,
      // 0, 0 from the right, giving "00ff".
      int written = 0;
      do {
        *--first = alphabet[value % kBase];
        value /= kBase;
        ++written;
      } while (written < minimum || value != 0);
    };
    if (base == 10) produce.template operator()<10>();
    else if (base == 16) produce.template operator()<16>();
    else produce.template operator()<8>();
    // The # flag of octal ensures a leading zero without doubling one: 8 gives "010", but under
    // "%#.5o" it stays "00010".
    if (octal_zero && *first != '0') *--first = '0';
  }
  // A sign and a base prefix cannot meet, since 0x is set for unsigned types alone. A minus wins
  // over '+', and '+' wins over a space.
  if (is_signed) {
    prefix = negative ? "-" : conversion.plus ? "+" : conversion.space ? " " : "";
    prefix_length = *prefix ? 1 : 0;
  }
  Text text;
  text.bytes = first;
  text.length = static_cast<u64>(end - first);
  return Emit(conversion, prefix, prefix_length, text);
}

// Formats the magnitude into float_text_ and passes the sign to Emit as a prefix, so zero padding
// goes between the sign and the digits.
template <typename Char, typename Args>
bool Engine<Char, Args>::Floating(Char type, const Conversion& conversion) {
  u64 bits;
  if (!FetchDouble(bits)) return false;
  double value = std::bit_cast<double>(bits);
  // The sign bit, not a comparison: -0.0 and a negative NaN are negative, so their magnitude is
  // what the stream formats and the field carries one sign.
  const bool negative = std::signbit(value);
  value = std::fabs(value);
  float_text_.clear();
  FormatGuestDouble(value, conversion.precision, static_cast<char>(type), {conversion.alternate}, float_text_);
  const char* prefix = negative ? "-" : conversion.plus ? "+" : conversion.space ? " " : "";
  Text text;
  text.bytes = float_text_.data();
  text.length = float_text_.size();
  return Emit(conversion, prefix, *prefix ? 1 : 0, text);
}

// Whether a character or string conversion takes 16-bit characters: l or w say so, h says 8-bit,
// else the upper-case type is the other width than the run's own.
inline bool IsSixteenBit(Size size, bool upper, bool wide) noexcept {
  if (size == Size::kLong || size == Size::kWide) return true;
  if (size == Size::kShort) return false;
  // In a narrow run %S is 16-bit and %s 8-bit; in a wide run %s is 16-bit and %S 8-bit.
  return upper != wide;
}

template <typename Char, typename Args>
bool Engine<Char, Args>::Character(Char type, const Conversion& conversion) {
  u32 word;
  if (!FetchWord(word)) return false;
  Text text;
  // Text keeps just a pointer to this byte, so it is declared outside the branch to live until
  // Emit returns.
  char byte = static_cast<char>(word & 0xFF);
  if (IsSixteenBit(conversion.size, type == 'C', wide_)) {
    text.kind = Text::kUnit;
    text.unit = static_cast<u16>(word);
  } else {
    text.bytes = &byte;
    text.length = 1;
  }
  return Emit(conversion, "", 0, text);
}

// Describes the string by guest address and maximum length without reading it; Emit and AppendText
// do the reading. A null pointer prints "(null)", which the precision still cuts, so "%.3s" gives
// "(nu".
template <typename Char, typename Args>
bool Engine<Char, Args>::String(Char type, const Conversion& conversion) {
  u32 address;
  if (!FetchWord(address)) return false;
  Text text;
  if (address == 0) {
    text.bytes = "(null)";
    text.length = conversion.precision >= 0 && conversion.precision < 6 ? conversion.precision : 6;
    return Emit(conversion, "", 0, text);
  }
  if (conversion.precision == 0) return Emit(conversion, "", 0, text);  // nothing is read
  text.kind = IsSixteenBit(conversion.size, type == 'S', wide_) ? Text::kGuestUnits : Text::kGuestBytes;
  text.address = address;
  text.length = conversion.precision < 0 ? 0x7FFFFFFFu : static_cast<u64>(conversion.precision);
  return Emit(conversion, "", 0, text);
}

// Prints a counted string record: a 16-bit byte length at offset 0 and the buffer address at
// offset 4. A null record and a null buffer both print "(null)".
template <typename Char, typename Args>
bool Engine<Char, Args>::CountedString(const Conversion& conversion) {
  u32 address;
  if (!FetchWord(address)) return false;
  Text text;
  text.bytes = "(null)";
  text.length = 6;  // the precision never cuts %Z
  if (address != 0) {
    u16 length;
    u32 buffer;
    if (!ReadGuestValue<u16>(space_, address, length) || !ReadGuestValue<u32>(space_, address + 4, buffer)) {
      return false;
    }
    if (buffer != 0) {
      const bool units = conversion.size == Size::kWide;
      const s16 signed_length = static_cast<s16>(length);
      text.kind = units ? Text::kGuestUnits : Text::kGuestBytes;
      text.address = buffer;
      text.zero_terminated = false;
      // The length is in bytes, so a wide string of 7 bytes has 3 characters. A length with its
      // top bit set is negative and prints as empty.
      text.length = signed_length < 0 ? 0 : (units ? signed_length / 2 : signed_length);
    }
  }
  return Emit(conversion, "", 0, text);
}

template <typename Char, typename Args>
bool Engine<Char, Args>::StoreCount(const Conversion& conversion) {
  u32 address;
  if (!FetchWord(address)) return false;
  // The count includes characters that were counted but not stored past the keep limit. For
  // "abc%n" it is 3.
  const u64 count = out_.count();
  if (conversion.size == Size::kShort) return WriteGuestValue<u16>(space_, address, static_cast<u16>(count));
  return WriteGuestValue<u32>(space_, address, static_cast<u32>(count));
}

// Finds how many characters a guest string will produce by running the same reader as AppendText
// with a callback that discards the text.
template <typename Char, typename Args>
bool Engine<Char, Args>::MeasureGuestText(const Text& text, u64& length) {
  // A length of 0 is answered without touching guest memory, so the address need not be readable.
  if (text.length == 0) {
    length = 0;
    return true;
  }
  GuestTextRead read;
  auto count_only = [](const auto*, size_t) {};
  if (text.kind == Text::kGuestBytes) {
    read = ReadGuestText<u8>(space_, text.address, text.length, text.zero_terminated, count_only);
  } else {
    read = ReadGuestText<u16>(space_, text.address, text.length, text.zero_terminated, count_only);
  }
  length = read.units;
  return read.ok;
}

template <typename Char, typename Args>
bool Engine<Char, Args>::AppendText(const Text& text) {
  switch (text.kind) {
    case Text::kBytes:
      out_.AppendBytes(text.bytes, static_cast<size_t>(text.length));
      return true;
    case Text::kUnit:
      out_.AppendUnits(&text.unit, 1);
      return true;
    case Text::kGuestBytes:
      if (text.length == 0) return true;
      return ReadGuestText<u8>(space_, text.address, text.length, text.zero_terminated,
                               [&](const u8* bytes, size_t n) {
                                 out_.AppendBytes(reinterpret_cast<const char*>(bytes), n);
                               })
          .ok;
    case Text::kGuestUnits:
      if (text.length == 0) return true;
      return ReadGuestText<u16>(space_, text.address, text.length, text.zero_terminated,
                                [&](const u16* units, size_t n) { out_.AppendUnits(units, n); })
          .ok;
  }
  return false;
}

// Writes one field as left spaces, prefix, zeros, text and right spaces, with at most one kind of
// padding in use. For -42 in width 6 the padding is 3, giving "   -42", "-00042" with the zero
// flag and "-42   " with the left flag, which overrides zero.
template <typename Char, typename Args>
bool Engine<Char, Args>::Emit(const Conversion& conversion, const char* prefix, size_t prefix_length,
                              const Text& text) {
  s64 pad = 0;
  // Without a width no padding is needed, so a zero-terminated guest string is read once instead
  // of being measured first.
  if (conversion.width > 0) {
    u64 length = text.length;
    if (text.kind == Text::kUnit) {
      length = 1;
    } else if (text.kind != Text::kBytes && text.zero_terminated && !MeasureGuestText(text, length)) {
      return false;
    }
    // Signed, because a text longer than the width gives a negative padding, which the tests below
    // treat as none.
    pad = static_cast<s64>(conversion.width) - static_cast<s64>(prefix_length + length);
  }
  if (!conversion.left && !conversion.zero && pad > 0) out_.Fill(' ', static_cast<u64>(pad));
  out_.AppendBytes(prefix, prefix_length);
  if (conversion.zero && !conversion.left && pad > 0) out_.Fill('0', static_cast<u64>(pad));
  if (!AppendText(text)) return false;
  if (conversion.left && pad > 0) out_.Fill(' ', static_cast<u64>(pad));
  return true;
}

// --- The double formatter ---------------------------------------------------------------------

// A stream buffer that appends to a string, so one stream per thread serves every conversion.
class AppendBuffer final : public std::streambuf {
 public:
  std::string* target = nullptr;

 protected:
  // The buffer never sets up a put area, so single characters arrive here and runs of them in
  // xsputn.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) target->push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    target->append(text, static_cast<size_t>(n));
    return n;
  }
};

// One classic-locale stream per thread: a host that changes the global locale changes nothing here.
struct DoubleStream {
  // Declared before the stream, which is constructed with its address.
  AppendBuffer buffer;
  std::ostream stream{&buffer};
  DoubleStream() { stream.imbue(std::locale::classic()); }
};

}  // namespace

// Appends the text to `text` without clearing it. It adds no sign handling of its own; Floating
// passes the magnitude.
void FormatGuestDouble(double value, int precision, char conversion, DoubleFlags flags, std::string& text) {
  thread_local DoubleStream t_double;
  std::ios_base::fmtflags format{};
  switch (conversion) {
    case 'f': format = std::ios_base::fixed; break;
    case 'e': case 'E': format = std::ios_base::scientific; break;
    // Fixed and scientific together select the stream's hexadecimal floating form.
    case 'a': case 'A': format = std::ios_base::fixed | std::ios_base::scientific; break;
    default: break;  // g, G: general
  }
  if (conversion == 'A' || conversion == 'E' || conversion == 'G') format |= std::ios_base::uppercase;
  if (flags.alternate) format |= std::ios_base::showpoint;
  int stream_precision = 6;
  // General notation needs at least one significant digit, so %.0g is formatted with 1.
  if (precision == 0 && conversion == 'g') {
    stream_precision = 1;
  } else if (precision >= 0) {
    stream_precision = std::min(precision, 512);
  }
  t_double.buffer.target = &text;
  // Flags and precision are both replaced on every call, so nothing carries over from the thread's
  // previous conversion.
  t_double.stream.flags(format);
  t_double.stream.precision(stream_precision);
  t_double.stream << value;
  // The stream outlives the call and must not keep a pointer to the caller's string.
  t_double.buffer.target = nullptr;
}

// The four overloads pair narrow or wide output with register or va_list arguments; the first
// parameter is not used.
int FormatGuestString(u8*, GuestFormatState& state, GuestRegisterArgs& args, bool wide) {
  return Engine<char, GuestRegisterArgs>(state, args, wide).Run();
}
int FormatGuestString(u8*, GuestFormatState& state, GuestVaListArgs& args, bool wide) {
  return Engine<char, GuestVaListArgs>(state, args, wide).Run();
}
int FormatGuestString(u8*, GuestWideFormatState& state, GuestRegisterArgs& args, bool wide) {
  return Engine<char16_t, GuestRegisterArgs>(state, args, wide).Run();
}
int FormatGuestString(u8*, GuestWideFormatState& state, GuestVaListArgs& args, bool wide) {
  return Engine<char16_t, GuestVaListArgs>(state, args, wide).Run();
}

}  // namespace kiv::kernel::xboxkrnl
