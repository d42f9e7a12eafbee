// Compile-time checks of the two forwarded export lists: counts, order and uniqueness. The order
// of each list is its slot registration order, so a mis-sorted line would change which binder
// error is reported first.
#include <algorithm>
#include <functional>

#include "kernel/exports/forwarded_lists.h"

namespace kiv::kernel {
namespace {

// std::string_view compares through char_traits<char>, which orders as unsigned bytes.
template <class Range, class Less>
constexpr bool StrictlyAscending(const Range& r, Less less) {
  return std::adjacent_find(r.begin(), r.end(), [&](const auto& x, const auto& y) { return !less(x, y); }) == r.end();
}

constexpr bool XbdmNamesUnique() {
  auto names = kXbdmForwardedExports;
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return std::adjacent_find(names.begin(), names.end(),
                            [](const auto& a, const auto& b) { return a.name == b.name; }) == names.end();
}

static_assert(kXbdmForwardedCount == 255);
static_assert(kXbdmForwardedExports.front().ordinal == 1 && kXbdmForwardedExports.back().ordinal == 373);
static_assert(StrictlyAscending(kXbdmForwardedExports,
                                [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; }));
static_assert(XbdmNamesUnique());
static_assert(kXbdmForwardedExports.back().symbol == "__imp__DmGetDebuggerConnection");

static_assert(kXamForwardedCount == 229);
static_assert(kXamForwardedShimCount == 25 && kXamForwardedImportCount == 204);
static_assert(StrictlyAscending(kXamForwardedSymbols, std::less<>{}));
static_assert(kXamForwardedSymbols.front() == "__imp__CloseHandle");
static_assert(kXamForwardedSymbols[kXamForwardedImportCount - 1] == "__imp__XamWriteGamerTile");
static_assert(kXamForwardedSymbols[kXamForwardedImportCount] == "kivshim_CloseHandle");
static_assert(kXamForwardedSymbols.back() == "kivshim_lstrlenA");

}  // namespace
}  // namespace kiv::kernel
