// By-address use of adopted objects while another thread takes them out of the table and adopts
// them again, and runtime-created objects enter and leave the same address map (growing it and
// shifting its probe runs): every pin names a live event, and nothing is used after it is
// destroyed (the sanitizer builds check the latter).
#include <atomic>
#include <thread>
#include <vector>

#include "kernel/objects/guest_dispatcher_objects.h"
#include "object_fixture.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

class ByAddressConcurrencyTest : public ObjectTableTest {
 protected:
  X_DISPATCH_HEADER* Header(u32 address) { return reinterpret_cast<X_DISPATCH_HEADER*>(membase() + address); }
};

TEST_F(ByAddressConcurrencyTest, SignalsRaceRemovalReAdoptionAndGrowth) {
  constexpr int kAddresses = 8;
  constexpr int kSignallers = 4;
  constexpr int kRounds = 400;
  std::vector<u32> addresses;
  for (int i = 0; i < kAddresses; ++i) {
    const u32 address = GuestBlock(sizeof(X_KEVENT));
    Header(address)->type = static_cast<u8>(DispatchType::kSynchronizationEvent);
    addresses.push_back(address);
    ASSERT_TRUE(table().GetOrCreateGuestObject(address, kAnyHeaderType));
  }

  std::atomic<bool> done{false};
  std::atomic<u64> signals{0};
  std::vector<std::thread> signallers;
  for (int t = 0; t < kSignallers; ++t) {
    signallers.emplace_back([&, t] {
      for (u32 i = t; !done.load(std::memory_order_relaxed); ++i) {
        ObjectPin pin = table().GetOrCreateGuestObject(addresses[i % kAddresses], kAnyHeaderType);
        EventObject* event = pin ? pin->As<EventObject>() : nullptr;
        ASSERT_TRUE(event);
        event->Set();
        signals.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::thread churn([&] {
    std::vector<u32> handles;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < 4; ++i) handles.push_back(table().CreateEvent(false, false).value());
      const u32 address = addresses[round % kAddresses];
      table().ForgetGuestObject(address);
      ASSERT_TRUE(table().GetOrCreateGuestObject(address, kAnyHeaderType));
      if (round % 3 == 2) {
        for (u32 handle : handles) ASSERT_TRUE(table().CloseHandle(handle));
        handles.clear();
      }
    }
    for (u32 handle : handles) ASSERT_TRUE(table().CloseHandle(handle));
  });
  churn.join();
  done.store(true);
  for (auto& thread : signallers) thread.join();
  EXPECT_GT(signals.load(), 0u);

  // Each address holds exactly one record, and nothing else is left.
  for (u32 address : addresses) {
    ObjectPin pin = table().GetOrCreateGuestObject(address, kAnyHeaderType);
    ASSERT_TRUE(pin);
    EXPECT_EQ(table().LookupByAddress(address).get(), pin.get());
  }
  EXPECT_EQ(table().GetAllObjects().size(), addresses.size());
  for (u32 address : addresses) table().ForgetGuestObject(address);
  EXPECT_TRUE(table().GetAllObjects().empty());
}

// The fast path tests the header's page on every use: a page made unreadable gives no object,
// and the same object comes back once the page can be read again.
TEST_F(ByAddressConcurrencyTest, AnUnreadableHeaderPageGivesNoObject) {
  constexpr u32 kPage = 0x00200000;
  ASSERT_TRUE(space_.LookupHeap(kPage)->AllocFixed(kPage, 0x1000, 0x1000, kAllocReserve | kAllocCommit,
                                                   kProtectRead | kProtectWrite));
  Header(kPage + 0x40)->type = static_cast<u8>(DispatchType::kNotificationEvent);
  ObjectPin adopted = table().GetOrCreateGuestObject(kPage + 0x40, kAnyHeaderType);
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(space_.LookupHeap(kPage)->Protect(kPage, 0x1000, 0));
  EXPECT_FALSE(table().GetOrCreateGuestObject(kPage + 0x40, kAnyHeaderType));
  ASSERT_TRUE(space_.LookupHeap(kPage)->Protect(kPage, 0x1000, kProtectRead));
  EXPECT_EQ(table().GetOrCreateGuestObject(kPage + 0x40, kAnyHeaderType).get(), adopted.get());
}

}  // namespace
}  // namespace kiv::test
