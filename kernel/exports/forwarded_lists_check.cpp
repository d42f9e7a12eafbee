// Compile-time checks of the two forwarded export lists: counts, order and uniqueness. The order
// of each list is its slot registration order, so a mis-sorted line would change which binder
// error is reported first.
#include <algorithm>
#include <array>
#include <string_view>

namespace kiv::kernel {
namespace {

constexpr std::array kXbdmOrdinals = {
#define KIV_XBDM_EXPORT(ordinal, Name) ordinal,
#include "kernel/exports/xbdm_exports.inc"
};

constexpr std::array<std::string_view, 255> kXbdmNames = {
#define KIV_XBDM_EXPORT(ordinal, Name) #Name,
#include "kernel/exports/xbdm_exports.inc"
};

constexpr std::array<std::string_view, 229> kXamNames = {
#define KIV_XAM_FORWARD(Name) "__imp__" #Name,
#define KIV_XAM_SHIM(Name) "kivshim_" #Name,
#include "kernel/exports/xam_forwarded.inc"
};

constexpr int kXamShimCount = 0
#define KIV_XAM_FORWARD(Name)
#define KIV_XAM_SHIM(Name) +1
#include "kernel/exports/xam_forwarded.inc"
    ;

// std::string_view compares through char_traits<char>, which orders as unsigned bytes.
template <class Array>
constexpr bool StrictlyAscending(const Array& a) {
  return std::adjacent_find(a.begin(), a.end(), [](const auto& x, const auto& y) { return !(x < y); }) == a.end();
}

template <class Array>
constexpr bool AllUnique(Array a) {
  std::sort(a.begin(), a.end());
  return std::adjacent_find(a.begin(), a.end()) == a.end();
}

static_assert(kXbdmOrdinals.size() == 255);
static_assert(kXbdmOrdinals.front() == 1 && kXbdmOrdinals.back() == 373);
static_assert(StrictlyAscending(kXbdmOrdinals));
static_assert(AllUnique(kXbdmNames));
static_assert(kXbdmNames.back() == "DmGetDebuggerConnection");
static_assert(StrictlyAscending(kXamNames));
static_assert(kXamShimCount == 25);
static_assert(kXamNames.front() == "__imp__CloseHandle" && kXamNames.back() == "kivshim_lstrlenA");

}  // namespace
}  // namespace kiv::kernel
