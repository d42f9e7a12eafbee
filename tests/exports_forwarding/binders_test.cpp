// Binding the sibling modules' body lists: the error precedence, all-or-nothing writes, rebinding
// and unbinding.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/standins/xam_exports.h"
#include "host/standins/xbdm_exports.h"
#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/exports/forwarding_thunks.h"
#include "support/call_export.h"

namespace kiv::kernel {
namespace {

using BodyList = std::vector<ExportBody>;

void NoOp(ppc::PPCContext&, u8*) {}

// Names that a mutation adds live here, apart from the kernel's own texts, so that only their
// bytes can match.
std::deque<std::string> g_names;
// The record keeps only a pointer and a length, so the text must stay where it is. A deque never
// moves its elements on emplace_back, whereas a growing vector would move short strings together
// with their inline characters. The length comes from the string, so a terminator inside a name
// counts as part of it.
ExportBody Named(std::string name, ExportBody::Function* body = &NoOp) {
  const std::string& stored = g_names.emplace_back(std::move(name));
  return {stored.data(), stored.size(), body};
}

// An unknown name fails the test, but the assertion returns only from this helper, so the case
// then carries on with its list unchanged.
void Remove(BodyList& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ExportBody& b) { return b.name() == name; });
  ASSERT_NE(it, list.end()) << name;
  list.erase(it);
}

// Keeps the record's position and body, so the name is the only thing that can make the binder
// reject the list.
void Rename(BodyList& list, std::string_view from, std::string to) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ExportBody& b) { return b.name() == from; });
  ASSERT_NE(it, list.end()) << from;
  *it = Named(std::move(to), it->body);
}

// Looks at both tables, whichever kind was being bound, so a write to the wrong module's slots is
// noticed as well.
bool NoSlotBound() {
  for (const auto& s : g_xam_forwarding_slots) {
    if (s.body.load()) return false;
  }
  for (const auto& s : g_xbdm_forwarding_slots) {
    if (s.bound_body.load()) return false;
  }
  return true;
}

enum class Kind { kXam, kXbdm };

struct BindCase {
  const char* title;
  Kind kind;
  std::function<void(BodyList&)> mutate;
  const char* message;  // null: the bind succeeds
};

// With an empty list every name is missing, and the one reported is the head of the slot list,
// which is the slot registered last. The failing cases therefore fix which error is reported
// first, while the last two show that the order of the records does not matter.
const BindCase kCases[] = {
    {"empty xam list", Kind::kXam, [](BodyList& l) { l.clear(); },
     "kivxam has no body for the export kivshim_lstrlenA"},
    {"empty xbdm list", Kind::kXbdm, [](BodyList& l) { l.clear(); },
     "kivxbdm has no body for the export __imp__DmGetDebuggerConnection"},
    {"two missing: the later registered is reported", Kind::kXam,
     [](BodyList& l) {
       // Slots are walked in descending byte order and "X" sorts after "C", so the walk meets
       // XamFree before CompareFileTime.
       Remove(l, "__imp__CompareFileTime");
       Remove(l, "__imp__XamFree");
     },
     "kivxam has no body for the export __imp__XamFree"},
    {"a repeat wins over a missing name", Kind::kXam,
     [](BodyList& l) {
       // One name out and one repeat in leaves the list at its full length, so comparing counts
       // would not reveal either mistake.
       Remove(l, "__imp__XamFree");
       l.push_back(Named("__imp__CloseHandle"));
     },
     "kivxam has two bodies for __imp__CloseHandle"},
    {"a missing name wins over an extra one", Kind::kXbdm,
     [](BodyList& l) {
       // The extra record goes to the front, so reporting the first bad record in list order would
       // name DmNotForwarded and fail the case.
       Remove(l, "__imp__DmGo");
       l.insert(l.begin(), Named("__imp__DmNotForwarded"));
     },
     "kivxbdm has no body for the export __imp__DmGo"},
    {"one extra record", Kind::kXbdm, [](BodyList& l) { l.push_back(Named("__imp__DmNotForwarded")); },
     "kivxbdm has a body for __imp__DmNotForwarded and the kernel forwards nothing to it"},
    {"one extra record (xam)", Kind::kXam, [](BodyList& l) { l.insert(l.begin() + 7, Named("kivshim_strlen")); },
     "kivxam has a body for kivshim_strlen and the kernel forwards nothing to it"},
    {"letter case differs", Kind::kXam, [](BodyList& l) { Rename(l, "__imp__XamAlloc", "__imp__XAMAlloc"); },
     "kivxam has no body for the export __imp__XamAlloc"},
    {"trailing underscore dropped", Kind::kXbdm,
     [](BodyList& l) { Rename(l, "__imp__DmCloseModuleSections_", "__imp__DmCloseModuleSections"); },
     "kivxbdm has no body for the export __imp__DmCloseModuleSections_"},
    {"import present, shim absent", Kind::kXam, [](BodyList& l) { Remove(l, "kivshim_CloseHandle"); },
     "kivxam has no body for the export kivshim_CloseHandle"},
    {"a name with a terminator inside", Kind::kXam,
     [](BodyList& l) { Rename(l, "__imp__XamFree", std::string("__imp__XamFree\0", 15)); },
     "kivxam has no body for the export __imp__XamFree"},
    {"a repeated shim body", Kind::kXam, [](BodyList& l) { l.push_back(l.back()); },
     "kivxam has two bodies for kivshim_lstrlenA"},
    {"complete xam list, shuffled", Kind::kXam,
     [](BodyList& l) { std::shuffle(l.begin(), l.end(), std::mt19937(7)); }, nullptr},
    {"complete xbdm list, reversed", Kind::kXbdm, [](BodyList& l) { std::reverse(l.begin(), l.end()); }, nullptr},
};

