// The logging stubs of the xam.xex exports that neither kivxam nor this module implements.
#include "kernel/xboxkrnl/logging_stub.h"

#define KIV_XAM_STUB_Stub(name) KIV_LOGGING_STUB(name)
#define KIV_XAM_STUB_Forwarded(name)
#define KIV_XAM_STUB_Implemented(name)
#define KIV_XAM_STUB_Variable(name)
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) KIV_XAM_STUB_##body(name)
#include "kernel/modules/export_xam.inc"
#undef KIV_XAM_EXPORT
