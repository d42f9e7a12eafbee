#pragma once
// One body that a sibling module ("kivxam", "kivxbdm") supplies for a forwarded export. The layout
// is fixed (name data at 0, name length at 8, body at 16) because it crosses module boundaries.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::ppc {
struct PPCContext;
}

namespace kiv {

struct ExportBody {
  using Function = void(ppc::PPCContext& ctx, std::uint8_t* membase);

  const char* name_data;
  std::uint64_t name_size;
  Function* body;

  constexpr std::string_view name() const noexcept { return {name_data, static_cast<size_t>(name_size)}; }
};
static_assert(sizeof(ExportBody) == 24);
static_assert(offsetof(ExportBody, name_data) == 0);
static_assert(offsetof(ExportBody, name_size) == 8);
static_assert(offsetof(ExportBody, body) == 16);

}  // namespace kiv
