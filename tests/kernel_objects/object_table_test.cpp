// Handles, names and lifetimes of the object table.
#include "kernel/objects/object_table.h"

#include <cstring>

#include "object_fixture.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

// The low two bits of a handle are ignored, so the last slot covers 0xFFFFFFF8 to 0xFFFFFFFB,
// while 0xFFFFFFFE and 0xFFFFFFFF would fall in the slot after it.
static_assert(ObjectTable::kHandleBase + 4 * (ObjectTable::kMaxSlotCount - 1) == 0xFFFFFFF8u,
              "the last slot's handle shares no slot with the pseudo-handles");

TEST_F(ObjectTableTest, FirstHandleAndGrowth) {
  const u32 first = table().Insert(MakeCounted(destroyed), {}).value();
  // Slot 0 is never handed out, so the first handle is the base plus 4 * 1.
  EXPECT_EQ(first, 0xF8000004u);
  EXPECT_EQ(table().GetSlotCount(), 16384u);
  // 16383 live handles fill slots 1 to 16383; the next grows the table to 32768 slots.
  for (u32 i = 2; i < 16384; ++i) ASSERT_EQ(table().DuplicateHandle(first).value(), 0xF8000000u + 4 * i);
  // Slot 16384, the first of the new half: 0xF8000000 + 4 * 16384 = 0xF8010000.
  EXPECT_EQ(table().DuplicateHandle(first).value(), 0xF8010000u);
  EXPECT_EQ(table().GetSlotCount(), 32768u);
}

TEST_F(ObjectTableTest, FreedSlotsAreReusedOnlyAfterTheSearchWraps) {
  table().SetSlotLimitForTesting(4);  // slots 1 to 3
  const u32 a = table().Insert(MakeCounted(destroyed, 1), {}).value();
  const u32 b = table().Insert(MakeCounted(destroyed, 2), {}).value();
  EXPECT_EQ(a, 0xF8000004u);
  EXPECT_EQ(b, 0xF8000008u);
  // Slot 1 is free again, but the search goes on from slot 2, so the next insert takes slot 3.
  // Only the one after that wraps past slot 0 and finds slot 1.
  ASSERT_TRUE(table().CloseHandle(a));
  EXPECT_EQ(table().Insert(MakeCounted(destroyed, 3), {}).value(), 0xF800000Cu);
  EXPECT_EQ(table().Insert(MakeCounted(destroyed, 4), {}).value(), 0xF8000004u);  // wrapped round
}

TEST_F(ObjectTableTest, LowBitsOfAHandleNameTheSameSlot) {
  const u32 handle = table().Insert(MakeCounted(destroyed, 7), {}).value();
  for (u32 alias : {0xF8000005u, 0xF8000006u, 0xF8000007u}) {
    ObjectPin pin = table().LookupByHandle(alias);
    EXPECT_EQ(CountedID(pin), 7u) << std::hex << alias;
    // The pin reports the handle it was looked up with, low bits included, not the slot's plain
    // value.
    EXPECT_EQ(pin.handle(), alias);
  }
  // Closing through an alias closes the one slot; the pins from the loop are already gone, so the
  // object is destroyed at once.
  ASSERT_TRUE(table().CloseHandle(handle | 3));
  EXPECT_FALSE(table().LookupByHandle(handle));
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTableTest, HandlesThatNameNothing) {
  const u32 handle = table().Insert(MakeCounted(destroyed), {}).value();
  // With only slot 1 in use, these cover zero, an address below the base, the last value before
  // the base, slot 0 with and without low bits, a free slot, a slot beyond the 16384 allocated,
  // and the pseudo-handles.
  for (u32 bad : {0u, 0xFFFFFFFFu, 0x12345678u, 0xF7FFFFFCu, 0xF8000000u, 0xF8000003u, 0xF8000008u, 0xF8FFFFF0u,
                  0xFFFFFFFEu /* off a guest thread */}) {
    EXPECT_FALSE(table().LookupByHandle(bad)) << std::hex << bad;
    EXPECT_EQ(table().CloseHandle(bad).error().status, 0xC0000008u) << std::hex << bad;
    EXPECT_EQ(table().DuplicateHandle(bad).error().status, 0xC0000008u) << std::hex << bad;
  }
  // None of the refused calls disturbed the one live handle.
  EXPECT_TRUE(table().LookupByHandle(handle));
  // An object the table does not hold is refused by pointer too, and stays owned by this
  // unique_ptr.
  auto outside = MakeCounted(destroyed);  // never inserted
  EXPECT_EQ(table().CreateHandle(outside.get()).error().status, 0xC0000008u);
  EXPECT_EQ(table().ReferenceObject(outside.get()).error().status, 0xC0000008u);
  EXPECT_EQ(table().DereferenceObject(outside.get()).error().status, 0xC0000008u);
}

