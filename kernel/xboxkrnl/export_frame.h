#pragma once
// The frame every implemented xboxkrnl export shares. An implementation is an ordinary typed
// function (`u32 NtClose(u32 handle)`); Wrap<&Impl> reads its arguments from the guest register file
// and stack according to its parameter types, calls it between the two stop checks and writes its
// result to r3:
//   u32, s32          low 32 bits of the argument
//   u16               low 16 bits (ExGetXConfigSetting)
//   u64, s64          the whole 64-bit register (the due time of KeSetTimer)
//   GuestPtr<T>       {membase + address or null for 0, address}; T is a GuestLayout type or void
//   T*                membase + address as it stands (the guest word pointers); T is a GuestLayout
//                     type, so an out-parameter is `be<u32>*` and a host-order `u32*` does not compile
//   Timeout           the be64 time-out copied into a host value, null for address 0
//   Unused            nothing is read; the argument position advances
//   DeferredWord      nothing is read until the implementation asks (a stack argument that a refusal
//                     must not touch)
// Arguments 1 to 8 come from r3 to r10, argument n >= 9 from the big-endian word at
// r1 + 0x54 + 8 * (n - 9). A void result leaves r3 as the guest passed it, a 32-bit result is written
// zero-extended to all 8 bytes, a 64-bit result whole (KeQueryInterruptTime). KIV_WRAPPED_EXPORT
// (below) takes the stop checks from the export's row in its table file.
#include <atomic>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/endian.h"
#include "base/thread_stop.h"
#include "base/types.h"
#include "kernel/modules/export_rows.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/xboxkrnl/guest_ptr.h"
#include "ppc/context.h"

namespace kiv::kernel::xboxkrnl {

// A 32-bit argument read only when the implementation calls Read(): an export that refuses before
// it needs the argument reads no guest stack.
class DeferredWord {
 public:
  DeferredWord(const ppc::PPCContext& ctx, const u8* membase, size_t index) noexcept
      : ctx_(&ctx), membase_(membase), index_(index) {}
  u32 Read() const noexcept;

 private:
  const ppc::PPCContext* ctx_;
  const u8* membase_;
  size_t index_;
};

namespace frame {

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowThreadStop() { throw ThreadStop{0}; }

// Other threads write the stop byte; the owner reads bit 0 at its safe points.
[[gnu::always_inline]] inline void CheckStop(const ppc::PPCContext& ctx) {
  u8* flag = ctx.stop_flag;
  if (flag != nullptr && (std::atomic_ref<u8>(*flag).load(std::memory_order_relaxed) & 1u)) [[unlikely]] {
    ThrowThreadStop();
  }
}

template <typename T>
struct IsGuestPtr : std::false_type {};
template <typename T>
struct IsGuestPtr<GuestPtr<T>> : std::true_type {};

// The register slot of argument `index` (0-based) for indices below 8.
[[gnu::always_inline]] inline u64 RegisterArgument(const ppc::PPCContext& ctx, size_t index) noexcept {
  return index == 0 ? ctx.r3 : (&ctx.r4)[index - 1];
}

// The 32-bit value of argument `index` (0-based): a register's low word, or for the ninth argument and
// up the low word of its 8-byte slot in the caller's parameter area.
[[gnu::always_inline]] inline u32 WordArgument(const ppc::PPCContext& ctx, const u8* membase, size_t index) noexcept {
  if (index < 8) return static_cast<u32>(RegisterArgument(ctx, index));
  u32 sp = static_cast<u32>(ctx.r1);
  return LoadBE<u32>(membase + static_cast<u32>(sp + 0x54 + 8 * (index - 8)));
}

// Storage the frame keeps for one argument while the body runs (a time-out's host copy).
template <typename P>
struct ArgumentStorage {};
template <>
struct ArgumentStorage<Timeout> {
  s64 value = 0;
};

template <typename P>
using Param = std::remove_cvref_t<P>;

template <typename P, size_t Index>
[[gnu::always_inline]] inline Param<P> ReadArgument(const ppc::PPCContext& ctx, u8* membase,
                                                    ArgumentStorage<Param<P>>& storage) noexcept {
  using T = Param<P>;
  if constexpr (std::is_same_v<T, Unused>) {
    return {};
  } else if constexpr (std::is_same_v<T, u64> || std::is_same_v<T, s64>) {
    static_assert(Index < 8, "a 64-bit argument comes whole from one register");
    return static_cast<T>(RegisterArgument(ctx, Index));
  } else if constexpr (std::is_same_v<T, u32> || std::is_same_v<T, s32> || std::is_same_v<T, u16> ||
                       std::is_same_v<T, s16> || std::is_same_v<T, u8>) {
    return static_cast<T>(WordArgument(ctx, membase, Index));
  } else if constexpr (IsGuestPtr<T>::value) {
    using Pointee = typename T::element_type;
    static_assert(std::is_void_v<Pointee> || GuestLayout<Pointee>,
                  "a GuestPtr argument points at a guest-layout type (be<T>, a byte, a guest structure) or void");
    return T::FromGuest(membase, WordArgument(ctx, membase, Index));
  } else if constexpr (std::is_pointer_v<T>) {
    static_assert(GuestLayout<std::remove_pointer_t<T>>,
                  "a pointer argument points at a guest-layout type: an out-parameter is be<u32>*, not u32*");
    return reinterpret_cast<T>(membase + WordArgument(ctx, membase, Index));
  } else if constexpr (std::is_same_v<T, DeferredWord>) {
    return DeferredWord(ctx, membase, Index);
  } else if constexpr (std::is_same_v<T, Timeout>) {
    u32 address = WordArgument(ctx, membase, Index);
    if (address == 0) return Timeout{};
    storage.value = LoadBE<s64>(membase + address);
    return Timeout{&storage.value};
  } else {
    static_assert(sizeof(T) == 0, "no marshalling for this parameter type");
  }
}

template <typename R>
[[gnu::always_inline]] inline void WriteResult(ppc::PPCContext& ctx, R result) noexcept {
  if constexpr (std::is_same_v<R, u64> || std::is_same_v<R, s64>) {
    ctx.r3 = static_cast<u64>(result);
  } else {
    static_assert(std::is_same_v<R, u32> || std::is_same_v<R, s32>, "results are 32-bit, 64-bit or void");
    ctx.r3 = static_cast<u64>(static_cast<u32>(result));
  }
}

template <auto Impl, typename Fn = decltype(Impl)>
struct Marshal;

template <auto Impl, typename R, typename... Ps>
struct Marshal<Impl, R (*)(Ps...)> {
  template <size_t... Is>
  [[gnu::always_inline]] static void Run(ppc::PPCContext& ctx, u8* membase, std::index_sequence<Is...>) {
    std::tuple<ArgumentStorage<Param<Ps>>...> storage;
    if constexpr (std::is_void_v<R>) {
      Impl(ReadArgument<Ps, Is>(ctx, membase, std::get<Is>(storage))...);
    } else {
      WriteResult(ctx, Impl(ReadArgument<Ps, Is>(ctx, membase, std::get<Is>(storage))...));
    }
  }
  [[gnu::always_inline]] static void Run(ppc::PPCContext& ctx, u8* membase) {
    Run(ctx, membase, std::index_sequence_for<Ps...>{});
  }
};

template <auto Impl, typename R, typename... Ps>
struct Marshal<Impl, R (*)(Ps...) noexcept> : Marshal<Impl, R (*)(Ps...)> {};

}  // namespace frame

inline u32 DeferredWord::Read() const noexcept { return frame::WordArgument(*ctx_, membase_, index_); }

// The wrapper of one implemented export: stop check, marshalling, body, result, stop check.
template <auto Impl, StopChecks Checks = StopChecks::kBeforeAndAfter>
[[gnu::always_inline]] inline void Wrap(ppc::PPCContext& ctx, u8* membase) {
  constexpr bool kBefore = Checks == StopChecks::kBeforeAndAfter || Checks == StopChecks::kBeforeOnly;
  constexpr bool kAfter = Checks == StopChecks::kBeforeAndAfter || Checks == StopChecks::kAfterOnly;
  if constexpr (kBefore) frame::CheckStop(ctx);
  frame::Marshal<Impl>::Run(ctx, membase);
  if constexpr (kAfter) frame::CheckStop(ctx);
}

}  // namespace kiv::kernel::xboxkrnl

