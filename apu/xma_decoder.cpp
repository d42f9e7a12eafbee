/*
 * Runs the context array behind the XMA registers and the worker thread that decodes for it. Setup
 * attaches the register handlers, allocates one guest block of 64-byte records and starts the
 * worker last; Shutdown detaches the handlers, joins the worker and then frees the records. A Kick
 * write decodes at once on the writing thread and then wakes the worker, which sweeps the contexts
 * until a whole sweep finds no work. Register values are kept in host order and swapped on each
 * read and write.
 */
#include "apu/xma_decoder.h"

#include <array>
#include <bit>
#include <exception>
#include <system_error>

#include "apu/ffmpeg.h"
#include "base/endian.h"
#include "base/log.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "base/string/string_buffer.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/settings.h"
#include "ppc/mmio.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kiv::apu {

using kernel::g_apu_log;

namespace {

constexpr u32 kNameBase = 0x600;
constexpr u32 kNameCount = 0x6AA - kNameBase;
// Each register of a group carries one bit for each of 32 contexts, so ten of them cover 320.
constexpr u32 kGroupCount = 10;

// The names of the registers from 0x600 to 0x6A9; null for an unnamed slot.
#define KIV_XMA_GROUP_NAMES(k)                   \
  t[0x10 + k] = "Context" #k "Unknown610";       \
  t[0x20 + k] = "Context" #k "Unknown620";       \
  t[0x50 + k] = "Context" #k "Kick";             \
  t[0x60 + k] = "Context" #k "Unknown660";       \
  t[0x90 + k] = "Context" #k "Lock";             \
  t[0xA0 + k] = "Context" #k "Clear";
constexpr std::array<const char*, kNameCount> kRegisterNames = [] {
  std::array<const char*, kNameCount> t{};
  t[0x00] = "kContextArrayAddress";
  t[0x06] = "kCurrentContextIndex";
  t[0x07] = "kNextContextIndex";
  // The macro also turns its argument into text, so it needs a literal digit and a loop can't
  // replace these calls. With 3, the Kick name lands at 0x53, which is register 0x653.
  KIV_XMA_GROUP_NAMES(0)
  KIV_XMA_GROUP_NAMES(1)
  KIV_XMA_GROUP_NAMES(2)
  KIV_XMA_GROUP_NAMES(3)
  KIV_XMA_GROUP_NAMES(4)
  KIV_XMA_GROUP_NAMES(5)
  KIV_XMA_GROUP_NAMES(6)
  KIV_XMA_GROUP_NAMES(7)
  KIV_XMA_GROUP_NAMES(8)
  KIV_XMA_GROUP_NAMES(9)
  return t;
}();
#undef KIV_XMA_GROUP_NAMES

bool InGroup(u32 index, u32 first) noexcept { return index >= first && index < first + kGroupCount; }

}  // namespace

XMADecoder::XMADecoder(kernel::FunctionDispatcher& dispatcher)
    : space_(dispatcher.GetAddressSpace()),
      registers_(std::make_unique<std::atomic<u32>[]>(kRegisterCount)),
      contexts_(std::make_unique<XMAContext[]>(kContextCount)) {}

XMADecoder::~XMADecoder() {
  try {
    Shutdown();
  } catch (...) {
    std::terminate();
  }
}

u32 XMADecoder::Setup() {
  av_log_set_callback(&XMADecoder::LogFFmpegMessage);
  ppc::AttachMMIO(static_cast<u32>(ppc::MMIOBlock::kAudio), {this, &OnMmioRead, &OnMmioWrite});

  array_address_ = space_->SystemHeapAlloc(kArrayBytes, 256, 2);
  if (array_address_ == 0) {
    // Without records there is no decoder: the title runs without audio.
    log::Write(g_apu_log, log::kError, "XMA: Couldn't allocate the context array");
    ppc::DetachMMIO(static_cast<u32>(ppc::MMIOBlock::kAudio), this);
    return 0xC0000017;
  }
  array_last_ = array_address_ + kArrayBytes - 1;
  registers_[kContextArrayAddress].store(space_->GetPhysicalAddress(array_address_), std::memory_order_relaxed);
  for (u32 i = 0; i < kContextCount; ++i) contexts_[i].Setup(i, space_, array_address_ + 64 * i);
  registers_[kNextContextIndex].store(1, std::memory_order_relaxed);
  allocation_.Resize(kContextCount);
  work_event_ = platform::Event::CreateAutoResetEvent(false);
  exit_event_ = platform::Event::CreateManualResetEvent(false);
  // Started last, because the worker at once walks the contexts and may wait on the events made
  // above.
  thread_ = std::jthread([this](std::stop_token stop) { ThreadMain(std::move(stop)); });
  return 0;
}

