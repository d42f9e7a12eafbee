#include "base/string/shift_jis.h"

#include <cerrno>

#include <iconv.h>

namespace kiv::string {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One converter per thread: an iconv descriptor may not be shared between threads.
class Converter {
 public:
  Converter() : cd_(iconv_open("UTF-8", "CP932")) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool valid() const noexcept { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const noexcept { return cd_; }

 private:
  iconv_t cd_;
};

// Without the converter (no CP932 tables on the host) ASCII still passes.
std::string AsciiOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += kReplacement;
    }
  }
  return out;
}

}  // namespace

std::string ShiftJISToUTF8(std::string_view text) {
  thread_local Converter converter;
  if (!converter.valid()) return AsciiOnly(text);
  iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);  // initial state

  std::string out(text.size() * 3 / 2 + 16, '\0');  // two bytes give at most three
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  size_t used = 0;
  while (in_left != 0) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    const size_t result = iconv(converter.get(), &in, &in_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (result != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ (no character starts here) or EINVAL (a character cut off at the end): replace the
    // byte and resume at the next one, which may start a valid character.
    if (out.size() - used < kReplacement.size()) out.resize(out.size() * 2 + kReplacement.size());
    out.replace(used, kReplacement.size(), kReplacement);
    used += kReplacement.size();
    ++in;
    --in_left;
  }
  out.resize(used);
  return out;
}

}  // namespace kiv::string
