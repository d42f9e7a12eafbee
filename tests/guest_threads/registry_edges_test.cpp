/*
 * Tests what the thread registry does with threads whose handle is closed early, with handles that
 * name no thread, and with waits on handles it can't accept. Each test parks a thread on a flag,
 * makes its checks while the thread can't have ended, then sets the flag and waits for the thread
 * to finish.
 */
#include <atomic>

#include "kernel/objects/waits.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

TEST_F(ThreadTest, ARunningThreadStaysRegisteredUntilItAlsoFinishes) {
  std::atomic<bool> go{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(go, &handle);
  const u32 id = thread->GetThreadID();
  EXPECT_EQ(id, 1u);  // the first thread of the registry
  ASSERT_TRUE(table_->CloseHandle(handle));
  ThreadReference kept = registry_->FindThreadByID(id);
  ASSERT_TRUE(kept);  // the running thread holds its own reference to its object
  const u32 kthread = kept->GetGuestObject();
  EXPECT_EQ(Word(kthread + 0x04), 0u);
  // The closed handle can no longer be joined, so the end is awaited by polling the registry for
  // the ID.
  go = true;
  while (registry_->FindThreadByID(id)) std::this_thread::yield();
  EXPECT_EQ(Word(kthread + 0x04), 1u);  // the counted reference keeps the KTHREAD readable
  kept = ThreadReference();
}

TEST_F(ThreadTest, HandlesOfOtherKindsFindNoThreadAndTheCallerFindsItself) {
  const u32 event = table_->CreateEvent(true, false).value();
  EXPECT_FALSE(registry_->FindThreadByHandle(event));
  std::atomic<bool> go{false};
  KernelThread* self_found = nullptr;
  u32 handle = 0;
  StartWaiting(go, &handle, [&](KernelThread&) { self_found = registry_->FindThreadByHandle(0xFFFFFFFE).get(); });
  KernelThread* thread = registry_->FindThreadByHandle(handle).get();
  go = true;
  Join(handle);
  EXPECT_EQ(self_found, thread);
  const u32 handles[] = {event, 0xF8000FFC};
  EXPECT_EQ(registry_->WaitForMultipleObjects(handles, 1, 0, 0, 0, nullptr), 0xC000000Du);
  // A single wait on an unknown handle answers invalid handle, while the wait on a list answers
  // invalid parameter.
  EXPECT_EQ(registry_->WaitForObject(0xF8000FFC, 0, 0, 0, nullptr), 0xC0000008u);
  ASSERT_TRUE(table_->CloseHandle(handle));
  ASSERT_TRUE(table_->CloseHandle(event));
}

}  // namespace
}  // namespace kiv::test
