// Copies that lose their guest pages after the range check: the recoverable routines stop at the
// page that faulted and report it, the access-violation handler's own recovery still comes first,
// and a checked copy racing a thread that takes the pages away fails instead of ending the process.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest_memory/guest_memory_testing.h"
#include "kernel/memory/access_violation.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_copy.h"

namespace kiv::kernel {
namespace {

constexpr u32 kBlock = 0x50000000;  // three 64 KiB pages in the 0x40000000 heap
constexpr u32 kPage = 0x10000;

class LostPagesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    memory_ = GuestMemoryTesting::Make(space_);
    heap_ = space_.LookupHeap(kBlock);
    ASSERT_TRUE(heap_->AllocFixed(kBlock, 3 * kPage, kPage, kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite));
  }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  uintptr_t HostAddress(u32 address) { return reinterpret_cast<uintptr_t>(Host(address)); }
  // Takes the access of the middle page away as a racing guest thread would, after the check.
  void LoseMiddlePage(u32 protect = 0) { ASSERT_TRUE(heap_->Protect(kBlock + kPage, kPage, protect)); }

  GuestAddressSpace space_;
  GuestMemoryTesting::Pointer memory_;
  BaseHeap* heap_ = nullptr;
};

// Each routine runs from the first page into the lost middle one, starting at several offsets so
// that its 16- and 32-byte blocks meet the page edge aligned and unaligned.
TEST_F(LostPagesTest, RoutinesStopAtTheLostPageAndKeepWhatTheyCopied) {
  std::memset(Host(kBlock), 'a', 3 * kPage);
  LoseMiddlePage();
  const uintptr_t lost = HostAddress(kBlock + kPage);
  const FaultNote note_before = GetFaultNote();
  for (u32 back : {0x1000u, 0x1001u, 0x40u, 0x33u, 0x8u, 0x1u}) {
    SCOPED_TRACE(fmt::format("starting 0x{:X} bytes before the lost page", back));
    const u32 start = kBlock + kPage - back;
    std::vector<u8> out(back + 0x100, 0);
    // Guest to host.
    const uintptr_t read_fault = kiv_guest_copy(out.data(), Host(start), out.size());
    EXPECT_GE(read_fault, lost);
    EXPECT_LT(read_fault, lost + 32);
    // Everything before the faulting block arrived.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), back & ~31u), std::string(back & ~31u, 'a'));
    // Host to guest: the first page takes the bytes, the lost page none.
    std::vector<u8> in(back + 0x100, 'b');
    ASSERT_TRUE(heap_->Protect(kBlock + kPage, kPage, kProtectRead));  // read-only: a write fault
    const uintptr_t write_fault = kiv_guest_copy(Host(start), in.data(), in.size());
    EXPECT_GE(write_fault, lost);
    EXPECT_LT(write_fault, lost + 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(start)), back & ~31u), std::string(back & ~31u, 'b'));
    LoseMiddlePage();
    std::memset(Host(start), 'a', back);
    // Strings of 8-bit and 16-bit units that run into the lost page.
    std::string text(back + 0x100, '\0');
    size_t length = 7;
    const uintptr_t string_fault = kiv_guest_copy_string(text.data(), Host(start), text.size(), &length);
    EXPECT_GE(string_fault, lost);
    EXPECT_LT(string_fault, lost + 16);
    EXPECT_EQ(length, 7u);  // written only on success
    std::u16string units((back + 0x100) / 2, u'\0');
    const uintptr_t string16_fault = kiv_guest_copy_string16(units.data(), Host(start), units.size(), &length);
    EXPECT_GE(string16_fault, lost);  // also for the unit that straddles the edge from an odd start
    EXPECT_LT(string16_fault, lost + 16);
  }
  // Nothing crashed, so the note is as it was.
  EXPECT_EQ(GetFaultNote().valid, note_before.valid);
  EXPECT_EQ(GetFaultNote().guest_address, note_before.guest_address);
}

