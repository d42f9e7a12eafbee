// The executive read/write lock through its guest entries: shared entry, writers queued behind
// readers and readers behind a waiting writer, and each hand-over of the release.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "export_fixture.h"
#include "support/platform_wait_helpers.h"

KIV_DECLARE_IMP(ExInitializeReadWriteLock);
KIV_DECLARE_IMP(ExAcquireReadWriteLockExclusive);
KIV_DECLARE_IMP(ExTryToAcquireReadWriteLockExclusive);
KIV_DECLARE_IMP(ExAcquireReadWriteLockShared);
KIV_DECLARE_IMP(ExTryToAcquireReadWriteLockShared);
KIV_DECLARE_IMP(ExReleaseReadWriteLock);
KIV_DECLARE_IMP(KfAcquireSpinLock);
KIV_DECLARE_IMP(KfReleaseSpinLock);

namespace kiv::test {
namespace {

class ReadWriteLockExports : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    lock_ = Guest(56);
    Call(KIV_EXPORT_ENTRY(ExInitializeReadWriteLock), {lock_});
  }
  void TearDown() override {
    for (auto& thread : threads_) thread.join();
    ExportTest::TearDown();
  }
  // A thread that takes the lock and then says so.
  std::atomic<bool>& Acquire(ppc::PPCFunc* entry) {
    auto& entered = entered_.emplace_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>* flag = entered.get();
    threads_.emplace_back([this, entry, flag] {
      GuestCaller call(space_, runtime_, Guest(kPCRSize));
      call(entry, {lock_});
      *flag = true;
    });
    return *flag;
  }
  void Release() { Call(KIV_EXPORT_ENTRY(ExReleaseReadWriteLock), {lock_}); }
  // The counters, read under the record's own spin lock as the exports change them.
  u32 Counter(u32 offset) {
    const u64 irql = Call(KIV_EXPORT_ENTRY(KfAcquireSpinLock), {lock_ + 52});
    const u32 value = Load(lock_ + offset);
    Call(KIV_EXPORT_ENTRY(KfReleaseSpinLock), {lock_ + 52, irql});
    return value;
  }
  s32 Count() { return static_cast<s32>(Counter(0)); }
  u32 WritersWaiting() { return Counter(4); }
  u32 ReadersWaiting() { return Counter(8); }
  u32 ReadersInside() { return Counter(12); }

  u32 lock_ = 0;
  std::vector<std::unique_ptr<std::atomic<bool>>> entered_;
  std::vector<std::thread> threads_;
};

constexpr auto kShared = KIV_EXPORT_ENTRY(ExAcquireReadWriteLockShared);
constexpr auto kExclusive = KIV_EXPORT_ENTRY(ExAcquireReadWriteLockExclusive);

TEST_F(ReadWriteLockExports, Initialization) {
  EXPECT_EQ(Count(), -1);
  EXPECT_EQ(membase()[lock_ + 16], 1u);  // synchronization event
  EXPECT_EQ(membase()[lock_ + 32], 5u);  // semaphore
  EXPECT_EQ(Load(lock_ + 48), 0x7FFFFFFFu);
  EXPECT_EQ(Load(lock_ + 52), 0u);
}

TEST_F(ReadWriteLockExports, HandOvers) {
  // Two readers share it.
  ASSERT_TRUE(WaitUntil([&, &a = Acquire(kShared)] { return a.load(); }));
  ASSERT_TRUE(WaitUntil([&, &b = Acquire(kShared)] { return b.load(); }));
  EXPECT_EQ(ReadersInside(), 2u);
  // A writer waits, and a reader that comes after it waits behind it.
  std::atomic<bool>& writer = Acquire(kExclusive);
  ASSERT_TRUE(WaitUntil([&] { return WritersWaiting() == 1; }));
  std::atomic<bool>& late_reader = Acquire(kShared);
  ASSERT_TRUE(WaitUntil([&] { return ReadersWaiting() == 1; }));
  EXPECT_FALSE(writer.load());
  EXPECT_FALSE(late_reader.load());
  // The last reader out hands the lock to the writer.
  Release();
  EXPECT_EQ(ReadersInside(), 1u);
  EXPECT_FALSE(writer.load());
  Release();
  ASSERT_TRUE(WaitUntil([&] { return writer.load(); }));
  EXPECT_EQ(WritersWaiting(), 0u);
  EXPECT_FALSE(late_reader.load());
  // The writer out lets every waiting reader in.
  std::atomic<bool>& second_late_reader = Acquire(kShared);
  ASSERT_TRUE(WaitUntil([&] { return ReadersWaiting() == 2; }));
  Release();
  ASSERT_TRUE(WaitUntil([&] { return late_reader.load() && second_late_reader.load(); }));
  EXPECT_EQ(ReadersInside(), 2u);
  EXPECT_EQ(ReadersWaiting(), 0u);
  Release();
  Release();
  EXPECT_EQ(Count(), -1);
  EXPECT_EQ(ReadersInside(), 0u);
  // A writer out with only writers waiting hands over to one of them.
  ASSERT_TRUE(WaitUntil([&, &first = Acquire(kExclusive)] { return first.load(); }));
  std::atomic<bool>& next = Acquire(kExclusive);
  ASSERT_TRUE(WaitUntil([&] { return WritersWaiting() == 1; }));
  Release();
  ASSERT_TRUE(WaitUntil([&] { return next.load(); }));
  Release();
  EXPECT_EQ(Count(), -1);
  EXPECT_EQ(Load(lock_ + 52), 0u);
  EXPECT_EQ(Irql(), 0u);
}

TEST_F(ReadWriteLockExports, TryForms) {
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockExclusive), {lock_}), 1u);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockShared), {lock_}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockExclusive), {lock_}), 0u);
  Release();
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockShared), {lock_}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockShared), {lock_}), 1u);
  EXPECT_EQ(ReadersInside(), 2u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockExclusive), {lock_}), 0u);
  Release();
  Release();
  EXPECT_EQ(Count(), -1);
  // The IRQL comes back below 2 and stays at 2 above it.
  Irql() = 1;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(ExTryToAcquireReadWriteLockShared), {lock_}), 1u);
  EXPECT_EQ(Irql(), 1u);
  Irql() = 3;
  Release();
  EXPECT_EQ(Irql(), 2u);
}

}  // namespace
}  // namespace kiv::test
