#pragma once
// The first sample title's render-driver client, in the translated calling shape.
#include <cstddef>
#include <cstdint>

#include "ppc/context.h"
#include "ppc/image.h"
#include "first_title/layout.h"

namespace kiv::samples::first_title {

// Part of main's flow: registers the client, waits until it has rendered kFramesBeforeEnd frames
// (or kRenderWaitMs went by, or no client could be registered) and unregisters it. r3 is left
// clobbered.
void PlayRenderClient(kiv::ppc::PPCContext& ctx, std::uint8_t* base);

// The client's translated functions: the render callback and the call thunk of every import.
inline constexpr std::size_t kRenderClientFunctionCount = std::size(kRenderClientImports) + 1;
extern const kiv::ppc::PPCFunctionMapping kRenderClientFunctions[kRenderClientFunctionCount];

}  // namespace kiv::samples::first_title
