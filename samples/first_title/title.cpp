// The first sample title, as the translator would emit it: its main function in the translated
// calling shape, the import thunk it calls mapped to the kernel's guest-callable body, and the one
// exported function that hands the host the image descriptor.
//
// The title reads the kernel version through its bound import slot, calls one stub export, writes
// its result word into its data, plays a few frames through its render-driver client, hands work to
// a worker thread and returns with its code, which ends its main thread.
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/endian.h"
#include "ppc/context.h"
#include "ppc/image.h"
#include "first_title/guest_calls.h"
#include "first_title/hand_over.h"
#include "first_title/layout.h"
#include "first_title/render_client.h"

using kiv::ppc::PPCContext;
namespace layout = kiv::samples::first_title;

extern "C" void __imp__DumpGetRawDumpInfo(PPCContext& ctx, std::uint8_t* base);

namespace {

void TitleMain(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t version = layout::Word(base, layout::kVersionSlot);
  const std::uint16_t major = kiv::LoadBE<std::uint16_t>(base + version);
  const std::uint16_t qfe = kiv::LoadBE<std::uint16_t>(base + version + 6);
  // bl to the stub's thunk: the translator calls the thunk's body directly.
  ctx.r3 = 0;
  __imp__DumpGetRawDumpInfo(ctx, base);
  layout::SetWord(base, layout::kResult, layout::ResultFor(major, qfe));
  layout::PlayRenderClient(ctx, base);
  layout::HandWorkToAWorker(ctx, base);
}

void StubThunk(PPCContext& ctx, std::uint8_t* base) { __imp__DumpGetRawDumpInfo(ctx, base); }

// The title's own functions, then the hand-over's and the render client's; the zero entry at the
// end closes the table.
const auto kMappings = [] {
  const kiv::ppc::PPCFunctionMapping own[] = {
      {layout::kEntry, &TitleMain},
      {layout::kStubThunk, &StubThunk},
  };
  std::array<kiv::ppc::PPCFunctionMapping,
             std::size(own) + layout::kHandOverFunctionCount + layout::kRenderClientFunctionCount + 1>
      all{};
  auto next = std::ranges::copy(own, all.begin()).out;
  next = std::ranges::copy(layout::kHandOverFunctions, next).out;
  std::ranges::copy(layout::kRenderClientFunctions, next);
  return all;
}();

const kiv::ppc::PPCImage kImage = [] {
  kiv::ppc::PPCImage image;
  image.code_start = layout::kImageBase + layout::kCodeRVA;
  image.code_size = layout::kCodeSize;
  image.image_start = layout::kImageBase;
  image.image_size = layout::kImageSize;
  image.mappings = kMappings.data();
  return image;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) const kiv::ppc::PPCImage* KiVTitleImage() { return &kImage; }
