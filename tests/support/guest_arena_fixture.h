#pragma once
// Calls exports through their guest entries (CallExport) on a real guest address space
// of the test's own: a committed read-write arena for records and buffers, then a read-only page and
// a no-access page, so that tests can prove what an export reads, writes and refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "base/types.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_symbols.h"
#include "ppc/context.h"
#include "support/call_export.h"

namespace kiv::test {

class GuestArenaFixture : public ::testing::Test {
 public:
  static constexpr u32 kArena = 0x40000000;        // read-write, 64 MiB
  static constexpr u32 kArenaSize = 0x04000000;
  static constexpr u32 kReadOnlyPage = 0x44000000;  // 64 KiB, filled with 0xA5
  static constexpr u32 kNoAccessPage = 0x44010000;  // 64 KiB, reserved without access
  static constexpr u32 kPageSize = 0x10000;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls the export with arguments 1 to 8 in r3 to r10 and 9 and up in the caller's parameter
  // area (8-byte slots from r1 + 0x50); returns all 64 bits of r3.
  u64 Call(ppc::PPCFunc* function, std::initializer_list<u64> args) { return (*call_)(function, args); }
  // The register file as the last call left it.
  ppc::PPCContext& context() noexcept { return call_->context(); }
  void RequestStop() noexcept { call_->RequestStop(); }

  // A fresh arena block of `size` bytes filled with `fill`, 64-byte aligned plus `misalign`, with
  // at least 64 untouched bytes on both sides.
  u32 Alloc(u32 size, u8 fill = 0xCC, u32 misalign = 0);
  // A fresh block holding the bytes.
  u32 Place(std::span<const u8> bytes, u32 misalign = 0);
  u32 Place(std::initializer_list<u8> bytes) { return Place(std::span<const u8>(bytes.begin(), bytes.size())); }
  u32 PlaceString(const char* text) { return Place(std::span<const u8>(reinterpret_cast<const u8*>(text), std::strlen(text))); }

  u8* Host(u32 address) const noexcept { return space_.GetVirtualMembase() + address; }
  std::vector<u8> Read(u32 address, u32 length) const { return std::vector<u8>(Host(address), Host(address) + length); }
  void Write(u32 address, std::span<const u8> bytes) { std::memcpy(Host(address), bytes.data(), bytes.size()); }
  u32 Load32(u32 address) const noexcept;
  u64 Load64(u32 address) const noexcept;
  void Store32(u32 address, u32 value) noexcept;

  kernel::GuestAddressSpace space_;

 private:
  std::optional<CallExport> call_;
  u32 next_ = kArena + 0x1000;
};

}  // namespace kiv::test

// The guest entry of an export, for Call.
#define KIV_EXPORT_ENTRY(name) (&KIV_IMP(name))
