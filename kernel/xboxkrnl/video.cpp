// The title's view of the video hardware: the display mode, the engine start-up answers, the ring
// buffer and interrupt set-up handed to the graphics module, and the swap packets a title submits.
#include "kernel/xboxkrnl/video.h"

#include <bit>
#include <cstring>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kInvalidPhysicalAddress = 0xFFFFFFFF;
// A type 2 packet is a single word with no effect, so a run of them pads a command buffer without
// upsetting the packets around it.
constexpr u32 kType2Filler = 0x80000000;

const ui::DisplayMode& CallingDisplayMode() noexcept { return CallingRuntime().GetState().GetDisplayMode(); }

// Carries the float's bit pattern, not its value as an integer: 60.0f becomes 0x42700000.
u32 RefreshBits(const ui::DisplayMode& mode) noexcept { return std::bit_cast<u32>(mode.refresh); }

// 640 x 480 counts as widescreen: the comparison is >= and 640 x 3 equals 480 x 4.
bool IsWidescreen(const ui::DisplayMode& mode) noexcept { return mode.width * 3 >= mode.height * 4; }

// Clearing the record first leaves the interlace flag and the reserved words 0, whatever the
// caller's memory held.
void FillVideoMode(const ui::DisplayMode& mode, X_VIDEO_MODE& record) noexcept {
  record = {};
  record.display_width = mode.width;
  record.display_height = mode.height;
  record.is_widescreen = IsWidescreen(mode) ? 1 : 0;
  // Either dimension is enough: 1280 x 720 sets this flag, while 640 x 480 counts as widescreen
  // yet leaves it 0.
  record.is_high_definition = mode.height >= 720 || mode.width >= 1280 ? 1 : 0;
  record.refresh_rate = RefreshBits(mode);
  record.video_standard = 1;
  record.pixel_rate = 0x4A;
  record.widescreen_flag = 1;
}

// Records at address 0 or at memory the title cannot write are left alone.
template <typename T>
void WriteRecord(u32 address, const T& record) noexcept {
  if (address != 0) WriteGuest(address, record);
}

void VdGetCurrentDisplayGamma(u32 type_address, u32 power_address) noexcept {
  WriteRecord(type_address, be<u32>(2));
  WriteRecord(power_address, be<u32>(0x400E38E4));  // 2.2222223f
}

void VdGetCurrentDisplayInformation(u32 address) noexcept {
  const ui::DisplayMode& mode = CallingDisplayMode();
  // Zeroed so that the fields not set below, the unknown byte ranges, reach the title as 0 rather
  // than as leftover host stack contents.
  X_DISPLAY_INFORMATION info{};
  info.front_buffer_width = static_cast<u16>(mode.width);
  info.front_buffer_height = static_cast<u16>(mode.height);
  info.display_width = mode.width;
  info.display_height = mode.height;
  info.actual_display_width = mode.width;
  info.actual_display_height = mode.height;
  info.unknown_20 = 1;
  info.unknown_30 = 1;
  // A quarter of the mode in each direction, rounded down: 1280 x 720 gives 320 x 180.
  info.scaled_width = static_cast<u16>(mode.width >> 2);
  info.scaled_height = static_cast<u16>(mode.height >> 2);
  info.scaled_width_2 = static_cast<u16>(mode.width >> 2);
  info.scaled_height_2 = static_cast<u16>(mode.height >> 2);
  info.output_width = static_cast<u16>(mode.width);
  info.output_height = static_cast<u16>(mode.height);
  info.refresh_rate = RefreshBits(mode);
  info.display_width_16 = static_cast<u16>(mode.width);
  WriteRecord(address, info);
}

void VdQueryVideoModeExport(u32 address) noexcept {
  X_VIDEO_MODE mode;
  FillVideoMode(CallingDisplayMode(), mode);
  WriteRecord(address, mode);
}

// The bits add up with width: 640 x 480 answers 1, 1280 x 720 answers 3 and 1920 x 1080 answers 7.
u32 VdQueryVideoFlags() noexcept {
  const ui::DisplayMode& mode = CallingDisplayMode();
  return (IsWidescreen(mode) ? 1u : 0u) | (mode.width >= 1024 ? 2u : 0u) | (mode.width >= 1920 ? 4u : 0u);
}

