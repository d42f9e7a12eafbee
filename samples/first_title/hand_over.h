#pragma once
// The first sample title's hand-over of work to a worker thread, in the translated calling shape.
#include <cstddef>
#include <cstdint>

#include "ppc/context.h"
#include "ppc/image.h"
#include "first_title/layout.h"

namespace kiv::samples::first_title {

// Main's part: hands the work over, waits for the worker, prints, tears down and leaves main's
// code in r3.
void HandWorkToAWorker(kiv::ppc::PPCContext& ctx, std::uint8_t* base);

// The hand-over's translated functions: the worker and the call thunk of every kernel import.
inline constexpr std::size_t kHandOverFunctionCount = kHandOverImportCount + 1;
extern const kiv::ppc::PPCFunctionMapping kHandOverFunctions[kHandOverFunctionCount];

}  // namespace kiv::samples::first_title
