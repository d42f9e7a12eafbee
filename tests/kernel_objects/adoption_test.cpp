// Dispatcher objects that titles build in their own memory, adopted by address; re-sync of
// runtime-created objects whose bodies the title re-initialises.
#include <thread>

#include "base/capture_sink.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "object_fixture.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

// Checks how the object table turns dispatcher headers in guest memory into host objects. A test
// writes a header with GuestObject, calls GetOrCreateGuestObject on its address and compares the
// object with what the header said. The table remembers the object by address, so later calls
// return the same one until ForgetGuestObject is called or the header changes to another kind.
// Adopted objects leave the table when forgotten, while runtime-created ones stay and take on the
// new header at the next lookup. Pins held by the tests keep old objects alive for comparison.
class AdoptionTest : public ObjectTableTest {
 protected:
  // A title-built dispatcher header of `type` with `signal_state`, in a guest block of `size`.
  u32 GuestObject(DispatchType type, s32 signal_state, u32 size = 40) {
    // The size has to cover the whole structure the type implies, since callers go on to write
    // fields beyond the header, such as a mutant's owner.
    const u32 address = GuestBlock(size);
    Header(address)->type = static_cast<u8>(type);
    Header(address)->signal_state = signal_state;
    return address;
  }
  X_DISPATCH_HEADER* Header(u32 address) { return reinterpret_cast<X_DISPATCH_HEADER*>(membase() + address); }
};

TEST_F(AdoptionTest, EachKindIsAdoptedOnceWithoutAHandle) {
  struct Case {
    DispatchType type;
    ObjectKind kind;
  } cases[] = {{DispatchType::kNotificationEvent, ObjectKind::kEvent},
               {DispatchType::kSynchronizationEvent, ObjectKind::kEvent},
               {DispatchType::kSemaphore, ObjectKind::kSemaphore},
               {DispatchType::kMutant, ObjectKind::kMutant},
               {DispatchType::kNotificationTimer, ObjectKind::kTimer},
               {DispatchType::kSynchronizationTimer, ObjectKind::kTimer}};
  for (const Case& c : cases) {
    const u32 address = GuestObject(c.type, 1);
    ObjectPin first = table().GetOrCreateGuestObject(address, kAnyHeaderType);
    ObjectPin second = table().GetOrCreateGuestObject(address, kAnyHeaderType);
    ASSERT_TRUE(first) << int(c.type);
    // Both pins are alive here, so equal pointers mean one object and not a reused allocation.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->GetKind(), c.kind);
    EXPECT_TRUE(first->IsAdopted());
    // The memory belongs to the title, so the object must not free it when it goes away.
    EXPECT_FALSE(first->OwnsBlock());
    EXPECT_TRUE(first->GetHandles().empty());
    EXPECT_EQ(first.handle(), 0u);
    EXPECT_EQ(table().LookupByAddress(address).get(), first.get());
  }
  // Address 0 is answered with an empty pin.
  EXPECT_FALSE(table().GetOrCreateGuestObject(0, kAnyHeaderType));
}

TEST_F(AdoptionTest, HeaderStateBecomesTheHostState) {
  const u32 manual = GuestObject(DispatchType::kNotificationEvent, 1);
  const u32 automatic = GuestObject(DispatchType::kSynchronizationEvent, 0);
  // Starting both at 9, a value neither result can have, shows that Query really wrote them.
  u32 type = 9, state = 9;
  table().GetOrCreateGuestObject(manual, kAnyHeaderType)->As<EventObject>()->Query(&type, &state);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(state, 1u);
  table().GetOrCreateGuestObject(automatic, kAnyHeaderType)->As<EventObject>()->Query(&type, &state);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(state, 0u);

  // Semaphore limits: 0 gives a maximum of 1, a negative one 0x7FFFFFFF; the count is the smaller
  // of maximum and signal state compared unsigned.
  struct Case {
    s32 limit, count, maximum, initial;
  } cases[] = {{0, 0, 1, 0}, {-1, 3, 0x7FFFFFFF, 3}, {4, 9, 4, 4}, {4, -1, 4, 4}};
  // The last two cases both end at 4: a signal state of 9 is above the limit of 4, and -1 compared
  // unsigned is 0xFFFFFFFF, also above it. A signed comparison would pick -1 as the count.
  for (const Case& c : cases) {
    const u32 address = GuestObject(DispatchType::kSemaphore, c.count);
    reinterpret_cast<X_KSEMAPHORE*>(membase() + address)->limit = c.limit;
    ObjectPin pin = table().GetOrCreateGuestObject(address, kAnyHeaderType);
    SemaphoreObject* semaphore = pin->As<SemaphoreObject>();
    EXPECT_EQ(semaphore->GetMaximumCount(), c.maximum) << c.limit;
    // A release of 1 shows the count: refused at the maximum, else the count before it.
    s32 previous = -1;
    // For limit 0 the count is 0 of 1, so the release succeeds and reports 0. For limit 4 the
    // count is already 4, so one more is refused and previous is not checked.
    EXPECT_EQ(semaphore->Release(1, &previous), c.initial < c.maximum) << c.limit;
    if (c.initial < c.maximum) {
      EXPECT_EQ(previous, c.initial) << c.limit;
    }
  }
}

