#pragma once
// Stand-in for the export bodies of the "kivxam" module: kiv::xam::IXAMExports 1, offered through
// the controls object. Every forwarded xam export and title shim has a body that counts its calls.
#include <span>
#include <string_view>
#include <vector>

#include "kernel/exports/forwarded_lists.h"
#include "kiv/xam.h"

namespace kiv::host {

class StandinXamExports final : public xam::IXAMExports {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMExports";
  static constexpr u32 kInterfaceVersion = 1;

  StandinXamExports();

  std::span<const ExportBody> GetExportBodies() const override { return bodies_; }

  // The list handed out; tests edit it to offer a faulty one.
  std::vector<ExportBody>& bodies() noexcept { return bodies_; }

  // Calls that reached the stand-in body of the export at `index` (kernel::XamForwardedIndex).
  static u64 CallCount(std::size_t index) noexcept;
  static void ResetCallCounts() noexcept;

 private:
  std::vector<ExportBody> bodies_;
};

}  // namespace kiv::host
