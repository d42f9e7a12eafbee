#pragma once
// How a title's life ends, as the faces the runtime hands to the XAM module and the host.
#include <string_view>

#include "base/types.h"
#include "kiv/interface.h"

namespace kiv::kernel {

// What the host's exit callback is told.
enum class TitleExitReason : u32 {
  kMainThreadEnded = 0,
  kReturnToFirmware = 1,
  kBugCheck = 3,
};

class ITitleExit {
 public:
  virtual ~ITitleExit() = default;
  // Runs the title-terminate notifications and stops the title's threads. A guest caller ends itself.
  virtual void TerminateTitle() = 0;
  // Tells the host why the title ends (once), then terminates it.
  virtual void ExitTitle(TitleExitReason reason) = 0;
};

class ITitleDebugOutput {
 public:
  virtual ~ITitleDebugOutput() = default;
  // The title's own debug text, logged on "title".
  virtual void WriteDebugOutput(std::string_view text) = 0;
};

}  // namespace kiv::kernel
