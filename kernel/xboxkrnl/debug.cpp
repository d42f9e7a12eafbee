// The kernel's debugger and fatal-error entry points: breaks, the debugger's thread-naming
// exception, bug checks and the return to the firmware.
#include <cstdio>
#include <string>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/debugger.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/guest_text_reader.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kSetThreadNameCode = 0x406D1388;
constexpr u32 kSetThreadNameType = 0x1000;
constexpr u32 kCallingThreadID = 0xFFFFFFFF;
constexpr u32 kMaxThreadNameLength = 256;

// The debugger's naming record: information words 0 to 2 of the exception record.
struct ThreadNameInfo {
  be<u32> type;
  be<u32> name;
  be<u32> thread_id;
};

void NameThread(u32 record) {
  ThreadNameInfo info;
  if (!ReadGuest(record + 0x14, info) || info.type != kSetThreadNameType) return;
  if (info.name == 0) {
    log::Write(g_kernel_log, log::kDetail, "SetThreadName called with null name_ptr");
    return;
  }
  // Bytes outside printable ASCII are replaced, so the name stays plain text in logs and tools.
  std::string name;
  GuestTextReader reader(info.name, kMaxThreadNameLength);
  for (u32 unit = reader.Next(); unit != 0; unit = reader.Next()) {
    name.push_back(unit < 0x20 || unit >= 0x80 ? '?' : static_cast<char>(unit));
  }
  if (reader.Faulted()) return;

  const u32 thread_id = info.thread_id == kCallingThreadID ? KernelThread::GetCurrentThreadID() : u32{info.thread_id};
  ThreadRegistry* threads = CallingRuntime().GetState().GetThreadRegistry();
  if (threads == nullptr) return;
  ThreadReference thread = threads->FindThreadByID(thread_id);
  if (!thread.get()) return;
  log::Write(g_kernel_log, log::kDetail, "SetThreadName({}, {})", thread_id, name);
  thread->SetName(name);
}

void DbgBreakPointImpl() noexcept { platform::Break(); }

void RtlRaiseExceptionImpl(u32 record) {
  be<u32> code;
  // A record that cannot be read is outside the contract: it is taken as a plain break.
  if (record == 0 || !ReadGuest(record, code) || code != kSetThreadNameCode) {
    platform::Break();
    return;
  }
  NameThread(record);
}

void KeBugCheckEx(u32 code, u32 parameter1, u32 parameter2, u32 parameter3, u32 parameter4) {
  log::Write(g_kernel_log, log::kError, "*** STOP: 0x{:08X} (0x{:08X}, 0x{:08X}, 0x{:08X}, 0x{:08X})", code,
             parameter1, parameter2, parameter3, parameter4);
  std::fflush(stdout);
  if (platform::IsDebuggerAttached()) platform::Break();
  CallingRuntime().GetState().ExitTitle(TitleExitReason::kBugCheck);
}

void KeBugCheck(u32 code) { KeBugCheckEx(code, 0, 0, 0, 0); }

u32 RtlNtStatusToDosErrorImpl(u32 status) noexcept {
  const u32 error = RtlNtStatusToDosError(status);
  log::Write(g_kernel_log, log::kTrace, "RtlNtStatusToDosError status={:#x} -> {}", status, error);
  return error;
}

void HalReturnToFirmware() {
  log::Write(g_kernel_log, log::kNotice, "Title requested a return to firmware");
  CallingRuntime().GetState().ExitTitle(TitleExitReason::kReturnToFirmware);
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(DbgBreakPoint, kiv::kernel::xboxkrnl::DbgBreakPointImpl)
KIV_WRAPPED_EXPORT(RtlRaiseException, kiv::kernel::xboxkrnl::RtlRaiseExceptionImpl)
KIV_WRAPPED_EXPORT(KeBugCheck, kiv::kernel::xboxkrnl::KeBugCheck)
KIV_WRAPPED_EXPORT(KeBugCheckEx, kiv::kernel::xboxkrnl::KeBugCheckEx)
KIV_WRAPPED_EXPORT(RtlNtStatusToDosError, kiv::kernel::xboxkrnl::RtlNtStatusToDosErrorImpl)
KIV_WRAPPED_EXPORT(HalReturnToFirmware, kiv::kernel::xboxkrnl::HalReturnToFirmware)
