// Integer and floating conversions against glibc's printf on generated specifications: flags,
// widths and precisions (given and through '*'), the size prefixes (mapped to glibc's: the guest
// long is 32-bit, I64 and ll are 64-bit), and values with garbage in the unused upper half of
// their register slots. Left out, because the guest engine differs on purpose: '0' together with
// a precision on integers, and '0' on infinities and NaNs (both hand-tested).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "printf_fixture.h"

namespace kiv::test {
namespace {

// One generated conversion in both dialects. Stars are stored in guest_args ahead of the value, so
// the last entry is the value under test. Both guest_format and expected carry angle brackets,
// while host_format is the bare specification handed to snprintf.
struct GeneratedCase {
  std::string guest_format;
  std::string host_format;
  std::vector<u64> guest_args;
  std::string expected;
};

// Only "ll" and "I64" take a 64-bit value and only "h" narrows to 16 bits; the rest fetch 32 bits
// and become a plain glibc conversion.
const char* const kGuestSizes[] = {"", "h", "l", "ll", "I64", "w", "I32", "L", "I"};

// Every draw comes from random_, so a seed fixes the whole sequence; adding, removing or
// reordering a draw changes the cases that follow it.
class CaseMaker {
 public:
  explicit CaseMaker(u32 seed) : random_(seed) {}

  // Builds the guest and host specifications side by side, letting them differ only in the size
  // prefix. A combination the two engines treat differently is dropped by calling Make again,
  // which goes on with fresh draws from the same generator.
  GeneratedCase Make(bool floating) {
    GeneratedCase c;
    std::string spec = "%";
    const char* flag_chars = "-+ #0";
    bool zero = false;
    for (int i = 0; i < 5; ++i) {
      if (Chance(4)) {
        spec.push_back(flag_chars[i]);
        zero |= flag_chars[i] == '0';
      }
    }
    std::string host = spec;
    int width_arg = 0, precision_arg = 0;
    bool star_width = false, star_precision = false, has_precision = false;
    if (Chance(3)) {
      // A drawn 0 is parsed as the '0' flag, not as a width; with no width there is nothing to
      // pad, so zero can stay false.
      const std::string digits = std::to_string(Below(30));
      spec += digits;
      host += digits;
    } else if (Chance(6)) {
      star_width = true;
      // Range -20 to 20. A negative width means left-justify in its absolute value: -6 with the
      // value 1 gives "1" and five spaces.
      width_arg = static_cast<int>(Below(41)) - 20;
      spec += "*";
      host += "*";
    }
    if (Chance(2)) {
      has_precision = true;
      if (Chance(5)) {
        star_precision = true;
        // Range -4 to 20. A negative precision through '*' counts as none given, so a '0' flag
        // remains comparable with it.
        precision_arg = static_cast<int>(Below(25)) - 4;
        spec += ".*";
        host += ".*";
      } else {
        // An empty digit string leaves a lone '.', which means precision 0.
        const std::string digits = Chance(8) ? "" : std::to_string(Below(20));
        spec += "." + digits;
        host += "." + digits;
      }
    }
    if (floating) {
      const char* types = "eEfgG";
      const char type = types[Below(5)];
      const double value = Double();
      if (zero && !std::isfinite(value)) return Make(floating);
      // The host must not get this L: glibc would then fetch a long double where Host passes a
      // double.
      if (Chance(8)) spec += "L";  // no size for the guest
      spec.push_back(type);
      host.push_back(type);
      c.expected = Host(host, star_width, width_arg, star_precision, precision_arg, value);
      c.guest_args = Stars(star_width, width_arg, star_precision, precision_arg);
      c.guest_args.push_back(Bits(value));
    } else {
      const char* types = "diuoxX";
      const char type = types[Below(6)];
      // glibc drops '0' when a precision is given; the guest engine keeps it.
      if (zero && has_precision && !(star_precision && precision_arg < 0)) return Make(floating);
      const char* size = kGuestSizes[Below(std::size(kGuestSizes))];
      const std::string_view s = size;
      spec += size;
      spec.push_back(type);
      const bool wide64 = s == "ll" || s == "I64";
      const bool short16 = s == "h";
      // The guest's "l" maps to nothing because a host long may be 64 bits wide, while Host passes
      // an int here.
      host += wide64 ? "ll" : short16 ? "h" : "";
      host.push_back(type);
      const u64 value = Integer(wide64);
      c.guest_args = Stars(star_width, width_arg, star_precision, precision_arg);
      // A 32-bit fetch takes the low half: the upper half of the slot is garbage.
      c.guest_args.push_back(wide64 ? value : (value & 0xFFFFFFFFu) | (u64{Next32()} << 32));
      if (wide64) {
        c.expected = Host(host, star_width, width_arg, star_precision, precision_arg, static_cast<long long>(value));
      } else {
        c.expected = Host(host, star_width, width_arg, star_precision, precision_arg, static_cast<int>(static_cast<u32>(value)));
      }
    }
    // The brackets expose misplaced padding and check that literal text on both sides of the
    // conversion survives.
    c.guest_format = "<" + spec + ">";
    c.expected = "<" + c.expected + ">";
    c.host_format = host;
    return c;
  }

 private:
  bool Chance(u32 one_in) { return Below(one_in) == 0; }
  // The distribution includes both ends, hence n - 1; n must be at least 1, since 0 would wrap to
  // the full 64-bit range.
  u32 Below(u64 n) { return static_cast<u32>(std::uniform_int_distribution<u64>(0, n - 1)(random_)); }
  u32 Next32() { return static_cast<u32>(random_()); }

