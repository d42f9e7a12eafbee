#pragma once
// The forwarding slots: one static record per forwarded export, naming it and holding the body that
// the sibling module supplied. The exported thunk of each slot jumps to that body. Every slot is
// constant-initialised, linked to the slot registered before it, so both lists are complete before
// any code of the library runs and never change afterwards.
#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/exports/forwarded_lists.h"
#include "kernel/exports/forwarding_slot_layout.h"
#include "ppc/context.h"

namespace kiv::kernel {

using GuestFunction = ppc::PPCFunc;

// An xam.xex export or title shim whose body "kivxam" supplies; null body = unbound.
struct XamForwardingSlot {
  std::string_view name;  // "__imp__" or "kivshim_" name, exactly as exported
  // Written by the binders while guest threads may call; the thunks read it with one plain load.
  std::atomic<GuestFunction*> body;
  XamForwardingSlot* next;  // the slot registered just before this one
};

// An xbdm.xex export; runs its default stub until "kivxbdm" binds a body.
struct XbdmForwardingSlot {
  std::string_view name;
  GuestFunction* default_body;  // this module's stub, never null
  std::atomic<GuestFunction*> bound_body;
  XbdmForwardingSlot* next;
};

static_assert(sizeof(XamForwardingSlot) == KIV_XAM_SLOT_SIZE);
KIV_ASSERT_OFFSET(XamForwardingSlot, body, KIV_XAM_SLOT_BODY);
static_assert(sizeof(XbdmForwardingSlot) == KIV_XBDM_SLOT_SIZE);
KIV_ASSERT_OFFSET(XbdmForwardingSlot, default_body, KIV_XBDM_SLOT_DEFAULT_BODY);
KIV_ASSERT_OFFSET(XbdmForwardingSlot, bound_body, KIV_XBDM_SLOT_BOUND_BODY);
static_assert(std::atomic<GuestFunction*>::is_always_lock_free);

// The slots in registration order (index = XamForwardedIndex / XbdmForwardedIndex).
extern XamForwardingSlot g_xam_forwarding_slots[kXamForwardedCount] asm(KIV_STRINGIFY(KIV_XAM_SLOTS_SYMBOL));
extern XbdmForwardingSlot g_xbdm_forwarding_slots[kXbdmForwardedCount] asm(KIV_STRINGIFY(KIV_XBDM_SLOTS_SYMBOL));

// The list heads: the slot registered last. Walking `next` visits the slots in reverse
// registration order, the order in which the binders check them.
XamForwardingSlot* XamForwardingListHead() noexcept;
XbdmForwardingSlot* XbdmForwardingListHead() noexcept;

// What an xam thunk runs when its slot has no body: logs the call (every call) and returns.
void ReportMissingXamBody(const XamForwardingSlot& slot) noexcept
    asm(KIV_STRINGIFY(KIV_REPORT_MISSING_XAM_BODY_SYMBOL));

}  // namespace kiv::kernel
