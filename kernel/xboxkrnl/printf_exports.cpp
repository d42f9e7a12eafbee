// The guest printf family: DbgPrint, XamDbgPrint and the sprintf exports of the kernel's C run-time.
// Each is its own body (no frame, no stop check) and writes its result to r3 sign-extended. The
// format is copied out of guest memory first (another guest thread may rewrite it meanwhile), the
// engine runs over the copy, and the result reaches the guest buffer through the checked range.
#include <climits>
#include <string>

#include "base/log.h"
#include "base/memory/byte_swap_copy.h"
#include "kernel/log_categories.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_printf.h"
#include "kernel/xboxkrnl/printf_guest_io.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// Formats are copied whole; one past this many characters fails the run.
constexpr u64 kFormatLimit = kGuestFormatOutputLimit;
// A thread's format copy is kept between calls unless it grew past this.
constexpr size_t kKeptFormatCapacity = 64 * 1024;

// The host copy of a guest format (bytes, or 16-bit characters in host order), reused per thread:
// a printf export never calls another one on the same thread while its copy is in use.
template <typename Char>
class FormatCopy {
 public:
  // False when the format is unreadable before its terminator or longer than the limit.
  bool Read(const GuestAddressSpace* space, u32 address) {
    text_.clear();
    using Unit = std::conditional_t<sizeof(Char) == 1, u8, u16>;
    const GuestTextRead read = ReadGuestText<Unit>(space, address, kFormatLimit + 1, true, [&](const Unit* p, size_t n) {
      text_.append(reinterpret_cast<const Char*>(p), n);
    });
    return read.ok && read.ended;
  }
  const Char* data() const noexcept { return text_.c_str(); }
  ~FormatCopy() {
    if (text_.capacity() > kKeptFormatCapacity) std::basic_string<Char>().swap(text_);
  }

 private:
  static thread_local std::basic_string<Char> text_;
};
template <typename Char>
thread_local std::basic_string<Char> FormatCopy<Char>::text_;

// Lends a run the thread's output string, so that a call allocates nothing once the thread has
// formatted a text of that size; the state gives it back when the export is done.
template <typename Char>
class ReusedOutput {
 public:
  explicit ReusedOutput(BasicGuestFormatState<Char>& state) noexcept : state_(state) {
    kept_.clear();
    state_.output.swap(kept_);
  }
  ~ReusedOutput() {
    state_.output.swap(kept_);
    if (kept_.capacity() > kKeptFormatCapacity) std::basic_string<Char>().swap(kept_);
  }
  ReusedOutput(const ReusedOutput&) = delete;
  ReusedOutput& operator=(const ReusedOutput&) = delete;

 private:
  BasicGuestFormatState<Char>& state_;
  static thread_local std::basic_string<Char> kept_;
};
template <typename Char>
thread_local std::basic_string<Char> ReusedOutput<Char>::kept_;

// Runs the engine over the guest format at `format`; -1 when the format cannot be copied.
template <typename Char, typename Args>
int RunOverGuestFormat(u8* membase, BasicGuestFormatState<Char>& state, u32 format, Args& args) {
  FormatCopy<Char> copy;
  if (!copy.Read(CallerAddressSpace(), format)) return -1;
  state.cursor = copy.data();
  const int n = FormatGuestString(membase, state, args, sizeof(Char) == 2);
  state.cursor = nullptr;
  return n;
}

// Stores `count` characters of text at the guest buffer, then a zero character when asked; false
// (nothing stored) when that range of the buffer is not writable.
template <typename Char>
bool StoreResult(u32 buffer, const Char* text, u64 count, bool terminate) {
  const GuestAddressSpace* space = CallerAddressSpace();
  const u64 bytes = (count + (terminate ? 1 : 0)) * sizeof(Char);
  if (space == nullptr || bytes > 0xFFFFFFFFu) return false;
  if (bytes == 0) return true;
  auto range = CheckGuestRange(*space, buffer, static_cast<u32>(bytes), GuestAccess::kWrite);
  if (!range) return false;
  u8* target = range->data();
  if constexpr (sizeof(Char) == 1) {
    if (count && GuestCopy(target, text, static_cast<size_t>(count)) != 0) return false;
    if (terminate) target[count] = 0;
  } else {
    const bool aligned = reinterpret_cast<uintptr_t>(target) % 32 == 0 && reinterpret_cast<uintptr_t>(text) % 32 == 0;
    if (aligned) {
      memory::copy_and_swap_16_aligned(target, text, static_cast<size_t>(count));
    } else {
      memory::copy_and_swap_16_unaligned(target, text, static_cast<size_t>(count));
    }
    if (terminate) StoreBE<u16>(target + 2 * count, 0);
  }
  return true;
}

// The lone zero character of a failed or empty run, stored when the buffer's first character is
// writable.
template <typename Char>
void StoreTerminator(u32 buffer) {
  StoreResult<Char>(buffer, nullptr, 0, true);
}

void SetResult(ppc::PPCContext& ctx, s64 value) noexcept { ctx.r3 = static_cast<u64>(value); }

// sprintf, swprintf, vsprintf, vswprintf: the whole text and a zero character; n, or -1.
template <typename Char, typename Args>
s64 PlainForm(u8* membase, u32 buffer, u32 format, Args& args) {
  if (buffer == 0 || format == 0) return -1;
  BasicGuestFormatState<Char> state(nullptr);
  ReusedOutput<Char> reused(state);
  const int n = RunOverGuestFormat(membase, state, format, args);
  if (n <= 0) {
    StoreTerminator<Char>(buffer);
    return n;
  }
  if (!StoreResult<Char>(buffer, state.output.data(), static_cast<u64>(n), true)) {
    StoreTerminator<Char>(buffer);
    return -1;
  }
  return n;
}

