// The title shims of the run-time's narrow string functions, on guest memory as it stands. Address 0
// where the function has no rule of its own is refused with nothing touched: 0x7FFFFFFF for the
// comparisons, 0 otherwise.
#include <strings.h>

#include <cstring>

#include "kernel/exports/c_locale.h"
#include "kernel/exports/shim_frame.h"
#include "kernel/objects/thread_state.h"

using kiv::kernel::shims::RunShim;
using kiv::kernel::shims::ShimCall;

namespace {

constexpr kiv::s32 kRefusedCompare = 0x7FFFFFFF;
constexpr kiv::u32 kInvalidArgument = 22;
constexpr kiv::u32 kDestinationTooSmall = 34;

// The continuation of a host thread that has no guest thread state.
thread_local char* t_host_strtok_context = nullptr;

char*& StrtokContext() noexcept {
  if (auto* state = kiv::kernel::ThreadState::Get()) return state->GetStrtokContext();
  return t_host_strtok_context;
}

unsigned char FoldAsciiUpper(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

KIV_SHIM_ENTRY(strncmp) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* a = call.Pointer(0);
    const char* b = call.Pointer(1);
    if (a == nullptr || b == nullptr) return call.ReturnCompare(kRefusedCompare);
    call.ReturnCompare(std::strncmp(a, b, call.Word(2)));
  });
}

KIV_SHIM_ENTRY(strncpy) {
  RunShim(ctx, membase, [](ShimCall& call) {
    char* dst = call.Pointer(0);
    const char* src = call.Pointer(1);
    if (dst == nullptr || src == nullptr) return call.ReturnCount(0);
    // strncpy's copy and zero fill, defined also when the title's ranges overlap.
    const kiv::u32 n = call.Word(2);
    const size_t length = strnlen(src, n);
    std::memmove(dst, src, length);
    std::memset(dst + length, 0, n - length);
    call.ReturnPointer(dst);
  });
}

KIV_SHIM_ENTRY(strchr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* str = call.Pointer(0);
    if (str == nullptr) return call.ReturnCount(0);
    call.ReturnPointer(std::strchr(str, static_cast<char>(call.Word(1))));
  });
}

KIV_SHIM_ENTRY(strrchr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* str = call.Pointer(0);
    if (str == nullptr) return call.ReturnCount(0);
    call.ReturnPointer(std::strrchr(str, static_cast<char>(call.Word(1))));
  });
}

KIV_SHIM_ENTRY(strstr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* str = call.Pointer(0);
    const char* sub = call.Pointer(1);
    if (str == nullptr || sub == nullptr) return call.ReturnCount(0);
    call.ReturnPointer(std::strstr(str, sub));
  });
}

// str 0 continues the thread's last string; with no string to continue, or no delimiters, the C
// library would follow a null pointer: 0, nothing called.
KIV_SHIM_ENTRY(strtok) {
  RunShim(ctx, membase, [](ShimCall& call) {
    char* str = call.Pointer(0);
    const char* delims = call.Pointer(1);
    char*& context = StrtokContext();
    if (delims == nullptr || (str == nullptr && context == nullptr)) return call.ReturnCount(0);
    call.ReturnPointer(strtok_r(str, delims, &context));
  });
}

KIV_SHIM_ENTRY(_stricmp) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const auto* a = call.Pointer<const unsigned char>(0);
    const auto* b = call.Pointer<const unsigned char>(1);
    if (a == nullptr || b == nullptr) return call.ReturnCompare(kRefusedCompare);
    unsigned char fa, fb;
    do {
      fa = FoldAsciiUpper(*a++);
      fb = FoldAsciiUpper(*b++);
    } while (fa == fb && fa != 0);
    call.ReturnCompare(static_cast<kiv::s32>(fa) - static_cast<kiv::s32>(fb));
  });
}

// The "C" locale's folding whatever locale the host program set.
KIV_SHIM_ENTRY(lstrcmpiA) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* a = call.Pointer(0);
    const char* b = call.Pointer(1);
    if (a == nullptr || b == nullptr) return call.ReturnCompare(kRefusedCompare);
    call.ReturnCompare(strcasecmp_l(a, b, kiv::kernel::shims::CLocale()));
  });
}

KIV_SHIM_ENTRY(strcpy_s) {
  RunShim(ctx, membase, [](ShimCall& call) {
    char* dst = call.Pointer(0);
    const kiv::u32 dst_size = call.Word(1);
    const char* src = call.Pointer(2);
    if (dst == nullptr || dst_size == 0) return call.ReturnCount(kInvalidArgument);
    if (src == nullptr) {
      dst[0] = 0;
      return call.ReturnCount(kInvalidArgument);
    }
    // The terminator within dst_size bytes, or dst_size bytes copied without it.
    const kiv::u64 copied = strnlen(src, dst_size) + kiv::u64{1};
    const kiv::u64 k = copied < dst_size ? copied : dst_size;
    std::memmove(dst, src, k);
    if (dst[k - 1] == 0) return call.ReturnCount(0);
    dst[0] = 0;
    call.ReturnCount(kDestinationTooSmall);
  });
}
