#pragma once
// The memory exports through their guest entries, on a guest thread of a test title of the test's
// own (so every test starts from the heaps' initial state). Out words live in the call's scratch
// block; test bodies run inside Run.
#include <gtest/gtest.h>

#include <functional>

#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"
#include "support/test_title.h"

namespace kiv::test {

class MemoryExportTest : public ::testing::Test {
 protected:
  // Runs the body on a guest thread of the title, where Call reaches the exports.
  void Run(const std::function<void()>& body) {
    title_.Run([&](CallExport& call) {
      call_ = &call;
      body();
      call_ = nullptr;
    });
  }

  u32 Call(ppc::PPCFunc* function, std::initializer_list<u64> args = {}) {
    return static_cast<u32>((*call_)(function, args));
  }
  CallExport& call() { return *call_; }
  TestTitle& title() { return title_; }
  kernel::GuestAddressSpace& space() { return title_.space(); }

  // Guest words in the scratch block for the exports' pointer arguments.
  u32 word(u32 index) const { return call_->base() + 4 * index; }
  u32 Load(u32 address) const { return call_->Load<u32>(address); }
  void Store(u32 address, u32 value) { call_->Store<u32>(address, value); }
  u8* Host(u32 address) { return space().GetVirtualMembase() + address; }

  u32 GuestProtect(u32 address) {
    u32 protect = 0;
    EXPECT_TRUE(space().LookupHeap(address)->QueryProtect(address, &protect));
    return protect;
  }
  kernel::HeapAllocation Region(u32 address) {
    kernel::HeapAllocation info{};
    EXPECT_TRUE(space().LookupHeap(address)->QueryRegionInfo(address, &info));
    return info;
  }
  bool AllZero(u32 address, u32 length) {
    const u8* bytes = Host(address);
    for (u32 i = 0; i < length; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }

 private:
  TestTitle title_;
  CallExport* call_ = nullptr;
};

}  // namespace kiv::test