  // May return more than 32 bits for a narrow case, as edges are not masked here. Make cuts both
  // the slot and the expected value to the low half, so 0x100000000 is tested as 0.
  u64 Integer(bool wide64) {
    static const u64 kEdges[] = {0, 1, 7, 8, 9, 10, 15, 16, 255, 256, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF,
                                 0x8000000000000000, 0xFFFFFFFFFFFFFFFF};
    if (Chance(3)) return kEdges[Below(std::size(kEdges))];
    const u64 value = (u64{Next32()} << 32) | Next32();
    // A random shift spreads the values over all magnitudes; without it nearly all would have
    // close to the full number of digits.
    const unsigned shift = Below(64);
    return wide64 ? value >> shift : (value >> shift) & 0xFFFFFFFFu;
  }

  double Double() {
    static const double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, -1.5, 2.5, 9.5, 0.1, 1e-300, 5e-324, 1e300,
                                    1.7976931348623157e308, 123456789.0, 0.000123456,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN()};
    if (Chance(4)) return kEdges[Below(std::size(kEdges))];
    if (Chance(2)) {
      // Decimal-looking values, where rounding ties show.
      return static_cast<double>(static_cast<s64>(Next32()) - 0x80000000ll) / std::pow(10.0, Below(8));
    }
    double value;
    // Random bits cover the whole exponent range; infinities and NaNs are redrawn, so they come
    // only from kEdges.
    do {
      value = std::bit_cast<double>((u64{Next32()} << 32) | Next32());
    } while (!std::isfinite(value));
    return value;
  }

  // Width goes before precision, the order in which a format consumes its stars.
  static std::vector<u64> Stars(bool width, int width_arg, bool precision, int precision_arg) {
    std::vector<u64> args;
    // A 32-bit fetch of a negative int: the slot holds its sign-extended 64-bit form.
    if (width) args.push_back(static_cast<u64>(static_cast<s64>(width_arg)));
    if (precision) args.push_back(static_cast<u64>(static_cast<s64>(precision_arg)));
    return args;
  }

  // T must be exactly what the conversion reads (int, long long or double), because snprintf takes
  // the value through its variadic list unchecked.
  template <typename T>
  static std::string Host(const std::string& format, bool width, int w, bool precision, int p, T value) {
    // Ample for the longest case: the largest double under %f needs 309 integer digits, a point,
    // at most 20 decimals and a sign.
    char out[2048];
    int n;
    if (width && precision) n = std::snprintf(out, sizeof(out), format.c_str(), w, p, value);
    else if (width) n = std::snprintf(out, sizeof(out), format.c_str(), w, value);
    else if (precision) n = std::snprintf(out, sizeof(out), format.c_str(), p, value);
    else n = std::snprintf(out, sizeof(out), format.c_str(), value);
    EXPECT_GE(n, 0);
    return std::string(out, static_cast<size_t>(n));
  }

  std::mt19937_64 random_;
};

void RunGenerated(bool floating, u32 seed, int cases) {
  GuestPrintf guest;
  CaseMaker maker(seed);
  int mismatches = 0;
  for (int i = 0; i < cases; ++i) {
    guest.ResetData();
    const GeneratedCase c = maker.Make(floating);
    // Alternate the register (and stack) source with the va_list source; pad the register calls
    // with leading arguments so that later ones reach the stack slots.
    PrintResult result;
    if (i % 2 == 0) {
      result = guest.Vsprintf(c.guest_format, c.guest_args);
    } else {
      // Zero to six leading arguments. Six fill the register slots, so at i = 13 the stars and the
      // value all come from the stack.
      const int leading = i % 7;
      std::string format;
      std::vector<u64> args;
      for (int k = 0; k < leading; ++k) {
        format += "%d,";
        // The upper half is garbage that %d must ignore: 0xABCD000000000003 has to print as 3.
        args.push_back(static_cast<u64>(k) | 0xABCD000000000000);
      }
      std::string expected_prefix;
      for (int k = 0; k < leading; ++k) expected_prefix += std::to_string(k) + ",";
      args.insert(args.end(), c.guest_args.begin(), c.guest_args.end());
      result = guest.Sprintf(format + c.guest_format, args);
      if (result.text.compare(0, expected_prefix.size(), expected_prefix) != 0) {
        ADD_FAILURE() << "leading arguments wrong for " << c.guest_format << ": " << result.text;
      }
      result.text.erase(0, std::min(expected_prefix.size(), result.text.size()));
      // A failed run stays a mismatch: -1 less a prefix of 4 is -5, which no expected length
      // equals.
      result.r3 -= static_cast<s64>(expected_prefix.size());
    }
    if (result.text != c.expected || result.r3 != static_cast<s64>(c.expected.size())) {
      // Only the first 20 mismatches are printed, but counting goes on, so the final check reports
      // the full number.
      if (++mismatches <= 20) {
        ADD_FAILURE() << "guest " << c.guest_format << " (glibc " << c.host_format << ") args[last]=0x" << std::hex
                      << c.guest_args.back() << std::dec << ": got \"" << result.text << "\" (" << result.r3
                      << "), glibc \"" << c.expected << "\"";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Fixed seeds make a failing case repeatable; half of the 6000 cases go through each argument
// source.
TEST(GuestPrintfAgainstGlibc, GeneratedIntegerConversions) { RunGenerated(false, 17, 6000); }

TEST(GuestPrintfAgainstGlibc, GeneratedFloatingConversions) { RunGenerated(true, 1117, 6000); }

}  // namespace
}  // namespace kiv::test
