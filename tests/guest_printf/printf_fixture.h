#pragma once
// Guest printf calls through the real __imp__ entries: formats, strings and buffers in the call's
// scratch block, variadic arguments in r3 to r10 and the caller's parameter area or in a va_list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/endian.h"
#include "kernel/modules/export_symbols.h"
#include "support/call_export.h"

KIV_DECLARE_IMP(DbgPrint);
KIV_DECLARE_IMP(XamDbgPrint);
KIV_DECLARE_IMP(sprintf);
KIV_DECLARE_IMP(_snprintf);
KIV_DECLARE_IMP(swprintf);
KIV_DECLARE_IMP(_snwprintf);
KIV_DECLARE_IMP(vsprintf);
KIV_DECLARE_IMP(_vsnprintf);
KIV_DECLARE_IMP(vswprintf);
KIV_DECLARE_IMP(_vsnwprintf);
KIV_DECLARE_IMP(_vscwprintf);

namespace kiv::test {

struct PrintResult {
  std::string text;
  s64 r3;
};

class GuestPrintf {
 public:
  static constexpr u32 kDataOffset = 0x100;
  static constexpr u32 kBufferOffset = 0x8000;  // 8 KiB of output buffer below the stack
  static constexpr u32 kBufferSize = 0x3000;

  CallExport call;

  u32 buffer() const { return call.base() + kBufferOffset; }

  // Guest copies of narrow and wide (big-endian) strings, zero-terminated.
  u32 Str(std::string_view text) {
    const u32 address = Take(static_cast<u32>(text.size()) + 1, 1);
    for (size_t i = 0; i < text.size(); ++i) call.Store<u8>(address + static_cast<u32>(i), static_cast<u8>(text[i]));
    call.Store<u8>(address + static_cast<u32>(text.size()), 0);
    return address;
  }
  u32 WStr(std::u16string_view text) {
    const u32 address = Take(2 * static_cast<u32>(text.size()) + 2, 2);
    for (size_t i = 0; i < text.size(); ++i) call.Store<u16>(address + 2 * static_cast<u32>(i), text[i]);
    call.Store<u16>(address + 2 * static_cast<u32>(text.size()), 0);
    return address;
  }
  // A counted-string record {be16 length, be16 maximum, be32 buffer}.
  u32 Counted(u16 length, u32 text) {
    const u32 address = Take(8, 4);
    call.Store<u16>(address, length);
    call.Store<u16>(address + 2, length);
    call.Store<u32>(address + 4, text);
    return address;
  }
  u32 Take(u32 size, u32 alignment) {
    next_ = (next_ + alignment - 1) / alignment * alignment;
    const u32 address = call.base() + next_;
    next_ += size;
    EXPECT_LE(next_, kBufferOffset) << "scratch data overflows into the buffer";
    return address;
  }
  void ResetData() { next_ = kDataOffset; }

  // Variadic argument k (0-based) of an export whose first variadic index is `first`: a register,
  // or the big-endian slot at r1 + 0x10 + 8 * index.
  void SetVariadic(u32 first, const std::vector<u64>& args) {
    ppc::PPCContext& ctx = call.context();
    for (size_t k = 0; k < args.size(); ++k) {
      const u32 index = first + static_cast<u32>(k);
      if (index == 0) ctx.r3 = args[k];
      else if (index < 8) (&ctx.r4)[index - 1] = args[k];
      else call.Store<u64>(call.stack_pointer() + 0x10 + 8 * index, args[k]);
    }
  }
  // A va_list of big-endian 8-byte slots.
  u32 VaList(const std::vector<u64>& args) {
    const u32 address = Take(8 * static_cast<u32>(args.size()) + 8, 8);
    for (size_t k = 0; k < args.size(); ++k) call.Store<u64>(address + 8 * static_cast<u32>(k), args[k]);
    return address;
  }

  std::string ReadNarrow(u32 address, size_t length) const {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(call.Load<u8>(address + static_cast<u32>(i))));
    return text;
  }
  std::u16string ReadWide(u32 address, size_t length) const {
    std::u16string text;
    for (size_t i = 0; i < length; ++i) text.push_back(call.Load<u16>(address + 2 * static_cast<u32>(i)));
    return text;
  }

  // sprintf(buffer, format, args...) through the registers and the stack.
  PrintResult Sprintf(std::string_view format, const std::vector<u64>& args) {
    const u32 fmt = Str(format);
    PrepareBuffer();
    ppc::PPCContext& ctx = call.context();
    ctx.r3 = buffer();
    ctx.r4 = fmt;
    SetVariadic(2, args);
    call.Invoke(&KIV_IMP(sprintf));
    return {ReadTerminated(), static_cast<s64>(ctx.r3)};
  }
  // vsprintf(buffer, format, va_list).
  PrintResult Vsprintf(std::string_view format, const std::vector<u64>& args) {
    const u32 fmt = Str(format);
    const u32 list = VaList(args);
    PrepareBuffer();
    const u64 r3 = call(&KIV_IMP(vsprintf), {buffer(), fmt, list});
    return {ReadTerminated(), static_cast<s64>(r3)};
  }

  // The buffer filled with 0xEE, so that what a call stores and leaves shows.
  void PrepareBuffer() {
    for (u32 i = 0; i < kBufferSize; ++i) call.Store<u8>(buffer() + i, 0xEE);
  }
  std::string ReadTerminated() const {
    std::string text;
    for (u32 i = 0; i < kBufferSize; ++i) {
      const u8 c = call.Load<u8>(buffer() + i);
      if (c == 0) return text;
      text.push_back(static_cast<char>(c));
    }
    ADD_FAILURE() << "no terminator in the buffer";
    return text;
  }

 private:
  u32 next_ = kDataOffset;
};

inline u64 Bits(double value) { return std::bit_cast<u64>(value); }

}  // namespace kiv::test