// The definitions of an implemented export's `__imp__<name>`. Each checks at compile time that the
// export's row says Implemented (and so that no logging stub defines the same symbol); the wrapper
// takes the stop-check form from the row.
#define KIV_CHECK_IMPLEMENTED_ROW(name)                                                              \
  static_assert(::kiv::kernel::export_rows::name.body == ::kiv::kernel::ExportBody::kImplemented,    \
                "__imp__" #name " is defined here, but its row in the export table file does not say Implemented")

// An export whose body is a typed implementation: `KIV_WRAPPED_EXPORT(NtClose, xboxkrnl::NtClose)`.
#define KIV_WRAPPED_EXPORT(name, impl)                                                          \
  KIV_CHECK_IMPLEMENTED_ROW(name);                                                              \
  KIV_DECLARE_IMP(name);                                                                        \
  void KIV_IMP(name)(::kiv::ppc::PPCContext & ctx, ::kiv::u8 * membase) {                       \
    ::kiv::kernel::xboxkrnl::Wrap<&impl, ::kiv::kernel::export_rows::name.stops>(ctx, membase); \
  }

// An export answered by a body several exports share (ReturnZeroExport, NoOpExport), which checks
// before and after.
#define KIV_SHARED_BODY_EXPORT(name, body)                                                                 \
  KIV_CHECK_IMPLEMENTED_ROW(name);                                                                         \
  static_assert(::kiv::kernel::export_rows::name.stops == ::kiv::kernel::StopChecks::kBeforeAndAfter,      \
                "__imp__" #name ": a shared body checks before and after, its row says otherwise");        \
  KIV_DECLARE_IMP(name);                                                                                   \
  void KIV_IMP(name)(::kiv::ppc::PPCContext & ctx, ::kiv::u8 * membase) { body(ctx, membase); }

// An export that is its own body, without the frame (the guest printf family), followed by the body:
//   KIV_EXPORT_BODY(DbgPrint) { ... }
#define KIV_EXPORT_BODY(name)    \
  KIV_CHECK_IMPLEMENTED_ROW(name); \
  KIV_DECLARE_IMP(name);         \
  void KIV_IMP(name)(::kiv::ppc::PPCContext & ctx, ::kiv::u8 * membase)
