// The logging stubs of the xboxkrnl.exe exports that have no implementation yet.
#include "kernel/xboxkrnl/logging_stub.h"

#define KIV_XBOXKRNL_STUB_Stub(name) KIV_LOGGING_STUB(name)
#define KIV_XBOXKRNL_STUB_Implemented(name)
#define KIV_XBOXKRNL_STUB_Variable(name)
#define KIV_XBOXKRNL_EXPORT(ordinal, name, body, stops, returns) KIV_XBOXKRNL_STUB_##body(name)
#include "kernel/modules/export_xboxkrnl.inc"
#undef KIV_XBOXKRNL_EXPORT
