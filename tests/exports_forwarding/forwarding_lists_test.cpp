// The slot lists as registered at load: walk order, heads and the thunk behind every slot.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "kernel/exports/forwarded_lists.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/exports/forwarding_thunks.h"

namespace kiv::kernel {
namespace {

// Ordinals must fall strictly from slot to slot, which also rules out a repeated ordinal. The 255
// slots span 1 to 373, so the numbering has gaps and the walk cannot simply count down by one.
TEST(ForwardingLists, XbdmWalkRunsFromOrdinal373DownTo1) {
  std::unordered_map<std::string_view, u16> ordinal_of;
  for (const auto& e : kXbdmForwardedExports) ordinal_of.emplace(e.symbol, e.ordinal);

  ASSERT_EQ(XbdmForwardingListHead()->name, "__imp__DmGetDebuggerConnection");
  int visited = 0;
  // One above the highest ordinal, so the first slot passes the strict comparison too.
  u32 previous = 374;
  std::string_view last;
  for (const XbdmForwardingSlot* slot = XbdmForwardingListHead(); slot; slot = slot->next) {
    // Has to stop the test here, because operator[] below would insert an unknown name with
    // ordinal 0.
    ASSERT_TRUE(ordinal_of.contains(slot->name)) << slot->name;
    EXPECT_LT(ordinal_of[slot->name], previous) << slot->name;
    previous = ordinal_of[slot->name];
    EXPECT_NE(slot->default_body, nullptr) << slot->name;
    // The slots are global, so this also relies on earlier tests in the same process having
    // unbound what they bound.
    EXPECT_EQ(slot->bound_body.load(), nullptr) << slot->name;
    last = slot->name;
    ++visited;
  }
  EXPECT_EQ(visited, 255);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(last, "__imp__DmAllocatePool");
}

// Each name is compared with the one visited before it, and equal names fail as well, so the walk
// cannot contain a duplicate.
TEST(ForwardingLists, XamWalkRunsInDescendingByteOrder) {
  ASSERT_EQ(XamForwardingListHead()->name, "kivshim_lstrlenA");
  int visited = 0;
  std::string_view last;
  for (const XamForwardingSlot* slot = XamForwardingListHead(); slot; slot = slot->next) {
    // Nothing precedes the first slot, so there is nothing to compare it with.
    if (!last.empty()) {
      // Compare as unsigned bytes, independently of string_view's own ordering.
      const std::basic_string_view<unsigned char> a(reinterpret_cast<const unsigned char*>(slot->name.data()),
                                                    slot->name.size());
      const std::basic_string_view<unsigned char> b(reinterpret_cast<const unsigned char*>(last.data()), last.size());
      EXPECT_LT(a, b) << slot->name << " before " << last;
    }
    EXPECT_EQ(slot->body.load(), nullptr) << slot->name;
    last = slot->name;
    ++visited;
  }
  EXPECT_EQ(visited, 229);
  EXPECT_EQ(last, "__imp__CloseHandle");
}

// In ASCII "X" is 0x58, "_" is 0x5F and "a" is 0x61, which places NetDll___WSAFDIsSet between
// NetDll_XNet... and NetDll_accept. By the same rule every "__imp__" name comes before every
// "kivshim_" name.
TEST(ForwardingLists, XamRegistrationOrderAroundTheUnderscores) {
  // Registration order is walk order reversed: "_" sorts after the capitals, before lower case.
  const auto& s = g_xam_forwarding_slots;
  EXPECT_EQ(s[kXamImp_NetDll___WSAFDIsSet - 1].name, "__imp__NetDll_XNetXnAddrToMachineId");
  EXPECT_EQ(s[kXamImp_NetDll___WSAFDIsSet].name, "__imp__NetDll___WSAFDIsSet");
  EXPECT_EQ(s[kXamImp_NetDll___WSAFDIsSet + 1].name, "__imp__NetDll_accept");
  EXPECT_EQ(s[kXamImp_XamWriteGamerTile].name, "__imp__XamWriteGamerTile");
  EXPECT_EQ(s[kXamImp_XamWriteGamerTile + 1].name, "kivshim_CloseHandle");
  // A slot's next pointer leads to the slot registered just before it, here from the first shim
  // back to the last import.
  EXPECT_EQ(s[kXamShim_CloseHandle].next, &s[kXamImp_XamWriteGamerTile]);
}

// The suffix is part of the name, so each variant has its own index, and that index is valid in
// both the slot table and the export table.
TEST(ForwardingLists, SuffixedXbdmRepeatsAreSlotsOfTheirOwn) {
  const auto& s = g_xbdm_forwarding_slots;
  EXPECT_EQ(s[kXbdm_DmCloseCounters].name, "__imp__DmCloseCounters");
  EXPECT_EQ(s[kXbdm_DmCloseCounters_0].name, "__imp__DmCloseCounters_0");
  EXPECT_EQ(s[kXbdm_DmCloseCounters_1].name, "__imp__DmCloseCounters_1");
  EXPECT_EQ(s[kXbdm_DmCloseCounters_2].name, "__imp__DmCloseCounters_2");
  EXPECT_EQ(s[kXbdm_DmCloseModuleSections_].name, "__imp__DmCloseModuleSections_");
  EXPECT_EQ(kXbdmForwardedExports[kXbdm_DmCloseCounters_1].ordinal, 57);
  EXPECT_EQ(kXbdmForwardedExports[kXbdm_DmCloseModuleSections_].ordinal, 5);
  EXPECT_NE(s[kXbdm_DmCloseCounters].default_body, s[kXbdm_DmCloseCounters_0].default_body);
}

// Compares every pair, 229 * 228 / 2 = 26106 of them for xam. A shared thunk would send two
// exports to one slot, and a shared default stub would report under one name for both. Only xbdm
// slots have a default stub to compare.
TEST(ForwardingLists, EverySlotHasItsOwnThunkAndDefaultStub) {
  for (std::size_t i = 0; i < kXamForwardedCount; ++i) {
    EXPECT_EQ(g_xam_forwarding_slots[i].name, kXamForwardedSymbols[i]);
    for (std::size_t j = 0; j < i; ++j) ASSERT_NE(kXamForwardingThunks[i], kXamForwardingThunks[j]);
  }
  for (std::size_t i = 0; i < kXbdmForwardedCount; ++i) {
    EXPECT_EQ(g_xbdm_forwarding_slots[i].name, kXbdmForwardedExports[i].symbol);
    for (std::size_t j = 0; j < i; ++j) {
      ASSERT_NE(kXbdmForwardingThunks[i], kXbdmForwardingThunks[j]);
      ASSERT_NE(g_xbdm_forwarding_slots[i].default_body, g_xbdm_forwarding_slots[j].default_body);
    }
  }
}

}  // namespace
}  // namespace kiv::kernel
