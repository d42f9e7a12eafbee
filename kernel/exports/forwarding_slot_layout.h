/* Layout of the forwarding slots as the thunks see it. Plain preprocessor constants, because the
 * thunks are assembly; forwarding_slots.h checks them against the C++ records. */
#pragma once

#define KIV_XAM_SLOT_SIZE 32
#define KIV_XAM_SLOT_BODY 16

#define KIV_XBDM_SLOT_SIZE 40
#define KIV_XBDM_SLOT_DEFAULT_BODY 16
#define KIV_XBDM_SLOT_BOUND_BODY 24

/* Assembly names of the slot arrays and of the missing-body report. */
#define KIV_XAM_SLOTS_SYMBOL kiv_xam_forwarding_slots
#define KIV_XBDM_SLOTS_SYMBOL kiv_xbdm_forwarding_slots
#define KIV_REPORT_MISSING_XAM_BODY_SYMBOL kiv_report_missing_xam_body

#define KIV_STRINGIFY_(x) #x
#define KIV_STRINGIFY(x) KIV_STRINGIFY_(x)
