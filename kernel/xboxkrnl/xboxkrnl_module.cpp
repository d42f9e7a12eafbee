/*
 * Gives guest code the data side of xboxkrnl.exe. CreateXboxkrnlModule makes the module object,
 * then AllocateVariables gives the module guest memory for the variables and stores their start
 * values in big-endian order. Variables that live in the title's kernel block get no memory of
 * their own, only an address inside that block. Once creation is done, the one value this code
 * still changes is the uptime word, which a timer handed to the module rewrites.
 */
#include "kernel/xboxkrnl/xboxkrnl_module.h"

#include <chrono>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/endian.h"
#include "base/platform/timer_queue.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/module_object.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/kernel_variable.h"
#include "kernel/xboxkrnl/loaded_command_line.h"
#include "kernel/xboxkrnl/video_variables.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u16 kKeDebugMonitorData = 89;
constexpr u16 kKeCertMonitorData = 614;
constexpr u16 kXboxHardwareInfo = 342;
constexpr u16 kExConsoleGameRegion = 12;
constexpr u16 kXboxKrnlVersion = 344;

constexpr u32 kTimeStampBundleSize = 24;

// The object-type records of the kernel block and the USB boot-enumeration event after them.
struct KernelBlockVariable {
  u16 ordinal;
  // Bytes from the start of the kernel block. The object-type records lie 28 bytes apart, from 0
  // to 252; the event stands apart at 596.
  u32 offset;
};
constexpr KernelBlockVariable kKernelBlockVariables[] = {
    {27, 0},     // ExThreadObjectType
    {14, 28},    // ExEventObjectType
    {18, 56},    // ExMutantObjectType
    {23, 84},    // ExSemaphoreObjectType
    {28, 112},   // ExTimerObjectType
    {54, 140},   // IoCompletionObjectType
    {58, 168},   // IoDeviceObjectType
    {62, 196},   // IoFileObjectType
    {262, 224},  // ObDirectoryObjectType
    {274, 252},  // ObSymbolicLinkObjectType
    {731, 596},  // UsbdBootEnumerationDoneEvent
};

// Runs once during setup and then on every timer tick. The cast keeps the low 32 bits, so the
// count wraps to 0 after 2^32 ms, about 49.7 days.
void UpdateTimeStampBundle(be<u32>* uptime) {
  // One aligned 32-bit store: a guest reader sees the old or the new value.
  uptime->atomic_store(static_cast<u32>(Clock::GetGuestUptimeMillis()), std::memory_order_relaxed);
}

// A variable whose allocation gives null is skipped, and the ones after it are still tried.
void AllocateVariables(ModuleObject& module, GuestAddressSpace& space) {
  const auto allocate = [&](u16 ordinal, u32 size) { return AllocateKernelVariable(module, space, ordinal, size, 1); };
  allocate(kKeDebugMonitorData, 4);
  allocate(kKeCertMonitorData, 4);
  if (u8* info = allocate(kXboxHardwareInfo, 16)) {
    // Guest memory is big-endian: the first word becomes the bytes 00 00 00 20, and the byte after
    // it 6.
    StoreBE<u32>(info, 0x20);
    info[4] = 6;
  }
  if (u8* region = allocate(kExConsoleGameRegion, 4)) StoreBE<u32>(region, 0xFFFFFFFF);
  allocate(kXexExecutableModuleHandle, 4);
  allocate(kExLoadedImageName, kLoadedImageNameSize);

  // Read once, so the buffer size and the copied text come from the same arguments even if the
  // setting changes meanwhile.
  const std::string arguments = GetKernelSettings().command_line.GetValue();
  const std::string command_line = BuildLoadedCommandLine("default.xex", arguments);
  if (u8* text = allocate(kExLoadedCommandLine, LoadedCommandLineBufferSize(arguments))) {
    // The buffer holds the arguments and 260 bytes more, so this text and its terminator fit.
    std::memcpy(text, command_line.data(), command_line.size());
  }

  if (u8* version = allocate(kXboxKrnlVersion, 8)) {
    // Four halfwords fill the 8 bytes: 00 02 FF FF FF FF 80 00.
    StoreBE<u16>(version + 0, 2);
    StoreBE<u16>(version + 2, 0xFFFF);
    StoreBE<u16>(version + 4, 0xFFFF);
    StoreBE<u16>(version + 6, 0x8000);
  }

  if (u8* bundle = allocate(kKeTimeStampBundle, kTimeStampBundleSize)) {
    auto* uptime = reinterpret_cast<be<u32>*>(bundle + kTimeStampBundleUptimeOffset);
    // Stored before the timer exists, so the title finds a current uptime even ahead of the first
    // tick.
    UpdateTimeStampBundle(uptime);
    // The callback keeps a raw pointer into guest memory, so that memory must stay mapped for as
    // long as the timer runs.
    module.SetKernelTimer(platform::HighResolutionTimer::CreateRepeating(std::chrono::milliseconds(1),
                                                                         [uptime] { UpdateTimeStampBundle(uptime); }));
  }
}

}  // namespace

u32 CreateXboxkrnlModule(TitleRuntime& runtime) {
  const u32 handle = ModuleObject::CreateKernelModule(runtime, "xe:\\xboxkrnl.exe");
  if (!handle) return 0;
  TitleState& state = runtime.GetState();
  // Held for the rest of the call.
  const ObjectPin pin = state.GetObjectTable()->LookupByHandle(handle);
  ModuleObject* module = pin ? pin->As<ModuleObject>() : nullptr;
  GuestAddressSpace* space = state.GetAddressSpace();
  // The module exists by now, so its handle is returned even though no variables can be set up.
  if (!module || !space) return handle;

  RegisterVideoVariables(*module, runtime);
  AllocateVariables(*module, *space);
  if (const u32 block = state.GetKernelBlockAddress(); block != 0) {
    for (const KernelBlockVariable& variable : kKernelBlockVariables) {
      // With a block at 0x1000, ordinal 14 resolves to 0x1000 + 28 = 0x101C.
      module->SetVariableAddress(variable.ordinal, block + variable.offset);
    }
  }
  return handle;
}

}  // namespace kiv::kernel::xboxkrnl