// What a counted form answers when the text is longer than its buffer.
enum class Truncated : u8 { kFails, kFullLength };

// _snprintf, _snwprintf, _vsnprintf, _vsnwprintf: at most count characters, a zero character only
// when there is room. The run keeps count + 1 characters and counts the rest.
template <typename Char, typename Args>
s64 CountedForm(u8* membase, u32 buffer, u32 count, u32 format, Args& args, Truncated truncated) {
  if (buffer == 0 || format == 0 || static_cast<s32>(count) <= 0) return -1;
  BasicGuestFormatState<Char> state(nullptr);
  state.keep = u64{count} + 1;
  state.count_past_keep = true;
  ReusedOutput<Char> reused(state);
  const int n = RunOverGuestFormat(membase, state, format, args);
  if (n < 0) {
    StoreTerminator<Char>(buffer);
    return -1;
  }
  const u64 length = static_cast<u64>(n);
  bool stored;
  s64 result = n;
  if (length > count) {
    stored = StoreResult<Char>(buffer, state.output.data(), count, false);
    if (truncated == Truncated::kFails) result = -1;
  } else {
    stored = StoreResult<Char>(buffer, state.output.data(), length, length < count);
  }
  if (!stored) {
    StoreTerminator<Char>(buffer);
    return -1;
  }
  return result;
}

// DbgPrint and XamDbgPrint: the text without its trailing white space on "title" at level 1.
enum class DebugSource : u8 { kKernel, kXam };

void DebugPrint(ppc::PPCContext& ctx, u8* membase, DebugSource source) {
  const u32 format = static_cast<u32>(ctx.r3);
  if (format != 0) {
    GuestFormatState state(nullptr);
    ReusedOutput<char> reused(state);
    GuestRegisterArgs args{&ctx, membase, 1};
    const int n = RunOverGuestFormat(membase, state, format, args);
    if (n > 0) {
      std::string_view text(state.output.data(), static_cast<size_t>(n));
      while (!text.empty()) {
        const u8 last = static_cast<u8>(text.back());
        if (last != ' ' && (last < '\t' || last > '\r')) break;
        text.remove_suffix(1);
      }
      if (source == DebugSource::kKernel) {
        log::Write(g_title_log, log::kProgress, "DbgPrint: {}", text);
      } else {
        log::Write(g_title_log, log::kProgress, "XamDbgPrint: {}", text);
      }
    }
  }
  ctx.r3 = 0;
}

}  // namespace

KIV_EXPORT_BODY(DbgPrint) { DebugPrint(ctx, membase, DebugSource::kKernel); }

KIV_EXPORT_BODY(XamDbgPrint) { DebugPrint(ctx, membase, DebugSource::kXam); }

KIV_EXPORT_BODY(sprintf) {
  GuestRegisterArgs args{&ctx, membase, 2};
  SetResult(ctx, PlainForm<char>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4), args));
}

KIV_EXPORT_BODY(swprintf) {
  GuestRegisterArgs args{&ctx, membase, 2};
  SetResult(ctx, PlainForm<char16_t>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4), args));
}

KIV_EXPORT_BODY(vsprintf) {
  GuestVaListArgs args{membase, static_cast<u32>(ctx.r5)};
  SetResult(ctx, PlainForm<char>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4), args));
}

KIV_EXPORT_BODY(vswprintf) {
  GuestVaListArgs args{membase, static_cast<u32>(ctx.r5)};
  SetResult(ctx, PlainForm<char16_t>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4), args));
}

KIV_EXPORT_BODY(_snprintf) {
  GuestRegisterArgs args{&ctx, membase, 3};
  SetResult(ctx, CountedForm<char>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4),
                                   static_cast<u32>(ctx.r5), args, Truncated::kFails));
}

KIV_EXPORT_BODY(_snwprintf) {
  GuestRegisterArgs args{&ctx, membase, 3};
  SetResult(ctx, CountedForm<char16_t>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4),
                                       static_cast<u32>(ctx.r5), args, Truncated::kFails));
}

KIV_EXPORT_BODY(_vsnprintf) {
  GuestVaListArgs args{membase, static_cast<u32>(ctx.r6)};
  SetResult(ctx, CountedForm<char>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4),
                                   static_cast<u32>(ctx.r5), args, Truncated::kFullLength));
}

KIV_EXPORT_BODY(_vsnwprintf) {
  GuestVaListArgs args{membase, static_cast<u32>(ctx.r6)};
  SetResult(ctx, CountedForm<char16_t>(membase, static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4),
                                       static_cast<u32>(ctx.r5), args, Truncated::kFullLength));
}

KIV_EXPORT_BODY(_vscwprintf) {
  const u32 format = static_cast<u32>(ctx.r3);
  if (format == 0) {
    SetResult(ctx, -1);
    return;
  }
  GuestWideFormatState state(nullptr);
  state.keep = 0;  // counts only: no output is built
  state.count_past_keep = true;
  GuestVaListArgs args{membase, static_cast<u32>(ctx.r4)};
  SetResult(ctx, RunOverGuestFormat(membase, state, format, args));
}

}  // namespace kiv::kernel::xboxkrnl
