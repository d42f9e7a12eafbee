// The first sample title's render-driver client, as the translator would emit it. The title hands
// the kernel's audio driver a callback; the driver calls it on its own thread whenever the device
// wants a frame, and the callback submits the title's one known frame each time. Every kernel call
// goes through its import slot and the function table, as the hand-over's do.
//
// The registration writes the client handle only after the driver may already call back, so the
// title publishes its copy of the handle with a store the callback waits for (the translated form
// of a word written after a sync and read in a loop before an isync).
#include "first_title/render_client.h"

#include <atomic>
#include <bit>

#include "base/endian.h"
#include "first_title/guest_calls.h"

extern "C" {
void __imp__KeDelayExecutionThread(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__XAudioRegisterRenderDriverClient(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__XAudioUnregisterRenderDriverClient(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__XAudioSubmitRenderDriverFrame(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
}

namespace kiv::samples::first_title {
namespace {

using kiv::ppc::PPCContext;

be<std::uint32_t>& Shared(std::uint8_t* base, std::uint32_t address) {
  return *reinterpret_cast<be<std::uint32_t>*>(base + address);
}
std::uint32_t LoadAcquire(std::uint8_t* base, std::uint32_t address) {
  return Shared(base, address).atomic_load(std::memory_order_acquire);
}
void StoreRelease(std::uint8_t* base, std::uint32_t address, std::uint32_t value) {
  Shared(base, address).atomic_store(value, std::memory_order_release);
}

// bctrl to the address in the import's slot, through the function table.
void Call(PPCContext& ctx, std::uint8_t* base, const RenderClientImport& import, std::uint64_t r3,
          std::uint64_t r4 = 0, std::uint64_t r5 = 0) {
  ctx.r3 = r3;
  ctx.r4 = r4;
  ctx.r5 = r5;
  CallThroughSlot(ctx, base, import.slot);
}

// KeDelayExecutionThread(UserMode, not alertable, the relative 1 ms interval).
void DelayOneMillisecond(PPCContext& ctx, std::uint8_t* base) { Call(ctx, base, kDelayExecution, 1, 0, kDelayInterval); }

void RenderCallback(PPCContext& ctx, std::uint8_t* base) {
  // r3: the driver's cell holding the callback argument, the address of the published handle.
  const std::uint32_t published = Word(base, static_cast<std::uint32_t>(ctx.r3));
  std::uint32_t handle = LoadAcquire(base, published);
  for (std::uint32_t waited = 0; handle == 0 && waited < kRenderWaitMs; ++waited) {
    DelayOneMillisecond(ctx, base);
    handle = LoadAcquire(base, published);
  }
  if (handle != 0) {
    Call(ctx, base, kSubmitFrame, handle, kRenderFrame);
    StoreRelease(base, kFramesRendered, Word(base, kFramesRendered) + 1);
  }
  ctx.r3 = 0;
}

}  // namespace

void PlayRenderClient(PPCContext& ctx, std::uint8_t* base) {
  for (std::uint32_t i = 0; i < kRenderFrameSamples; ++i)
    SetWord(base, kRenderFrame + 4 * i, std::bit_cast<std::uint32_t>(RenderFrameSample(i)));
  // -10,000 units of 100 ns.
  SetWord(base, kDelayInterval, 0xFFFFFFFF);
  SetWord(base, kDelayInterval + 4, static_cast<std::uint32_t>(-10'000));
  SetWord(base, kCallbackRecord, kRenderCallback);
  SetWord(base, kCallbackRecord + 4, kPublishedHandle);

  Call(ctx, base, kRegisterClient, kCallbackRecord, kClientHandle);
  if (static_cast<std::uint32_t>(ctx.r3) != 0) return;  // no audio: the title plays on without it
  const std::uint32_t handle = Word(base, kClientHandle);
  StoreRelease(base, kPublishedHandle, handle);

  for (std::uint32_t waited = 0; LoadAcquire(base, kFramesRendered) < kFramesBeforeEnd && waited < kRenderWaitMs;
       ++waited)
    DelayOneMillisecond(ctx, base);

  Call(ctx, base, kUnregisterClient, handle);
}

constinit const kiv::ppc::PPCFunctionMapping kRenderClientFunctions[kRenderClientFunctionCount] = {
    {kRenderCallback, &RenderCallback},
    {kRegisterClient.thunk, &Thunk<&__imp__XAudioRegisterRenderDriverClient>},
    {kUnregisterClient.thunk, &Thunk<&__imp__XAudioUnregisterRenderDriverClient>},
    {kSubmitFrame.thunk, &Thunk<&__imp__XAudioSubmitRenderDriverFrame>},
    {kDelayExecution.thunk, &Thunk<&__imp__KeDelayExecutionThread>},
};

}  // namespace kiv::samples::first_title
