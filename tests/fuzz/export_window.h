#pragma once
// A guest window for export harnesses: one address space for the program with a bound guest
// thread, and four 64 KiB pages at 0x40000000: read-write, read-only, no access, and a read-write
// sentinel page that inputs never name, so a write outside the checked ranges shows there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/types.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/thread_state.h"
#include "ppc/context.h"

namespace kiv::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

class ExportWindow {
 public:
  static constexpr u32 kPage = 0x10000;
  static constexpr u32 kReadWrite = 0x40000000;
  static constexpr u32 kReadOnly = kReadWrite + kPage;
  static constexpr u32 kNoAccess = kReadOnly + kPage;
  static constexpr u32 kSentinel = kNoAccess + kPage;
  static constexpr u8 kSentinelByte = 0x5A;

  static ExportWindow& Get() {
    static ExportWindow* const window = new ExportWindow();  // lives until the process ends
    return *window;
  }

  u8* Host(u32 address) const { return space_.GetVirtualMembase() + address; }
  ppc::PPCContext& Context() { return *thread_->GetContext(); }
  // Registers r3 to r7; returns r3.
  u64 Call(ppc::PPCFunc* f, u64 r3, u64 r4 = 0, u64 r5 = 0, u64 r6 = 0, u64 r7 = 0) {
    ppc::PPCContext& ctx = Context();
    ctx.r3 = r3, ctx.r4 = r4, ctx.r5 = r5, ctx.r6 = r6, ctx.r7 = r7;
    f(ctx, space_.GetVirtualMembase());
    return ctx.r3;
  }
  // The read-write page from the input's bytes (the rest zero), the read-only page from `read_only`.
  void Fill(const u8* data, size_t size, const u8* read_only = nullptr, size_t read_only_size = 0) {
    std::memset(Host(kReadWrite), 0, kPage);
    if (size) std::memcpy(Host(kReadWrite), data, size < kPage ? size : kPage);  // an empty input may be null
    kernel::BaseHeap* heap = space_.LookupHeap(kReadOnly);
    Check(heap->Protect(kReadOnly, kPage, kernel::kProtectRead | kernel::kProtectWrite));
    std::memset(Host(kReadOnly), 0xA5, kPage);
    if (read_only_size > kPage) read_only_size = kPage;
    if (read_only) std::memcpy(Host(kReadOnly + kPage - read_only_size), read_only, read_only_size);
    Check(heap->Protect(kReadOnly, kPage, kernel::kProtectRead));
  }
  void CheckSentinel() const {
    const u8* p = Host(kSentinel);
    for (u32 i = 0; i < kPage; ++i) Check(p[i] == kSentinelByte);
  }
  // An address an input chooses: in or around the first three pages, 0, or any word outside the
  // sentinel page.
  static u32 Address(u32 selector, u32 word) {
    switch (selector % 4) {
      case 0: return 0;
      case 1: return kReadWrite + word % (3 * kPage);
      case 2: return kNoAccess - 1 - word % 0x40;  // just before the end of what can be read
      default: return word >= kSentinel && word < kSentinel + kPage ? word - kPage : word;
    }
  }

 private:
  ExportWindow() {
    if (!space_.Initialize()) std::abort();
    kernel::BaseHeap* heap = space_.LookupHeap(kReadWrite);
    Check(heap->AllocFixed(kReadWrite, 4 * kPage, kPage, kernel::kAllocReserve, 0));
    Check(heap->AllocFixed(kReadWrite, 2 * kPage, kPage, kernel::kAllocCommit,
                           kernel::kProtectRead | kernel::kProtectWrite));
    Check(heap->AllocFixed(kSentinel, kPage, kPage, kernel::kAllocCommit, kernel::kProtectRead | kernel::kProtectWrite));
    std::memset(Host(kSentinel), kSentinelByte, kPage);
    thread_ = std::make_unique<kernel::ThreadState>(1, kReadWrite + kPage - 0x1000, 0, &space_, nullptr);
    kernel::ThreadState::Bind(thread_.get());
  }

  kernel::GuestAddressSpace space_;
  std::unique_ptr<kernel::ThreadState> thread_;
};

}  // namespace kiv::fuzz