void XMADecoder::Shutdown() {
  ppc::DetachMMIO(static_cast<u32>(ppc::MMIOBlock::kAudio), this);
  // Not joinable means that Setup failed or never ran, or that an earlier Shutdown has already
  // joined the thread.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The stop request must come before both wake-ups: a worker woken from its sleep or its pause
  // without it would go on sweeping and could sleep again.
  work_event_->Set();
  if (pause_requested_.exchange(0) != 0) resume_fence_.Signal();
  // The timeout only produces the warning; the join below waits without limit.
  if (platform::Wait(exit_event_.get(), false, 2000) == platform::WaitResult::kTimeout) {
    log::Write(g_apu_log, log::kWarning, "XMA: Worker thread did not exit within 2s, waiting for it");
  }
  thread_.join();
  if (array_address_ != 0) {
    space_->SystemHeapFree(array_address_, nullptr);
    array_address_ = 0;
    array_last_ = 0;
  }
}

void XMADecoder::Pause() {
  if (!thread_.joinable()) return;
  if (pause_requested_.load() != 0) return;
  pause_requested_.exchange(1);
  // The worker may be asleep with no time limit, so it is woken to notice the request. It answers
  // after its current sweep. Only the worker stops: a Kick still decodes on the thread that writes
  // it.
  work_event_->Set();
  pause_fence_.Wait();
}

void XMADecoder::Resume() {
  if (!thread_.joinable()) return;
  if (pause_requested_.exchange(0) != 0) resume_fence_.Signal();
}

void XMADecoder::ThreadMain(std::stop_token stop) {
  platform::detail::RegisterCurrentThread();
  platform::PrepareThreadForCrash();
  platform::SetCurrentThreadName("XMA Decoder");
  WorkerLoop(stop);
  exit_event_->Set();
}

void XMADecoder::WorkerLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    bool worked = false;
    for (u32 i = 0; i < kContextCount && !stop.stop_requested(); ++i) worked |= contexts_[i].Work();
    if (pause_requested_.load() != 0) {
      pause_fence_.Signal();
      resume_fence_.Wait();
    }
    // The event stays set until a wait consumes it, so a Kick that arrives between the sweep and
    // this wait is not lost; the wait then returns at once.
    if (!worked) platform::Wait(work_event_.get(), false, platform::kInfinite);
  }
}

u32 XMADecoder::AllocateContext() {
  const size_t entry = allocation_.AcquireEntry();
  if (entry == BitMap::kNone || entry >= kContextCount) return 0;
  contexts_[entry].SetAllocated();
  return contexts_[entry].GetRecordAddress();
}

void XMADecoder::ReleaseContext(u32 guest_address) {
  if (array_address_ == 0 || guest_address < array_address_ || guest_address > array_last_) return;
  const u32 index = (guest_address - array_address_) >> 6;
  XMAContext& context = contexts_[index];
  if (!context.IsAllocated()) return;
  // The reset comes before the entry is given back; otherwise AllocateContext could hand out the
  // context while it was still being cleared.
  context.Release();
  allocation_.ReleaseEntry(index);
}

bool XMADecoder::BlockWhileInUse(u32 guest_address, bool try_only) {
  // An address outside the array names no context, so there is nothing to wait for.
  if (array_address_ == 0 || guest_address < array_address_ || guest_address > array_last_) return true;
  return contexts_[(guest_address - array_address_) >> 6].WaitIdle(try_only);
}

bool XMADecoder::SetContextRegisterBit(u32 register_offset, u32 physical_address) {
  const u32 base = registers_[kContextArrayAddress].load(std::memory_order_relaxed);
  if (physical_address < base || physical_address - base > kArrayBytes - 1) return false;
  const u32 index = (physical_address - base) >> 6;
  // Record 37 starts at base + 2368: 37 >> 5 picks the group's second register, 4 bytes on, and 37
  // & 31 gives bit 5, value 0x20. It is swapped here because WriteRegister expects a guest-order
  // value and swaps it back.
  WriteRegister(register_offset + (index >> 5) * 4, ByteSwap(u32{1} << (index & 31)));
  return true;
}

template <typename Operation>
void XMADecoder::ForEachSetBit(u32 group, u32 bits, Operation operation) {
  while (bits != 0) {
    const u32 n = static_cast<u32>(std::countr_zero(bits));
    // Clears the lowest set bit, so contexts are visited in rising order: in group 1, bits 0x12
    // reach contexts 33 and 36.
    bits &= bits - 1;
    operation(contexts_[group * 32 + n]);
  }
}