// VdInitializeEngines and VdIsHSIOTrainingSucceeded: there is no engine to start or train.
u32 VdInitializeEngines() noexcept { return 1; }

u32 VdGetGraphicsAsicID() noexcept { return 0x11; }

void VdSetGraphicsInterruptCallback(u32 callback, u32 user_data) noexcept {
  // With no dispatcher the callback is dropped and the title is not told, since the export returns
  // nothing.
  if (FunctionDispatcher* functions = CallingRuntime().GetState().GetFunctionDispatcher()) {
    functions->SetGraphicsInterrupt(callback, user_data);
  }
}

void VdInitializeRingBuffer(u32 address, u32 size_log2) {
  CallingRuntime().GetState().InitializeRingBuffer(address, size_log2);
}

void VdEnableRingBufferRPtrWriteBack(u32 address, u32 block_size_log2) {
  CallingRuntime().GetState().EnableRingBufferReadPointerWriteBack(address, block_size_log2);
}

struct SystemCommandBuffer {
  [[maybe_unused]] static constexpr bool kGuestLayout = true;  // read only by the GuestLayout concept
  be<u32> words[37];
};
static_assert(sizeof(SystemCommandBuffer) == 148);

void VdGetSystemCommandBuffer(u32 record_address, u32 identifier_address) noexcept {
  SystemCommandBuffer record{};
  record.words[0] = 0xBEEF0000;
  WriteRecord(record_address, record);
  WriteRecord(identifier_address, be<u32>(0xBEEF0001));
}

// Arguments 11 and 12: the destination and the word count. A count the destination cannot hold
// whole writes nothing and answers 0.
u32 VdInitializeScalerCommandBuffer(Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused,
                                    DeferredWord destination, u32 count) noexcept {
  if (count == 0) return 0;
  // Widened before multiplying: in 32 bits a count of 0x40000001 would wrap to 4 bytes, pass the
  // range check and let the loop run past it.
  const auto words = xecrypt::GuestOutput(destination.Read(), u64{count} * 4);
  if (!words) return 0;
  // Held in guest byte order, so the raw copies below need no swap; memcpy also asks for no
  // alignment of the destination.
  const be<u32> filler(kType2Filler);
  for (u32 i = 0; i < count; ++i) std::memcpy(words->data() + 4 * u64{i}, &filler, 4);
  return count;
}

// Answers 1 in all cases. A failed allocation shows only as address 0 in the output word, and an
// output address of 0 skips the allocation altogether.
u32 VdPersistDisplay(Unused, u32 address_out) noexcept {
  if (address_out == 0) return 1;
  u32 address = 0;
  BaseHeap* heap = CallingAddressSpace().LookupHeapByType(true, 0x4000);
  if (heap == nullptr || !heap->Alloc(64, 32, 3, 0, false, &address)) address = 0;
  WriteGuest(address_out, be<u32>(address));
  return 1;
}

