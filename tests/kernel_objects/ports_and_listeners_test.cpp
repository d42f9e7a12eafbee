// Completion ports, symbolic links, notification listeners and the broadcaster.
#include <utility>
#include <vector>

#include "base/capture_sink.h"
#include "base/clock.h"
#include "base/platform/wait.h"
#include "kernel/objects/notification_broadcaster.h"
#include "object_fixture.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

// Record i carries i to i + 3 in its four fields, so record 5 is {5, 6, 7, 8}; a lost, repeated or
// reordered record, or two swapped fields, makes a comparison fail.
TEST_F(ObjectTableTest, PortsKeepEveryRecordInOrder) {
  IOCompletionObject port;
  constexpr u32 kRecords = 1100;  // more than the console's semaphore limit of 1024
  for (u32 i = 0; i < kRecords; ++i) port.Queue({i, i + 1, i + 2, i + 3});
  for (u32 i = 0; i < kRecords; ++i) {
    // A fresh zeroed record for each pass, so values left by the pass before cannot satisfy the
    // checks.
    IONotification record{};
    ASSERT_TRUE(port.Wait(0, &record)) << i;
    EXPECT_EQ(record.completion_key, i);
    EXPECT_EQ(record.apc_context, i + 1);
    EXPECT_EQ(record.status, i + 2);
    EXPECT_EQ(record.information, i + 3);
  }
  IONotification record{};
  // As many records came out as went in, so a poll must now fail; a record delivered twice would
  // show here.
  EXPECT_FALSE(port.Wait(0, &record));
  const s64 past = static_cast<s64>(Clock::QueryGuestSystemTime()) - 1;
  EXPECT_FALSE(port.Wait(past, &record));  // an absolute time already past: at once
}

TEST_F(ObjectTableTest, SymbolicLinksKeepTheirStrings) {
  const u32 handle =
      table().Insert(KernelObject::Make<SymbolicLinkObject>("\\??\\game:", "\\Device\\Harddisk0\\Partition1"),
                     {"\\??\\game:"}).value();
  ObjectPin pin = table().LookupByHandle(handle);
  // Asserted before the casts below, which rely on the object being of this kind.
  ASSERT_EQ(pin->GetKind(), ObjectKind::kSymbolicLink);
  EXPECT_EQ(pin->As<SymbolicLinkObject>()->GetLinkName(), "\\??\\game:");
  EXPECT_EQ(pin->As<SymbolicLinkObject>()->GetTarget(), "\\Device\\Harddisk0\\Partition1");
  // The name went in as "game" and is opened as "GAME": names in the table match without regard to
  // case.
  EXPECT_EQ(table().OpenByName("\\??\\GAME:").has_value(), true);
}

TEST(NotifyListener, FilterByAreaAndVersion) {
  // The first argument is a mask with bit n standing for area n, the second the highest version
  // accepted. An id holds its area from bit 25 and its version in the nine bits from bit 16, so
  // 0x02000009 is area 1 and 0x00010009 is version 1.
  NotifyListenerObject listener(1, 0);
  listener.Enqueue(9, 1);
  listener.Enqueue(0x00010009, 2);  // version 1
  listener.Enqueue(0x02000009, 3);  // area 1
  u32 id = 0, data = 0;
  ASSERT_TRUE(listener.Dequeue(&id, &data));
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(data, 1u);
  // Only the first id passed both filters; the other two left nothing in the queue.
  EXPECT_FALSE(listener.Dequeue(&id, &data));

  NotifyListenerObject wide(~u64{0}, 0x1FF);
  wide.Enqueue(0x7FFF0001, 4);  // area 63, version 511
  EXPECT_TRUE(wide.DequeueByID(0x7FFF0001, &data));
  EXPECT_EQ(data, 4u);
}

TEST(NotifyListener, DequeueByIDTakesTheOldestMatchAndTheEventFollowsTheQueue) {
  NotifyListenerObject listener(1, 0);
  platform::WaitHandle* event = listener.GetWaitHandle();
  EXPECT_EQ(platform::Wait(event, false, 0), platform::WaitResult::kTimeout);
  // Repeated ids and even identical pairs are separate entries, and nothing is merged. Both ids
  // have area 0 and version 0, so they pass the filter.
  for (auto [id, data] : {std::pair{9u, 1u}, {9u, 0u}, {10u, 1u}, {10u, 1u}}) listener.Enqueue(id, data);
  EXPECT_EQ(platform::Wait(event, false, 0), platform::WaitResult::kSuccess);
  u32 data = 9;
  // Takes the third entry out of the middle of the queue: the older {10, 1} goes, the newer one
  // and both 9s stay in order.
  ASSERT_TRUE(listener.DequeueByID(10, &data));
  EXPECT_EQ(data, 1u);
  EXPECT_FALSE(listener.DequeueByID(11, &data));
  std::vector<std::pair<u32, u32>> rest;
  u32 id;
  while (listener.Dequeue(&id, &data)) rest.emplace_back(id, data);
  EXPECT_EQ(rest, (std::vector<std::pair<u32, u32>>{{9, 1}, {9, 0}, {10, 1}}));
  EXPECT_EQ(platform::Wait(event, false, 0), platform::WaitResult::kTimeout);  // reset when emptied
  listener.Enqueue(9, 5);
  EXPECT_EQ(platform::Wait(event, false, 0), platform::WaitResult::kSuccess);
  // Taking the last entry by id must reset the event just as draining with Dequeue does.
  ASSERT_TRUE(listener.DequeueByID(9, &data));
  EXPECT_EQ(platform::Wait(event, false, 0), platform::WaitResult::kTimeout);
}

