/*
 * Keeps the shim names in one macro list and expands it into a declaration for each, all with the
 * same guest-call signature.
 */
#pragma once
// The title shims with bodies in this module, for the host code and tests that call them directly.
#include "base/types.h"
#include "ppc/context.h"

// A name here yields only a declaration; its body comes from a KIV_SHIM_ENTRY of the same name,
// and calling a shim without one fails at link time.
#define KIV_TITLE_SHIMS(X)                                                                          \
  X(memcpy) X(memmove) X(memset) X(XMemSet128) X(memset_vmx) X(memchr) X(memcpy_s) X(memmove_s)    \
  X(strncmp) X(strncpy) X(strchr) X(strrchr) X(strstr) X(strtok) X(_stricmp) X(lstrcmpiA)          \
  X(strcpy_s) X(wcslen) X(wcscmp) X(wcsncmp) X(wcscoll) X(wcschr) X(wcsrchr) X(wcscpy) X(wcsncpy) \
  X(wcsncpy_s) X(wcsstr) X(atof) X(atan2) X(FindClose) X(MoveFileA) X(SetFileAttributesA)           \
  X(RemoveDirectoryA) X(GetFileType) X(DebugPrint) X(RtlAllocateHeap) X(RtlFreeHeap) X(RtlSizeHeap)           \
  X(RtlReAllocateHeap) X(ConvertThreadToFiber) X(ConvertFiberToThread) X(CreateFiber) X(DeleteFiber)    \
  X(SwitchToFiber)

// Has to agree with the signature and C linkage in KIV_SHIM_ENTRY.
#define KIV_DECLARE_TITLE_SHIM(name) extern "C" KIV_EXPORT void kivshim_##name(::kiv::ppc::PPCContext& ctx, ::kiv::u8* membase);
KIV_TITLE_SHIMS(KIV_DECLARE_TITLE_SHIM)
#undef KIV_DECLARE_TITLE_SHIM
