#pragma once
// The memory exports through their guest entries on an address space of the test's own, so that
// every test starts from the heaps' initial state. Out words live in the call's scratch block.
#include <gtest/gtest.h>

#include <optional>

#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"

namespace kiv::test {

class MemoryExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    runtime_.emplace(&space_);
    call_.emplace(space_, &*runtime_);
  }
  void TearDown() override {
    call_.reset();
    runtime_.reset();
  }

  u32 Call(ppc::PPCFunc* function, std::initializer_list<u64> args = {}) {
    return static_cast<u32>((*call_)(function, args));
  }
  CallExport& call() { return *call_; }
  kernel::GuestAddressSpace& space() { return space_; }
  kernel::TitleRuntime& runtime() { return *runtime_; }

  // Guest words in the scratch block for the exports' pointer arguments.
  u32 word(u32 index) const { return call_->base() + 4 * index; }
  u32 Load(u32 address) const { return call_->Load<u32>(address); }
  void Store(u32 address, u32 value) { call_->Store<u32>(address, value); }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }

  u32 GuestProtect(u32 address) {
    u32 protect = 0;
    EXPECT_TRUE(space_.LookupHeap(address)->QueryProtect(address, &protect));
    return protect;
  }
  kernel::HeapAllocation Region(u32 address) {
    kernel::HeapAllocation info{};
    EXPECT_TRUE(space_.LookupHeap(address)->QueryRegionInfo(address, &info));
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
  kernel::GuestAddressSpace space_;
  std::optional<kernel::TitleRuntime> runtime_;
  std::optional<CallExport> call_;
};

}  // namespace kiv::test