class BroadcasterTest : public ObjectTableTest {
 protected:
  // The raw pointer is usable because pins_ keeps the pin for the rest of the test. Pins are
  // stored in call order, so pins_[1] belongs to the second listener asked for.
  NotifyListenerObject* Listener(u32 handle) {
    pins_.push_back(table().LookupByHandle(handle));
    return pins_.back()->As<NotifyListenerObject>();
  }
  // Empties the queue as it reads, so a later call on the same listener shows only what arrived in
  // between.
  static std::vector<std::pair<u32, u32>> Drain(NotifyListenerObject* listener) {
    std::vector<std::pair<u32, u32>> pairs;
    u32 id, data;
    while (listener->Dequeue(&id, &data)) pairs.emplace_back(id, data);
    return pairs;
  }
  std::vector<ObjectPin> pins_;
};

TEST_F(BroadcasterTest, TheFirstListenerOfAreaZeroGetsTheStartupNotifications) {
  NotificationBroadcaster broadcaster(&table());
  // Mask 2 selects area 1 alone, so this listener, though created first, must not use up the
  // startup notifications.
  NotifyListenerObject* other_area = Listener(broadcaster.CreateListener(2, 0).value());
  NotifyListenerObject* first = Listener(broadcaster.CreateListener(1, 0).value());
  // Mask 3 covers areas 0 and 1, but the listener before it already took the startup set.
  NotifyListenerObject* second = Listener(broadcaster.CreateListener(3, 0).value());
  EXPECT_TRUE(Drain(other_area).empty());
  EXPECT_EQ(Drain(first), (std::vector<std::pair<u32, u32>>{
                              {9, 1}, {9, 0}, {10, 1}, {10, 1}, {18, 0}, {18, 0}, {19, 0}, {19, 0}}));
  EXPECT_TRUE(Drain(second).empty());
  // A listener's block has no type record and a 48-byte zero body.
  EXPECT_NE(pins_[1]->GetBodyAddress(), 0u);
  EXPECT_EQ(LoadBE<u32>(membase() + pins_[1]->GetBodyAddress() - 8), 0u);

  // The area bit for this id is 1 << 1 = 2, which is in masks 2 and 3 but not in mask 1.
  broadcaster.BroadcastNotification(0x02000011, 7);  // area 1
  EXPECT_EQ(Drain(other_area), (std::vector<std::pair<u32, u32>>{{0x02000011, 7}}));
  EXPECT_TRUE(Drain(first).empty());
  EXPECT_EQ(Drain(second), (std::vector<std::pair<u32, u32>>{{0x02000011, 7}}));
}

TEST_F(BroadcasterTest, ListenersThatLeftTheTableArePruned) {
  NotificationBroadcaster broadcaster(&table());
  const u32 handle = broadcaster.CreateListener(1, 0).value();
  const u32 kept = broadcaster.CreateListener(1, 0).value();
  // Read before the close, while the handle still resolves. The temporary pin ends with this
  // statement, so it does not hold the listener past CloseHandle.
  const u32 gone_address = table().LookupByHandle(handle)->GetBodyAddress();
  ASSERT_TRUE(table().CloseHandle(handle));
  EXPECT_FALSE(table().LookupByAddress(gone_address));
  log::CaptureSink log;
  // The logged count still includes the closed listener here; it drops to 1 with the next
  // broadcast.
  broadcaster.BroadcastNotification(11, 1);
  broadcaster.BroadcastNotification(12, 2);  // the first broadcast found the closed one gone
  EXPECT_TRUE(log.Contains("BroadcastNotification(id=0xb, data=1) to 2 listeners"));
  EXPECT_TRUE(log.Contains("BroadcastNotification(id=0xc, data=2) to 1 listeners"));
  EXPECT_EQ(Drain(Listener(kept)), (std::vector<std::pair<u32, u32>>{{11, 1}, {12, 2}}));
  // The listener itself stays in the table and its handle still works, but the broadcaster no
  // longer reaches it, so 13 is not queued.
  broadcaster.ClearListeners();
  broadcaster.BroadcastNotification(13, 3);
  EXPECT_TRUE(Drain(Listener(kept)).empty());
}

}  // namespace
}  // namespace kiv::test