TEST_F(ObjectTableTest, CurrentThreadPseudoHandleOnAGuestThread) {
  const u32 thread_handle = table().Insert(MakeCounted(destroyed, 9), {}).value();
  // While it lives, the calling thread counts as a guest thread whose own handle is thread_handle;
  // that is what 0xFFFFFFFE resolves to.
  GuestThreadBinding binding(space_, 5, thread_handle);
  EXPECT_EQ(CountedID(table().LookupByHandle(0xFFFFFFFE)), 9u);
  // Duplicating the pseudo-handle gives an ordinary new handle, which keeps the object alive after
  // the thread's own is closed.
  const u32 copy = table().DuplicateHandle(0xFFFFFFFE).value();
  EXPECT_NE(copy, thread_handle);
  ASSERT_TRUE(table().CloseHandle(0xFFFFFFFE));  // closes the thread's own handle
  EXPECT_FALSE(table().LookupByHandle(thread_handle));
  EXPECT_EQ(destroyed, 0);
  ASSERT_TRUE(table().CloseHandle(copy));
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjectTableTest, TheTableStopsGrowingAtItsLimit) {
  // Four slots less slot 0 leave room for three handles: the insert and the two duplicates fill
  // the table.
  table().SetSlotLimitForTesting(4);
  const u32 handle = table().Insert(MakeCounted(destroyed, 1), {"limited"}).value();
  ASSERT_TRUE(table().DuplicateHandle(handle));
  ASSERT_TRUE(table().DuplicateHandle(handle));
  // Every allocating operation refuses the fourth handle, and a refused insert destroys its object.
  EXPECT_EQ(table().Insert(MakeCounted(destroyed, 2), {}).error().status, 0xC0000017u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(table().DuplicateHandle(handle).error().status, 0xC0000017u);
  ObjectPin pin = table().LookupByHandle(handle);
  // The pin does not use a slot; CreateHandle is refused only because it needs a new one.
  EXPECT_EQ(table().CreateHandle(pin.get()).error().status, 0xC0000017u);
  EXPECT_EQ(table().OpenByName("limited").error().status, 0xC0000017u);
  EXPECT_EQ(table().GetSlotCount(), 4u);
  ASSERT_TRUE(table().CloseHandle(handle));
  // The name survived the close because two duplicates remain. The one free slot is the first, so
  // the new handle has the same value as the closed one.
  EXPECT_EQ(table().OpenByName("LIMITED").value(), handle);
}

TEST_F(ObjectTableTest, NamesIgnoreCaseAndFollowTheHandles) {
  const u32 first = table().Insert(MakeCounted(destroyed, 1), {"Event\\Frame"}).value();
  const u32 second = table().Insert(MakeCounted(destroyed, 2), {"EVENT\\frame"}).value();
  // Look-ups ignore case, but the object keeps the spelling it was created with.
  EXPECT_EQ(table().LookupByHandle(first)->GetName(), "Event\\Frame");
  EXPECT_EQ(table().LookupByHandle(second)->GetName(), "");  // collision: unnamed, still inserted
  // The name is still taken by the first object, so adding it to the second fails with a collision
  // status.
  EXPECT_EQ(table().AddName("event\\FRAME", second).error().status, 0xC0000035u);

  // Gives object 1 a second handle, so that closing the first below does not end it.
  const u32 opened = table().OpenByName("eVeNt\\FrAmE").value();
  EXPECT_EQ(CountedID(table().LookupByHandle(opened)), 1u);
  // Closing the handle the name maps to moves it to the first remaining handle ...
  ASSERT_TRUE(table().CloseHandle(first));
  EXPECT_EQ(CountedID(table().LookupByHandle(table().OpenByName("event\\frame").value())), 1u);
  // ... and closing the last one takes it away.
  for (const ObjectPin& pin : table().GetAllObjects()) {
    if (CountedID(pin) == 1) {
      // Iterates over a copy, because each CloseHandle changes the object's own handle list.
      for (u32 h : std::vector<u32>(pin->GetHandles())) ASSERT_TRUE(table().CloseHandle(h));
    }
  }
  EXPECT_EQ(table().OpenByName("Event\\Frame").error().status, 0xC0000034u);
  // Once the first object has lost its last handle the name is free, and the second can take it
  // without being inserted again.
  EXPECT_EQ(table().AddName("event\\frame", second).has_value(), true);
  EXPECT_EQ(table().OpenByName("EVENT\\FRAME").has_value(), true);
}

TEST_F(ObjectTableTest, ReferencesAndPinsKeepObjectsAlive) {
  const u32 handle = table().Insert(MakeCounted(destroyed), {}).value();
  // The pin is a temporary that ends with this statement; the pointer stays valid through the open
  // handle, then through the reference taken next.
  KernelObject* object = table().LookupByHandle(handle).get();
  ASSERT_TRUE(table().ReferenceObject(object));
  ASSERT_TRUE(table().CloseHandle(handle));
  EXPECT_EQ(destroyed, 0);  // the guest-held reference keeps it in the table
  EXPECT_EQ(table().GetAllObjects().size(), 1u);
  {
    // Moved out of a temporary vector that dies at the end of the statement; this pin is the one
    // that remains.
    ObjectPin pin = std::move(table().GetAllObjects().front());
    ASSERT_TRUE(table().DereferenceObject(object));  // leaves the table, the pin holds it
    EXPECT_EQ(destroyed, 0);
    // Out of the table the object is marked dying, and the count of 1 is this pin.
    EXPECT_EQ(pin->GetReferenceCount(), KernelObject::kDyingBit | 1);
    EXPECT_TRUE(table().GetAllObjects().empty());
  }
  EXPECT_EQ(destroyed, 1);  // at the pin's release
}

TEST_F(ObjectTableTest, DereferenceBelowZeroChangesNothing) {
  const u32 handle = table().Insert(MakeCounted(destroyed), {}).value();
  ObjectPin pin = table().LookupByHandle(handle);
  // Handles and pins are not guest references, so there is none to give back; the call is refused
  // and the object stays.
  EXPECT_EQ(table().DereferenceObject(pin.get()).error().status, 0xC000000Du);
  EXPECT_TRUE(table().LookupByHandle(handle));
}

TEST_F(ObjectTableTest, ClearDestroysNowOrAtTheLastPin) {
  (void)table().Insert(MakeCounted(destroyed), {"a"});
  const u32 held = table().Insert(MakeCounted(destroyed), {"b"}).value();
  ObjectPin pin = table().LookupByHandle(held);
  // Both objects leave the table and lose their names at once. The unpinned one is destroyed here,
  // the pinned one when its pin is released.
  table().Clear();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(table().LookupByHandle(held));
  EXPECT_EQ(table().OpenByName("b").error().status, 0xC0000034u);
  pin.Release();
  EXPECT_EQ(destroyed, 2);
  // Clearing also resets the search position, so slot 1 comes first again.
  EXPECT_EQ(table().Insert(MakeCounted(destroyed), {}).value(), 0xF8000004u);  // starts over
}

TEST_F(ObjectTableTest, CreateEventAllocatesItsBlockAndReadsTheName) {
  // The type record address checked below is this block's address plus an offset, so it is set
  // before any object is created.
  runtime_.GetState().SetKernelBlockAddress(0x80010000);
  table().SetRuntime(&runtime_);
  const u32 handle = table().CreateEvent(true, false).value();
  ObjectPin pin = table().LookupByHandle(handle);
  const u32 body = pin->GetBodyAddress();
  ASSERT_NE(body, 0u);
  EXPECT_TRUE(pin->OwnsBlock());
  // The word 8 bytes before the body points to the object's type record: offset 28 in the kernel
  // block for an event, 84 for the semaphore below.
  EXPECT_EQ(LoadBE<u32>(membase() + body - 8), 0x80010000u + 28);  // the event type record
  EXPECT_EQ(table().LookupByAddress(body).get(), pin.get());

  // X_OBJECT_ATTRIBUTES {root, name, attributes} and X_ANSI_STRING {length, maximum, buffer}.
  const u32 attributes = GuestBlock(64);
  StoreBE<u32>(membase() + attributes + 4, attributes + 16);
  // Length 5 of the six characters stored: the name must come out as "Ready", cut by the length,
  // with the maximum of 99 playing no part.
  StoreBE<u16>(membase() + attributes + 16, 5);
  StoreBE<u16>(membase() + attributes + 18, 99);
  StoreBE<u32>(membase() + attributes + 20, attributes + 32);
  std::memcpy(membase() + attributes + 32, "Ready!", 6);
  const u32 named = table().Create(KernelObject::Make<SemaphoreObject>(0, 1), attributes, 20).value();
  EXPECT_EQ(table().LookupByHandle(named)->GetName(), "Ready");
  EXPECT_EQ(LoadBE<u32>(membase() + table().LookupByHandle(named)->GetBodyAddress() - 8), 0x80010000u + 84);

  EXPECT_EQ(NameFromAttributes(space_, 0).value(), "");
  // Attributes with a null name pointer mean unnamed, just as a null attributes address does.
  StoreBE<u32>(membase() + attributes + 4, 0);
  EXPECT_EQ(NameFromAttributes(space_, attributes).value(), "");
  // An unreadable name pointer is an error rather than an empty name, and Create passes its status
  // on.
  StoreBE<u32>(membase() + attributes + 4, 0x10000000);  // a page no heap has handed out
  EXPECT_EQ(table().Create(KernelObject::Make<SemaphoreObject>(0, 1), attributes, 20).error().status, 0xC0000005u);
}

TEST_F(ObjectTableTest, CreateFailsWithoutGuestMemory) {
  // A body of almost 4 GiB cannot be allocated, so Create fails with the no-memory status. It had
  // taken ownership of the object, which is therefore destroyed and counted.
  EXPECT_EQ(table().Create(MakeCounted(destroyed), 0, 0xFFFFFFF8).error().status, 0xC0000017u);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace kiv::test