TEST_F(AdoptionTest, RetypedMemoryIsForgottenAndAdoptedAgain) {
  const u32 address = GuestObject(DispatchType::kSemaphore, 0);
  ObjectPin semaphore = table().GetOrCreateGuestObject(address, kAnyHeaderType);
  ASSERT_EQ(semaphore->GetKind(), ObjectKind::kSemaphore);
  // The type is overwritten without telling the table, so the next lookup has to notice by itself
  // that the header no longer fits the semaphore.
  Header(address)->type = static_cast<u8>(DispatchType::kSynchronizationEvent);
  ObjectPin event = table().GetOrCreateGuestObject(address, kAnyHeaderType);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetKind(), ObjectKind::kEvent);
  EXPECT_NE(event.get(), semaphore.get());
  // The dying bit marks an object taken out of the table; the remaining 1 is the reference held by
  // this test's pin.
  EXPECT_EQ(semaphore->GetReferenceCount(), KernelObject::kDyingBit | 1);  // left the table
  EXPECT_EQ(table().GetAllObjects().size(), 1u);
}

TEST_F(AdoptionTest, UnsupportedTypesAndUnreadableHeaders) {
  log::CaptureSink log;
  // These two types cannot be adopted from a header: the result is an empty pin and a log line,
  // and nothing enters the table.
  for (DispatchType type : {DispatchType::kQueue, DispatchType::kThread}) {
    const u32 address = GuestObject(type, 0);
    EXPECT_FALSE(table().GetOrCreateGuestObject(address, kAnyHeaderType));
    EXPECT_TRUE(log.Contains(fmt::format("Guest object at {:08X} has the unsupported type {}", address, int(type))));
  }
  EXPECT_FALSE(table().GetOrCreateGuestObject(0x10000000, kAnyHeaderType));  // no page there
  EXPECT_TRUE(table().GetAllObjects().empty());
}

TEST_F(AdoptionTest, AThreadObjectMatchesEveryHeaderType) {
  const u32 kthread = GuestObject(DispatchType::kThread, 0, 2736);
  const u32 handle =
      table().Insert(KernelObject::Make<ThreadRef>(ThreadRef{7, nullptr}), {{}, ObjectBlock{kthread, false, nullptr}}).value();
  // A thread header cannot be adopted, but this address was entered by Insert beforehand, so the
  // lookup finds the existing object, with its handle.
  ObjectPin pin = table().GetOrCreateGuestObject(kthread, kAnyHeaderType);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->GetKind(), ObjectKind::kThread);
  EXPECT_EQ(pin->GetHandles(), std::vector<u32>{handle});
}