TEST_F(LostPagesTest, RoutinesReturnZeroAndTheirLengthsWhenNothingIsLost) {
  const char text[] = "a guest string that is longer than one block of sixteen";
  std::memcpy(Host(kBlock + 3), text, sizeof(text));
  std::string out(200, '\0');
  size_t length = 0;
  EXPECT_EQ(kiv_guest_copy_string(out.data(), Host(kBlock + 3), out.size(), &length), 0u);
  EXPECT_EQ(out.substr(0, length), text);
  EXPECT_EQ(kiv_guest_copy_string(out.data(), Host(kBlock + 3), 5, &length), 0u);
  EXPECT_EQ(length, 5u);
  // Big-endian units, with the zero unit after 19 of them.
  for (int i = 0; i < 19; ++i) {
    Host(kBlock + 0x101)[2 * i] = 0x30;
    Host(kBlock + 0x101)[2 * i + 1] = static_cast<u8>(0x41 + i);
  }
  Host(kBlock + 0x101)[38] = 0;
  Host(kBlock + 0x101)[39] = 0;
  std::u16string units(64, u'\0');
  EXPECT_EQ(kiv_guest_copy_string16(units.data(), Host(kBlock + 0x101), units.size(), &length), 0u);
  ASSERT_EQ(length, 19u);
  EXPECT_EQ(units[0], u'\x3041');
  EXPECT_EQ(units[18], u'\x3053');
  // Every length a copy splits into blocks and tails.
  std::vector<u8> source(700), copied(700);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<u8>(i * 7 + 1);
  std::memcpy(Host(kBlock + 0x1000), source.data(), source.size());
  for (size_t count = 0; count <= source.size(); count += (count < 140 ? 1 : 37)) {
    std::fill(copied.begin(), copied.end(), 0);
    ASSERT_EQ(kiv_guest_copy(copied.data(), Host(kBlock + 0x1000), count), 0u);
    EXPECT_EQ(std::memcmp(copied.data(), source.data(), count), 0) << count;
    EXPECT_EQ(copied[count % copied.size()], count == copied.size() ? copied[0] : 0) << count;
  }
}

TEST_F(LostPagesTest, StaleHostProtectionInsideACopyIsStillRecovered) {
  std::memset(Host(kBlock), 'c', 3 * kPage);
  const StaleProtectionRecoveries before = PeekStaleProtectionRecoveries();
  // The heaps say read-write; only the host protection went stale.
  ASSERT_EQ(mprotect(Host(kBlock + kPage), kPage, PROT_NONE), 0);
  std::vector<u8> out(2 * kPage);
  ASSERT_TRUE(memory_->CopyFrom(kBlock + kPage / 2, out));
  EXPECT_EQ(out[kPage], 'c');
  EXPECT_GT(PeekStaleProtectionRecoveries().count, before.count);
}

// The guest-visible part: each checked call over the racing range either succeeds or names one of
// the range's pages as the range check does.
TEST_F(LostPagesTest, CheckedCopiesRacingLostPagesFailAndTheProcessLivesOn) {
  std::memset(Host(kBlock), 'd', 3 * kPage);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  // Lets the copier finish `count` more calls: a call that starts after a change sees all of it.
  auto let_calls_pass = [&](int count) {
    const int target = calls.load() + count;
    while (calls.load() < target) std::this_thread::yield();
  };
  std::thread taker([&] {
    for (int round = 0; round < 200; ++round) {
      // Inaccessible and decommitted, then committed read-write again (the pages keep their
      // bytes), read-only (writes lose the pages, reads keep them) and read-write.
      EXPECT_TRUE(heap_->Protect(kBlock + kPage, 2 * kPage, 0));
      EXPECT_TRUE(heap_->Decommit(kBlock + kPage, 2 * kPage));
      let_calls_pass(2);
      EXPECT_TRUE(heap_->AllocFixed(kBlock + kPage, 2 * kPage, kPage, kAllocCommit, kProtectRead | kProtectWrite));
      let_calls_pass(1);
      EXPECT_TRUE(heap_->Protect(kBlock + kPage, 2 * kPage, kProtectRead));
      let_calls_pass(1);
      EXPECT_TRUE(heap_->Protect(kBlock + kPage, 2 * kPage, kProtectRead | kProtectWrite));
    }
    done.store(true);
  });
  const std::string lost_second = fmt::format("guest page 0x{:08X} is not mapped with the needed access", kBlock + kPage);
  const std::string lost_third =
      fmt::format("guest page 0x{:08X} is not mapped with the needed access", kBlock + 2 * kPage);
  int failures = 0;
  auto expect_success_or_lost_page = [&](const auto& result) {
    if (!result) {
      ++failures;
      EXPECT_TRUE(result.error().message == lost_second || result.error().message == lost_third)
          << result.error().message;
    }
    calls.fetch_add(1);
  };
  std::vector<u8> buffer(3 * kPage, 'e');
  while (!done.load()) {
    expect_success_or_lost_page(memory_->CopyFrom(kBlock, buffer));
    expect_success_or_lost_page(memory_->CopyTo(kBlock, buffer));
    expect_success_or_lost_page(memory_->ReadString(kBlock + 0x100, 3 * kPage - 0x100));
    expect_success_or_lost_page(memory_->ReadString16(kBlock + 0x101, (3 * kPage - 0x102) / 2));
  }
  taker.join();
  EXPECT_GE(failures, 200);  // every round has a whole call inside its inaccessible stretch
  EXPECT_TRUE(memory_->CopyFrom(kBlock, buffer));
}

}  // namespace
}  // namespace kiv::kernel
