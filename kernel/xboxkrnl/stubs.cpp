// The logging stubs of the xboxkrnl.exe exports that have no implementation yet.
#include "kernel/xboxkrnl/logging_stub.h"

#define KIV_XBOXKRNL_STUB_Stub(name) KIV_LOGGING_STUB(name)
#define KIV_XBOXKRNL_STUB_Implemented(name)
#define KIV_XBOXKRNL_STUB_Variable(name)
#define KIV_XBOXKRNL_EXPORT(ordinal, name, kind) KIV_XBOXKRNL_STUB_##kind(name)
#include "kernel/modules/export_xboxkrnl.inc"
#undef KIV_XBOXKRNL_EXPORT

// xam.xex ordinal 480 belongs to the guest printf family of the kernel exports; it reports itself
// until the printf engine is in place.
KIV_LOGGING_STUB(XamDbgPrint)