// Arguments 9 and 10: the addresses of the width and height words.
void VdSwap(u32 buffer, u32 fetch_address, Unused, Unused, Unused, Unused, Unused, Unused, u32 width_address,
            u32 height_address) noexcept {
  std::array<be<u32>, 6> fetch;
  be<u32> width;
  be<u32> height;
  // The output range and all three inputs are checked before anything is written, so a refused
  // swap leaves the title's command buffer as it was.
  const auto output = xecrypt::GuestOutput(buffer, sizeof(X_SWAP_COMMAND_BLOCK));
  if (!output || !ReadGuest(fetch_address, fetch) || !ReadGuest(width_address, width) ||
      !ReadGuest(height_address, height)) {
    log::Write(g_kernel_log, log::kError,
               "VdSwap: guest range not accessible (buffer 0x{:08X}, fetch 0x{:08X}, width 0x{:08X}, height 0x{:08X})",
               buffer, fetch_address, width_address, height_address);
    return;
  }
  // fetch[1] mixes a page address in its upper 20 bits with other bits in its low 12; only the
  // page is translated.
  const u32 page = fetch[1] & 0xFFFFF000;
  const u32 physical = CallingAddressSpace().GetPhysicalAddress(page);
  if (physical == kInvalidPhysicalAddress) {
    log::Write(g_kernel_log, log::kError, "VdSwap: Invalid front buffer virtual address 0x{:08X}", page);
    return;
  }
  // Puts the translated page back beside the untouched low bits: if 0xA0001086 has its page at
  // physical 0x00001000, the word becomes 0x00001086.
  fetch[1] = (fetch[1] & 0xFFF) | (physical & 0xFFFFF000);

  X_SWAP_COMMAND_BLOCK block;
  // Packet headers store their data word count less one: the 5 from bit 16 up means six here, and
  // the 3 in 0xC0036400 means four. Adding or removing a data word needs its header changed too.
  block.words[0] = 0x00054800;  // type 0: six registers from 0x4800
  for (u32 i = 0; i < 6; ++i) block.words[1 + i] = fetch[i];
  block.words[7] = 0xC0036400;  // type 3, opcode 0x64, four data words
  block.words[8] = 0x53574150;  // "SWAP"
  block.words[9] = physical;
  block.words[10] = width;
  block.words[11] = height;
  // The packets end after 1 + 6 + 1 + 4 = 12 words, so 52 fillers cover the rest of the block;
  // leftover words there could otherwise be parsed as packets.
  for (u32 i = 12; i < 64; ++i) block.words[i] = kType2Filler;
  WriteGuest(buffer, block);
}

}  // namespace

// mode must point at a record in host memory, as it is written through without a null test; the
// export of this name takes a guest address instead.
void VdQueryVideoMode(X_VIDEO_MODE* mode) noexcept { FillVideoMode(CallingDisplayMode(), *mode); }

}  // namespace kiv::kernel::xboxkrnl

// Export and function names do not always match: VdQueryVideoMode binds to VdQueryVideoModeExport,
// and VdIsHSIOTrainingSucceeded shares VdInitializeEngines and its answer of 1.
KIV_WRAPPED_EXPORT(VdGetCurrentDisplayGamma, kiv::kernel::xboxkrnl::VdGetCurrentDisplayGamma)
KIV_WRAPPED_EXPORT(VdGetCurrentDisplayInformation, kiv::kernel::xboxkrnl::VdGetCurrentDisplayInformation)
KIV_WRAPPED_EXPORT(VdQueryVideoMode, kiv::kernel::xboxkrnl::VdQueryVideoModeExport)
KIV_WRAPPED_EXPORT(VdQueryVideoFlags, kiv::kernel::xboxkrnl::VdQueryVideoFlags)
KIV_WRAPPED_EXPORT(VdInitializeEngines, kiv::kernel::xboxkrnl::VdInitializeEngines)
KIV_WRAPPED_EXPORT(VdIsHSIOTrainingSucceeded, kiv::kernel::xboxkrnl::VdInitializeEngines)
KIV_WRAPPED_EXPORT(VdGetGraphicsAsicID, kiv::kernel::xboxkrnl::VdGetGraphicsAsicID)
KIV_WRAPPED_EXPORT(VdSetGraphicsInterruptCallback, kiv::kernel::xboxkrnl::VdSetGraphicsInterruptCallback)
KIV_WRAPPED_EXPORT(VdInitializeRingBuffer, kiv::kernel::xboxkrnl::VdInitializeRingBuffer)
KIV_WRAPPED_EXPORT(VdEnableRingBufferRPtrWriteBack, kiv::kernel::xboxkrnl::VdEnableRingBufferRPtrWriteBack)
KIV_WRAPPED_EXPORT(VdGetSystemCommandBuffer, kiv::kernel::xboxkrnl::VdGetSystemCommandBuffer)
KIV_WRAPPED_EXPORT(VdInitializeScalerCommandBuffer, kiv::kernel::xboxkrnl::VdInitializeScalerCommandBuffer)
KIV_WRAPPED_EXPORT(VdPersistDisplay, kiv::kernel::xboxkrnl::VdPersistDisplay)
KIV_WRAPPED_EXPORT(VdSwap, kiv::kernel::xboxkrnl::VdSwap)
