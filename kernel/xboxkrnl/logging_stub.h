#pragma once
// The body of every export that nothing implements: it reports itself once on "cpu" through the
// platform's stub entry, with its own once-flag and an empty note, and returns. It reads and writes no
// register and makes no stop check, so the guest reads its own first argument back as the result.
#include <atomic>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/modules/export_symbols.h"

#define KIV_LOGGING_STUB(name)                                                                 \
  KIV_DECLARE_IMP(name);                                                                       \
  void KIV_IMP(name)(::kiv::ppc::PPCContext&, ::kiv::u8*) {                                    \
    static constinit std::atomic_flag once;                                                    \
    ::kiv::log::detail::WriteStub(::kiv::kernel::g_cpu_log, once, "__imp__" #name, {});        \
  }
