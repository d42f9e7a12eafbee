#pragma once
// The emulated XMA decoder block: the register file behind the XMA register window, the 320
// decoder contexts and their guest record array, the allocation of contexts to titles, the
// "XMA Decoder" thread that works every kicked context, and FFmpeg's log route.
#include <atomic>
#include <cstdarg>
#include <memory>
#include <stop_token>
#include <thread>

#include "apu/xma_context.h"
#include "base/bit_map.h"
#include "base/platform/event.h"
#include "base/platform/fence.h"
#include "base/types.h"

namespace kiv::kernel {
class FunctionDispatcher;
class GuestAddressSpace;
}  // namespace kiv::kernel

namespace kiv::apu {

class XMADecoder {
 public:
  static constexpr u32 kContextCount = 320;
  static constexpr u32 kRegisterCount = 0x4000;
  static constexpr u32 kArrayBytes = kContextCount * 64;
  static constexpr u32 kContextArrayAddress = 0x600;
  static constexpr u32 kCurrentContextIndex = 0x606;
  static constexpr u32 kNextContextIndex = 0x607;
  static constexpr u32 kContext0Kick = 0x650;
  static constexpr u32 kContext0Lock = 0x690;
  static constexpr u32 kContext0Clear = 0x6A0;
  // Byte offsets of the first Kick, Lock and Clear registers in the window.
  static constexpr u32 kKickOffset = kContext0Kick * 4;
  static constexpr u32 kLockOffset = kContext0Lock * 4;
  static constexpr u32 kClearOffset = kContext0Clear * 4;

  explicit XMADecoder(kernel::FunctionDispatcher& dispatcher);
  XMADecoder(const XMADecoder&) = delete;
  XMADecoder& operator=(const XMADecoder&) = delete;
  ~XMADecoder();

  // Routes the window, allocates the record array, prepares the contexts and starts the thread:
  // 0, or 0xC0000017 with nothing routed when the array cannot be allocated.
  u32 Setup();
  // Undoes Setup; a second call only removes the route again.
  void Shutdown();
  // Returns when the decoder thread has parked (at once when it does not run or a pause is on).
  void Pause();
  void Resume();

  // The guest virtual address of a free context's record, now allocated; 0 when none is free.
  u32 AllocateContext();
  void ReleaseContext(u32 guest_address);
  // Waits until the context whose record holds the address is idle (with `try_only`, only tests);
  // true for an address outside the array.
  bool BlockWhileInUse(u32 guest_address, bool try_only);
  // The write that sets the context's bit in the register group at `register_offset`; false for a
  // physical address outside the array.
  bool SetContextRegisterBit(u32 register_offset, u32 physical_address);

  // Register accesses at a byte offset of the window, values in guest byte order.
  void WriteRegister(u32 offset, u32 value);
  u32 ReadRegister(u32 offset);
  static const char* GetRegisterName(u32 index) noexcept;

  static u32 OnMmioRead(void* context, u32 offset);
  static void OnMmioWrite(void* context, u32 offset, u32 value);
  // FFmpeg's log callback.
  static void LogFFmpegMessage(void* class_context, int level, const char* format, va_list arguments);

  u32 GetArrayAddress() const noexcept { return array_address_; }
  XMAContext& GetContext(u32 index) noexcept { return contexts_[index]; }

 private:
  friend struct XMADecoderTesting;

  void ThreadMain(std::stop_token stop);
  void WorkerLoop(const std::stop_token& stop);
  // Warns once per index and direction, and only while the warning level is on.
  void WarnOnce(std::atomic<u64>* warned, u32 index, bool write, u32 value);
  template <typename Operation>
  void ForEachSetBit(u32 group, u32 bits, Operation operation);

  kernel::GuestAddressSpace* space_;
  std::unique_ptr<platform::Event> work_event_;
  std::unique_ptr<platform::Event> exit_event_;
  std::jthread thread_;
  std::atomic<u8> pause_requested_{0};
  platform::Fence pause_fence_;
  platform::Fence resume_fence_;
  std::unique_ptr<std::atomic<u32>[]> registers_;
  std::atomic<u64> read_warned_[kRegisterCount / 64] = {};
  std::atomic<u64> write_warned_[kRegisterCount / 64] = {};
  std::unique_ptr<XMAContext[]> contexts_;
  BitMap allocation_;
  u32 array_address_ = 0;
  u32 array_last_ = 0;
};

}  // namespace kiv::apu
