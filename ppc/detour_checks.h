#pragma once
// Consistency checks around detoured functions (host functions that replace translated ones): a
// detour must leave the registers its translated callers keep in the context as the calling
// convention says, and must not read arguments the function never had.
#include <atomic>
#include <string>
#include <string_view>

#include "ppc/context.h"
#include "ppc/image.h"

namespace kiv::ppc::detail {

// Compares the context before and after a detour ran. Returns a description of the preserved
// registers it changed (r1, r2, r13 to r31, f14 to f31; the non-volatile general registers are
// skipped when the translator keeps them outside the context), empty when none. The first report
// of each detour is logged, as `once` records.
std::string CheckDetourLocalWrites(std::string_view name, const PPCCodegenFlags& flags, const PPCContext& before,
                                   const PPCContext& after, std::atomic_flag* once);

// Checks a detour's use of arguments against the translated function's usage record: `arguments`
// is the number of argument registers the detour reads, `stack_bytes` the bytes of the stack
// argument area. False (and a log line) when it reads more than the function was given.
bool CheckDetourArguments(std::string_view name, const PPCCallUsage& usage, u8 arguments, u16 stack_bytes);

}  // namespace kiv::ppc::detail
