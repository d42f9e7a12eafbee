// Completion ports through their exports: the guest body, records in first-in first-out order, the
// time-outs, a waiter woken from another thread, and a file bound to a port posting its transfers.
#include <thread>

#include "file_exports_fixture.h"

namespace kiv::test {
namespace {

// The helpers start their output words at the sentinel, so a result still equal to kSentinel shows
// that the export left that word alone. They go through Call, so use them inside Run.
class CompletionPortTest : public FileExportsTest {
 protected:
  // The port handle comes back through a guest word. EXPECT does not stop the test, so a failed
  // create that writes nothing hands the sentinel on as the handle.
  u32 CreatePort(u32 count) {
    const u32 handle = SentinelWord();
    EXPECT_EQ(Call(&KIV_IMP(NtCreateIoCompletion), {handle, 0x1F0003, 0, count}), 0u);
    return Load(handle);
  }
  struct Removed {
    u32 status, key, context, iosb_status, iosb_information;
  };
  // With no timeout the export gets address 0 for the time-out record and waits until a record
  // arrives. A value of 0 polls, and a negative one is a relative wait in 100 ns units: -10'000 is
  // 1 ms.
  Removed Remove(u32 port, std::optional<s64> timeout) {
    const u32 key = SentinelWord();
    const u32 context = SentinelWord();
    const u32 iosb = SentinelStatusBlock();
    u32 timeout_record = 0;
    if (timeout) {
      timeout_record = Record(8);
      Store<u64>(timeout_record, static_cast<u64>(*timeout));
    }
    const u32 status = static_cast<u32>(Call(&KIV_IMP(NtRemoveIoCompletion), {port, key, context, iosb, timeout_record}));
    return {status, Load(key), Load(context), Load(iosb), Load(iosb + 4)};
  }
};

TEST_F(CompletionPortTest, TheBodyIsAnEmptyQueueWithItsMaximumCount) {
  Run([&] {
    for (u32 count : {0u, 1u, 8u}) {
      const u32 port = CreatePort(count);
      const ObjectPin pin = table().LookupByHandle(port);
      // ASSERT returns from the lambda, not from the test function, so the pin is never
      // dereferenced when the lookup fails.
      ASSERT_TRUE(pin);
      EXPECT_EQ(pin->GetKind(), ObjectKind::kIOCompletion);
      const u32 body = pin->GetBodyAddress();
      EXPECT_EQ(Host(body)[0], 4u);
      EXPECT_EQ(Load(body + 0x04), 0u);
      // An empty list head links to itself both ways: for the head at 0x08, the words at 0x08 and
      // 0x0C both hold body + 0x08.
      for (u32 list : {0x08u, 0x10u, 0x20u}) {
        EXPECT_EQ(Load(body + list), body + list);
        EXPECT_EQ(Load(body + list + 4), body + list);
      }
      EXPECT_EQ(Load(body + 0x18), 0u);
      // A requested maximum of 0 is stored as 1, so the three rounds read back 1, 1 and 8.
      EXPECT_EQ(Load(body + 0x1C), count != 0 ? count : 1u);
      Close(port);
    }
  });
}

TEST_F(CompletionPortTest, RecordsComeOutInTheOrderTheyWentIn) {
  Run([&] {
    const u32 port = CreatePort(0);
    for (u32 i = 1; i <= 3; ++i) {
      // Separate bases per field make a swapped field as visible as a swapped record: the second
      // one is 0x102, 0x202, 0x80000002, 0x302.
      ASSERT_EQ(Call(&KIV_IMP(NtSetIoCompletion), {port, 0x100 + i, 0x200 + i, 0x80000000u + i, 0x300 + i}), 0u);
    }
    for (u32 i = 1; i <= 3; ++i) {
      const Removed removed = Remove(port, 0);
      ASSERT_EQ(removed.status, 0u);
      EXPECT_EQ(removed.key, 0x100 + i);
      EXPECT_EQ(removed.context, 0x200 + i);
      EXPECT_EQ(removed.iosb_status, 0x80000000u + i);
      EXPECT_EQ(removed.iosb_information, 0x300 + i);
    }
    // Empty: a poll and a short relative wait time out and write nothing.
    for (s64 timeout : {s64{0}, s64{-10'000}}) {
      const Removed empty = Remove(port, timeout);
      EXPECT_EQ(empty.status, 0x102u);
      EXPECT_EQ(empty.key, kSentinel);
      EXPECT_EQ(empty.iosb_status, kSentinel);
    }
    // Outputs are optional.
    ASSERT_EQ(Call(&KIV_IMP(NtSetIoCompletion), {port, 1, 2, 3, 4}), 0u);
    // The zeroed record is a time-out of 0. Passing address 0 instead would make the call wait
    // forever if the queue were empty.
    const u32 zero = Record(8);
    EXPECT_EQ(Call(&KIV_IMP(NtRemoveIoCompletion), {port, 0, 0, 0, zero}), 0u);
    Close(port);
  });
}

TEST_F(CompletionPortTest, AWaitWithoutTimeOutEndsWhenAnotherThreadPosts) {
  Run([&] {
    const u32 port = CreatePort(0);
    std::thread poster([&] {
      // The delay makes it likely that Remove is already waiting. If the post comes first, the
      // record is simply taken from the queue and the expectations still hold.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(table().LookupByHandle(port)->As<IOCompletionObject>());
      table().LookupByHandle(port)->As<IOCompletionObject>()->Queue({7, 8, 9, 10});
    });
    const Removed removed = Remove(port, std::nullopt);
    // Join before leaving the lambda: the thread uses port by reference, and destroying a joinable
    // std::thread ends the process.
    poster.join();
    EXPECT_EQ(removed.status, 0u);
    EXPECT_EQ(removed.key, 7u);
    EXPECT_EQ(removed.iosb_information, 10u);
    Close(port);
  });
}

TEST_F(CompletionPortTest, HandlesAndOutputsAreCheckedFirst) {
  Run([&] {
    // A live handle of another object type is refused with the same status as 0x1234, which names
    // no object.
    const u32 event = *table().CreateEvent(true, false);
    EXPECT_EQ(Call(&KIV_IMP(NtSetIoCompletion), {event, 1, 2, 3, 4}), 0xC0000008u);
    EXPECT_EQ(Call(&KIV_IMP(NtRemoveIoCompletion), {event, 0, 0, 0, 0}), 0xC0000008u);
    EXPECT_EQ(Call(&KIV_IMP(NtSetIoCompletion), {0x1234, 1, 2, 3, 4}), 0xC0000008u);
    const u32 port = CreatePort(0);
    ASSERT_EQ(Call(&KIV_IMP(NtSetIoCompletion), {port, 1, 2, 3, 4}), 0u);
    // An output that cannot be written keeps the record queued.
    EXPECT_EQ(Call(&KIV_IMP(NtRemoveIoCompletion), {port, 0x10, 0, 0, 0}), 0xC0000005u);
    // Key 1 can only be the record posted above, which shows that the failed removal did not
    // consume it.
    EXPECT_EQ(Remove(port, 0).key, 1u);
    EXPECT_EQ(Call(&KIV_IMP(NtCreateIoCompletion), {0x10, 0, 0, 0}), 0xC0000005u);
    Close(port);
    Close(event);
  });
}

TEST_F(CompletionPortTest, ATableWithoutRoomFailsTheCreate) {
  Run([&] {
    // The limit is set to the present slot count. Creates may still succeed for a while, so the
    // loop goes on until one fails and keeps the handles for closing.
    table().SetSlotLimitForTesting(table().GetSlotCount());
    std::vector<u32> handles;
    u64 status = 0;
    const u32 handle = SentinelWord();
    while ((status = Call(&KIV_IMP(NtCreateIoCompletion), {handle, 0, 0, 0})) == 0) handles.push_back(Load(handle));
    EXPECT_GE(status, 0xC0000000u);
    for (u32 h : handles) Close(h);
  });
}

TEST_F(CompletionPortTest, AFileBoundByClass30PostsItsTransfers) {
  Run([&] {
    FaultFile* file = nullptr;
    const u32 handle = OpenFault(&file);
    const u32 port = CreatePort(0);
    const u32 completion = Record(8);
    // The record is the port handle followed by the key. That key returns with each transfer,
    // while the context is the read's own fourth argument.
    Store(completion, port);
    Store(completion + 4, 0xCAFE);
    const u32 iosb = SentinelStatusBlock();
    ASSERT_EQ(Call(&KIV_IMP(NtSetInformationFile), {handle, iosb, completion, 8, 30}), 0u);
    EXPECT_EQ(Load(iosb + 4), 8u);
    const u32 buffer = space().SystemHeapAlloc(0x100, 32, 1);
    ASSERT_EQ(Call(&KIV_IMP(NtReadFile), {handle, 0, 0, 0x4444, iosb, buffer, 0x40, 0}), 0u);
    // The error stays set for later reads too. The pointer is borrowed from the file object, so it
    // must not be used after Close(handle).
    file->read_error = Error(1, "device", 0xC0000185);
    EXPECT_EQ(Call(&KIV_IMP(NtReadFile), {handle, 0, 0, 0x5555, iosb, buffer, 0x40, 0}), 0xC0000185u);
    const Removed first = Remove(port, 0);
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(first.key, 0xCAFEu);
    EXPECT_EQ(first.context, 0x4444u);
    EXPECT_EQ(first.iosb_status, 0u);
    EXPECT_EQ(first.iosb_information, 0x40u);
    // A read that ends in an error still posts.
    const Removed second = Remove(port, 0);
    EXPECT_EQ(second.context, 0x5555u);
    EXPECT_EQ(second.iosb_status, 0xC0000185u);
    // Binding to a handle that is no port fails with its status block written.
    Store(completion, handle);
    EXPECT_EQ(Call(&KIV_IMP(NtSetInformationFile), {handle, iosb, completion, 8, 30}), 0xC0000008u);
    EXPECT_EQ(Load(iosb), 0xC0000008u);
    EXPECT_EQ(Load(iosb + 4), 8u);
    Close(handle);
    Close(port);
  });
}

}  // namespace
}  // namespace kiv::test