TEST(Binders, ErrorPrecedenceAndAllOrNothing) {
  for (const BindCase& c : kCases) {
    SCOPED_TRACE(c.title);
    host::StandinXamExports xam;
    host::StandinXbdmExports xbdm;
    BodyList list = c.kind == Kind::kXam ? xam.bodies() : xbdm.bodies();
    c.mutate(list);
    const auto result = c.kind == Kind::kXam ? BindXamExports(list) : BindXbdmExports(list);
    if (!c.message) {
      // The message is streamed only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(result.has_value()) << result.error().message;
      // Without this, the bodies bound here would still be in the slots when a later case calls
      // NoSlotBound.
      UnbindXamExports();
      UnbindXbdmExports();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 12);
    EXPECT_EQ(result.error().status, 0u);
    EXPECT_EQ(result.error().message, c.message);
    // Most names in a nearly complete list do match, so this fails if the binder stores bodies
    // before it has checked the whole list.
    EXPECT_TRUE(NoSlotBound());
  }
}

TEST(Binders, ASuccessfulBindWritesEverySlotWithTheBodyOfItsName) {
  host::StandinXamExports xam;
  host::StandinXbdmExports xbdm;
  BodyList xam_list = xam.bodies();
  std::shuffle(xam_list.begin(), xam_list.end(), std::mt19937(3));
  ASSERT_TRUE(BindXamExports(xam_list));
  ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
  for (std::size_t i = 0; i < kXamForwardedCount; ++i) {
    EXPECT_EQ(g_xam_forwarding_slots[i].body.load(), xam.bodies()[i].body) << g_xam_forwarding_slots[i].name;
  }
  for (std::size_t i = 0; i < kXbdmForwardedCount; ++i) {
    EXPECT_EQ(g_xbdm_forwarding_slots[i].bound_body.load(), xbdm.bodies()[i].body);
  }
  UnbindXamExports();
  UnbindXbdmExports();
  EXPECT_TRUE(NoSlotBound());
}

TEST(Binders, AFailedBindLeavesTheEarlierBodiesBound) {
  host::StandinXamExports::ResetCallCounts();
  host::StandinXamExports xam;
  ASSERT_TRUE(BindXamExports(xam.GetExportBodies()));

  // A second list with other bodies, but one repeated name.
  BodyList second = xam.bodies();
  for (auto& record : second) record.body = &NoOp;
  second.push_back(second.front());
  ASSERT_FALSE(BindXamExports(second));

  test::CallExport call;

  call.FillWithPattern();
  call.Invoke(&__imp__XamUserGetXUID);
  call.Invoke(&kivshim_lstrlenA);
  EXPECT_EQ(host::StandinXamExports::CallCount(kXamImp_XamUserGetXUID), 1u);
  EXPECT_EQ(host::StandinXamExports::CallCount(kXamShim_lstrlenA), 1u);
  EXPECT_EQ(g_xam_forwarding_slots[kXamImp_CloseHandle].body.load(), xam.bodies()[kXamImp_CloseHandle].body);
  UnbindXamExports();
}

// There is no unbind between the two binds: binding over occupied slots is allowed and leaves none
// of the first list's bodies behind.
TEST(Binders, BindingAgainReplacesEveryBody) {
  host::StandinXbdmExports xbdm;
  ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
  BodyList second = xbdm.bodies();
  for (auto& record : second) record.body = &NoOp;
  ASSERT_TRUE(BindXbdmExports(second));
  for (const auto& slot : g_xbdm_forwarding_slots) EXPECT_EQ(slot.bound_body.load(), &NoOp) << slot.name;
  UnbindXbdmExports();
}

// Covers unbinding before any bind and twice after one. Unbinding clears the bound body only; an
// xbdm slot keeps its default stub, which its thunk needs once nothing is bound.
TEST(Binders, UnbindingIsHarmlessAtAnyTime) {
  UnbindXamExports();
  UnbindXbdmExports();
  EXPECT_TRUE(NoSlotBound());
  for (const auto& slot : g_xbdm_forwarding_slots) EXPECT_NE(slot.default_body, nullptr);

  host::StandinXamExports xam;
  ASSERT_TRUE(BindXamExports(xam.GetExportBodies()));
  UnbindXamExports();
  UnbindXamExports();
  EXPECT_TRUE(NoSlotBound());
}

}  // namespace
}  // namespace kiv::kernel
