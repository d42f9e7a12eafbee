/*
 * Reports host replacements of translated functions that disturb registers their callers rely on,
 * or that read arguments the function was never given. Both checks return their finding and log a
 * warning through one shared category; neither alters the contexts. The caller's flag holds back
 * repeated register reports, while each argument mismatch is logged.
 */
#include "ppc/detour_checks.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace kiv::ppc::detail {
namespace {

log::LogCategory g_ppc_log{"ppc", "Checks of the PPC code library around detoured functions"};

void AppendRegister(std::string& text, char kind, unsigned number) {
  if (!text.empty()) text += ' ';
  fmt::format_to(std::back_inserter(text), "{}{}", kind, number);
}

}  // namespace

std::string CheckDetourLocalWrites(std::string_view name, const PPCCodegenFlags& flags, const PPCContext& before,
                                   const PPCContext& after, std::atomic_flag* once) {
  std::string changed;
  PPCContext& b = const_cast<PPCContext&>(before);
  PPCContext& a = const_cast<PPCContext&>(after);
  // Only the low 32 bits count for these three, so a difference confined to the upper half is no
  // change.
  for (unsigned n : {1u, 2u, 13u}) {
    if (static_cast<u32>(b.gpr(n)) != static_cast<u32>(a.gpr(n))) AppendRegister(changed, 'r', n);
  }
  if (!flags.non_volatile) {
    for (unsigned n = 14; n < 32; ++n) {
      if (b.gpr(n) != a.gpr(n)) AppendRegister(changed, 'r', n);
    }
  }
  for (unsigned n = 14; n < 32; ++n) {
    // Bits are compared, so an unchanged NaN matches itself and 0.0 turned into -0.0 is reported.
    if (std::memcmp(&before.f[n], &after.f[n], sizeof(double)) != 0) AppendRegister(changed, 'f', n);
  }
  // With nothing changed the flag is not touched, so the first real change still gets logged.
  if (!changed.empty() && (once == nullptr || !once->test_and_set(std::memory_order_relaxed))) {
    log::Write(g_ppc_log, log::kWarning, "detour {} changed preserved registers: {}", name, changed);
  }
  return changed;
}

bool CheckDetourArguments(std::string_view name, const PPCCallUsage& usage, u8 arguments, u16 stack_bytes) {
  // Usage 0x05 (r3 and r5) has 29 leading zeros, so 3 are given; the unread r4 counts too.
  const u32 registers = usage.usage & 0xFFu;
  // The function was given the arguments up to its highest register read.
  const unsigned given = registers == 0 ? 0 : 32 - static_cast<unsigned>(std::countl_zero(registers));
  const bool stack_given = (usage.usage & kCallUsesStackArguments) != 0;
  if (arguments <= given && (stack_bytes == 0 || stack_given)) return true;
  log::Write(g_ppc_log, log::kWarning,
             "detour {} reads {} argument registers and {} stack bytes; {:08X} was given {} and {}stack arguments",
             name, arguments, stack_bytes, usage.guest_address, given, stack_given ? "" : "no ");
  return false;
}

}  // namespace kiv::ppc::detail