void XMADecoder::WriteRegister(u32 offset, u32 value) {
  const u32 index = (offset >> 2) & (kRegisterCount - 1);
  const u32 v = ByteSwap(value);
  registers_[index].store(v, std::memory_order_relaxed);
  if (InGroup(index, kContext0Kick)) {
    const u32 group = index - kContext0Kick;
    // Every context named is enabled before the first one decodes, so a worker already sweeping
    // can take some of them meanwhile.
    ForEachSetBit(group, v, [](XMAContext& context) { context.Enable(); });
    ForEachSetBit(group, v, [](XMAContext& context) { context.Work(); });
    // The handlers are attached before Setup creates this event, so it can still be null here.
    if (work_event_) work_event_->Set();
  } else if (InGroup(index, kContext0Lock)) {
    ForEachSetBit(index - kContext0Lock, v, [](XMAContext& context) {
      // Disabled before the wait: in the other order a new pass could start once the wait had
      // ended.
      context.Disable();
      context.WaitIdle(false);
    });
  } else if (InGroup(index, kContext0Clear)) {
    ForEachSetBit(index - kContext0Clear, v, [](XMAContext& context) { context.Reset(); });
  } else {
    WarnOnce(write_warned_, index, true, v);
  }
}

u32 XMADecoder::ReadRegister(u32 offset) {
  const u32 index = (offset >> 2) & (kRegisterCount - 1);
  if (index == kCurrentContextIndex) {
    // Hands out the next index; two reads at once may get the same one, as on the console.
    const u32 next = registers_[kNextContextIndex].load(std::memory_order_relaxed);
    // Setup seeds the next index with 1, so the first read returns 1 and leaves 2; after the last
    // context it wraps to 0.
    registers_[kCurrentContextIndex].store(next, std::memory_order_relaxed);
    registers_[kNextContextIndex].store((next + 1) % kContextCount, std::memory_order_relaxed);
  } else if (index != kContextArrayAddress) {
    WarnOnce(read_warned_, index, false, 0);
  }
  return ByteSwap(registers_[index].load(std::memory_order_relaxed));
}

void XMADecoder::WarnOnce(std::atomic<u64>* warned, u32 index, bool write, u32 value) {
  // Tested before the bit is set, so a register touched while warnings are off can still be
  // reported later.
  if (!g_apu_log.IsEnabled(log::kWarning)) return;
  const u64 bit = u64{1} << (index & 63);
  if (warned[index / 64].fetch_or(bit, std::memory_order_relaxed) & bit) return;
  const char* name = GetRegisterName(index);
  if (write) {
    if (name) {
      log::Write(g_apu_log, log::kWarning, "XMA: Write to unhandled register ({:04X}, {}) value {:08X}", index, name,
                 value);
    } else {
      log::Write(g_apu_log, log::kWarning, "XMA: Write to unknown register ({:04X}) value {:08X}", index, value);
    }
  } else if (name) {
    log::Write(g_apu_log, log::kWarning, "XMA: Read from unhandled register ({:04X}, {})", index, name);
  } else {
    log::Write(g_apu_log, log::kWarning, "XMA: Read from unknown register ({:04X})", index);
  }
}

const char* XMADecoder::GetRegisterName(u32 index) noexcept {
  if (index < kNameBase || index >= kNameBase + kNameCount) return nullptr;
  return kRegisterNames[index - kNameBase];
}

u32 XMADecoder::OnMmioRead(void* context, u32 offset) { return static_cast<XMADecoder*>(context)->ReadRegister(offset); }

void XMADecoder::OnMmioWrite(void* context, u32 offset, u32 value) {
  static_cast<XMADecoder*>(context)->WriteRegister(offset, value);
}

void XMADecoder::LogFFmpegMessage(void*, int level, const char* format, va_list arguments) {
  // FFmpeg's numbers rise as messages matter less: errors (16) and warnings (24) pass, while info
  // (32) and the levels above it need the verbose setting.
  if (level >= 25 && !kernel::GetRuntimeSettings().ffmpeg_verbose.Get()) return;
  const u8 log_level = level == AV_LOG_ERROR     ? log::kError
                       : level == AV_LOG_WARNING ? log::kWarning
                       : level == AV_LOG_INFO    ? log::kNotice
                                                 : log::kDetail;
  if (!g_apu_log.IsEnabled(log_level)) return;
  string::StringBuffer text;
  text.AppendVarargs(format, arguments);
  log::Write(g_apu_log, log_level, "ffmpeg: {}", text.to_string_view());
}

}  // namespace kiv::apu