TEST_F(AdoptionTest, MutantOwnershipFollowsTheCallingThread) {
  const u32 kthread = GuestBlock(2736);
  const u32 address = GuestObject(DispatchType::kMutant, 0, sizeof(X_KMUTANT));
  reinterpret_cast<X_KMUTANT*>(membase() + address)->owner_thread.set_address(kthread);
  // A second mutant is needed because adoption happens once per address: the result seen by the
  // first thread would otherwise hide what the owning thread gets.
  const u32 other = GuestObject(DispatchType::kMutant, 0, sizeof(X_KMUTANT));
  reinterpret_cast<X_KMUTANT*>(membase() + other)->owner_thread.set_address(kthread);

  std::thread([&] {  // a guest thread with another KTHREAD adopts it unowned
    // Bound to a fresh thread block, so the owner address in the header does not match the caller
    // and the mutant starts without an owner.
    GuestThreadBinding binding(space_, 11, 0xF8000100, GuestBlock(2736));
    MutantObject* mutant = table().GetOrCreateGuestObject(other, kAnyHeaderType)->As<MutantObject>();
    EXPECT_EQ(mutant->GetOwnerThreadID(), 0u);
  }).join();

  // This binding uses the very block the header names as owner, so adoption records thread 12 as
  // holding the mutant once.
  GuestThreadBinding binding(space_, 12, 0xF8000104, kthread);
  MutantObject* mutant = table().GetOrCreateGuestObject(address, kAnyHeaderType)->As<MutantObject>();
  EXPECT_EQ(mutant->GetOwnerThreadID(), 12u);
  EXPECT_EQ(mutant->GetRecursionCount(), 1u);
  EXPECT_EQ(mutant->Release(false, nullptr), 0u);  // the platform mutant is this thread's too
}

TEST_F(AdoptionTest, ClosingTheOnlyHandleOfAnAdoptedObjectKeepsIt) {
  const u32 address = GuestObject(DispatchType::kNotificationEvent, 0);
  ObjectPin pin = table().GetOrCreateGuestObject(address, kAnyHeaderType);
  const u32 handle = table().CreateHandle(pin.get()).value();
  ASSERT_TRUE(table().CloseHandle(handle));
  // The adopted object was entered by address and not through a handle, so closing its last handle
  // does not remove it from the table.
  EXPECT_EQ(table().LookupByAddress(address).get(), pin.get());
  // Re-initialisation lets it go.
  table().ForgetGuestObject(address);
  EXPECT_FALSE(table().LookupByAddress(address));
  EXPECT_EQ(pin->GetReferenceCount(), KernelObject::kDyingBit | 1);
}

TEST_F(AdoptionTest, ARuntimeEventReinitialisedByTheTitleKeepsItsHandles) {
  const u32 handle = table().CreateEvent(false, false).value();
  ObjectPin pin = table().LookupByHandle(handle);
  const u32 body = pin->GetBodyAddress();
  // Kept to show that the change of reset mode brought a new platform event, since the old one was
  // auto-reset.
  platform::Event* before = pin->As<EventObject>()->GetWaitHandle();
  Header(body)->type = static_cast<u8>(DispatchType::kNotificationEvent);
  Header(body)->signal_state = 1;
  // For a runtime-created object this does not drop the entry; it makes the next lookup read the
  // header again, which is why the handle survives.
  table().ForgetGuestObject(body);
  ObjectPin again = table().GetOrCreateGuestObject(body, 0);
  EXPECT_EQ(again.get(), pin.get());
  EXPECT_TRUE(pin->As<EventObject>()->IsManualReset());
  EXPECT_NE(pin->As<EventObject>()->GetWaitHandle(), before);  // the old one retired, still alive
  EXPECT_EQ(pin->GetHandles(), std::vector<u32>{handle});
  u32 state = 0;
  pin->As<EventObject>()->Query(nullptr, &state);
  EXPECT_EQ(state, 1u);
  // Without a new re-initialisation the object is used as it is.
  Header(body)->type = static_cast<u8>(DispatchType::kSynchronizationEvent);
  // Only the event type changed and the table was not told, so the object stays manual-reset. A
  // change of kind, as from semaphore to event, is noticed without ForgetGuestObject.
  EXPECT_TRUE(table().GetOrCreateGuestObject(body, kAnyHeaderType)->As<EventObject>()->IsManualReset());
}

TEST_F(AdoptionTest, ReinitialisingAnAdoptedMutantAdoptsItsNewState) {
  const u32 address = GuestObject(DispatchType::kMutant, 1, sizeof(X_KMUTANT));
  ObjectPin first = table().GetOrCreateGuestObject(address, kAnyHeaderType);
  table().ForgetGuestObject(address);
  ObjectPin second = table().GetOrCreateGuestObject(address, 2);
  ASSERT_TRUE(second);
  // An adopted mutant is replaced, not updated as a runtime event is. The first pin is still held,
  // so the new object cannot have the same address by chance.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->GetKind(), ObjectKind::kMutant);
}

}  // namespace
}  // namespace kiv::test
