#pragma once
// The body list of a stand-in sibling module ("kivxam", "kivxbdm"): one distinct body per forwarded
// export, which only counts its calls, so tests and the host program can see a forwarded call
// arrive without giving it any behaviour. Tests edit the list to offer a faulty one.
#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/export_body.h"
#include "ppc/context.h"

namespace kiv::host {

template <typename Interface, std::size_t Count>
class StandinExports : public Interface {
 public:
  // The complete list, in the order of `symbols`.
  explicit StandinExports(const std::array<std::string_view, Count>& symbols) {
    bodies_.reserve(Count);
    for (std::size_t i = 0; i < Count; ++i) bodies_.push_back({symbols[i].data(), symbols[i].size(), kBodies[i]});
  }

  std::span<const ExportBody> GetExportBodies() const override { return bodies_; }

  std::vector<ExportBody>& bodies() noexcept { return bodies_; }

  // Calls that reached the stand-in body of the export at `index` of the symbol list.
  static u64 CallCount(std::size_t index) noexcept { return calls_[index].load(std::memory_order_relaxed); }
  static void ResetCallCounts() noexcept {
    for (auto& c : calls_) c.store(0, std::memory_order_relaxed);
  }

 private:
  template <std::size_t Index>
  static void Body(ppc::PPCContext&, u8*) noexcept {
    calls_[Index].fetch_add(1, std::memory_order_relaxed);
  }

  template <std::size_t... Index>
  static constexpr std::array<ExportBody::Function*, Count> MakeBodies(std::index_sequence<Index...>) {
    return {&Body<Index>...};
  }

  static constexpr std::array<ExportBody::Function*, Count> kBodies = MakeBodies(std::make_index_sequence<Count>{});
  static inline std::array<std::atomic<u64>, Count> calls_{};

  std::vector<ExportBody> bodies_;
};

}  // namespace kiv::host
