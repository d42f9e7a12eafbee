// The title context over a loaded title: physical ranges at their ends, aligned words, interrupts
// only from its own host threads, guards that hold the context, and achievements with their unlock
// state and icons from the metadata folder only.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/title_context.h"
#include "launch_host.h"

namespace kiv::test {
namespace {

using kernel::TitleContext;
using kernel::TitleRuntime;

// Tests a TitleContext over a runtime that the fixture loads in SetUp and unloads in TearDown.
// Each test builds its own context on that runtime. The memory tests compare errors by code or
// message, and the guard tests follow GetOutstandingGuards as guards are taken and released. The
// achievement tests derive from the same fixture and add files and records before they ask the
// context for them. A context must be gone before the runtime is unloaded, which holds because it
// lives inside the test body.
struct ContextFixture : ::testing::Test {
  void SetUp() override { host.AttachAndLoad(runtime); }
  void TearDown() override { runtime.Unload(); }

  // Declared before the runtime so that it is destroyed after it: members go in reverse order, and
  // the runtime was loaded through this host.
  LaunchHost host;
  TitleRuntime runtime{ToolImage()};
};

using TitleContextTest = ContextFixture;

TEST_F(TitleContextTest, RangesEndExactlyAtTheEndOfPhysicalMemory) {
  TitleContext context(runtime);
  std::vector<u8> bytes(16, 0x5A);
  // Physical memory ends at 0x20000000, so 16 bytes from 0x1FFFFFF0 take exactly the last ones.
  // Starting one byte later, the range would end at 0x20000001 and is refused below.
  EXPECT_TRUE(context.Write(0x20000000 - 16, bytes));
  std::vector<u8> back(16);
  EXPECT_TRUE(context.Read(0x20000000 - 16, back));
  EXPECT_EQ(back, bytes);
  // In 32 bits 0xFFFFFFF8 + 16 wraps to 8, so a bounds check that adds without care would take the
  // third range for one near address 0.
  for (auto result : {context.Write(0x20000000 - 15, bytes), context.Read(0x20000000 - 15, back),
                      context.Write(0xFFFFFFF8, bytes)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 2);
    EXPECT_EQ(result.error().message, "the range is outside physical memory");
  }
  EXPECT_TRUE(context.GetSpan({0x1FFFFFF0, 16}));
  // The 17th byte would be 0x20000000, the first address outside.
  EXPECT_FALSE(context.GetMutableSpan({0x1FFFFFF0, 17}));
  auto span = context.GetMutableSpan({0x1000, 4});
  ASSERT_TRUE(span);
  // The span is a view of guest memory itself, not a copy of it.
  EXPECT_EQ(span->data(), runtime.GetState().GetAddressSpace()->GetPhysicalMembase() + 0x1000);
  EXPECT_TRUE(context.Write(0x20000000, {}));  // an empty range at the end is inside
}

TEST_F(TitleContextTest, WordsAreAlignedBigEndianAndEndAtTheLastWord) {
  TitleContext context(runtime);
  ASSERT_TRUE(context.Write32(0x1FFFFFFC, 0x11223344));
  EXPECT_EQ(context.Read32(0x1FFFFFFC), 0x11223344u);
  // A round trip through Write32 and Read32 would also pass if neither swapped bytes. Only the raw
  // bytes show that the most significant one comes first.
  u8 raw[4];
  ASSERT_TRUE(context.Read(0x1FFFFFFC, raw));
  EXPECT_EQ(raw[0], 0x11);
  EXPECT_EQ(raw[3], 0x44);
  // Alignment is judged before range: a word at 0x1FFFFFFE would also run past the end, yet the
  // alignment message is expected. 0xFFFFFFFC is aligned, but adding 4 wraps to 0, so it must
  // still count as outside.
  struct Case {
    u32 address;
    const char* message;
  } cases[] = {{0x1FFFFFFE, "the address is not 4 byte aligned"},
               {0x1FFFFFFD, "the address is not 4 byte aligned"},
               {0x20000000, "the range is outside physical memory"},
               {0xFFFFFFFC, "the range is outside physical memory"}};
  for (const auto& c : cases) {
    auto written = context.Write32(c.address, 1);
    ASSERT_FALSE(written) << std::hex << c.address;
    EXPECT_EQ(written.error().message, c.message);
    auto read = context.Read32(c.address);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, 2);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST_F(TitleContextTest, OnlyItsOwnHostThreadsRaiseInterrupts) {
  TitleContext context(runtime);
  // The same call with the same arguments succeeds below from a host thread, so the calling thread
  // alone decides.
  auto refused = context.RaiseInterrupt(1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_EQ(refused.error().message, "the calling thread did not come from StartHostThread");
  // Declared before the guard, so it outlives the thread body that sets it, even when an assertion
  // leaves the test early.
  std::promise<std::expected<void, Error>> raised;
  auto guard = context.StartHostThread("Interrupt Source", [&](std::stop_token stop) {
    raised.set_value(context.RaiseInterrupt(1, 0));
    while (!stop.stop_requested()) std::this_thread::yield();
  });
  ASSERT_TRUE(guard) << guard.error().message;
  EXPECT_TRUE(raised.get_future().get());
  EXPECT_EQ(context.GetOutstandingGuards(), 1u);
  guard->Reset();  // asks the body to stop and waits for it
  EXPECT_EQ(context.GetOutstandingGuards(), 0u);
}

TEST_F(TitleContextTest, ADyingTitleDropsInterrupts) {
  TitleContext context(runtime);
  std::promise<std::expected<void, Error>> raised;
  // Set before the thread starts, so the raise is sure to find the title terminating. It still
  // reports success: a dropped interrupt is no error for the caller.
  runtime.GetState().SetTerminating(true);
  auto guard = context.StartHostThread("Late Source", [&](std::stop_token) { raised.set_value(context.RaiseInterrupt(1, 0)); });
  ASSERT_TRUE(guard);
  EXPECT_TRUE(raised.get_future().get());
  guard->Reset();
  runtime.GetState().SetTerminating(false);
}

TEST_F(TitleContextTest, DestructionWaitsForEveryCountedGuard) {
  // Held by pointer so that another thread can destroy it while guards are still out.
  auto context = std::make_unique<TitleContext>(runtime);
  auto thread = context->StartHostThread("Holder", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
  ASSERT_TRUE(thread);
  // Declared before the registration that refers to it, so it is still alive when that guard is
  // released. It answers with exactly the range it was given.
  struct Handler : IPhysicalInvalidationHandler {
    std::pair<u32, u32> OnPhysicalMemoryInvalidated(PhysicalRange range, bool) override {
      return {range.address, range.length};
    }
  } handler;
  ScopeGuard watch = context->RegisterInvalidationCallback(handler);
  ScopeGuard lock = context->LockWatches();  // not counted
  lock.Reset();
  // The two are the host thread and the invalidation callback.
  EXPECT_EQ(context->GetOutstandingGuards(), 2u);

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    context.reset();
    destroyed = true;
  });
  watch.Reset();
  // Gives the destroyer time to finish if one released guard out of two were enough to let the
  // context go.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed);
  // The last guard has to go before the join. In the other order the join would wait for a
  // destructor that waits for this guard.
  thread->Reset();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

// Adds a metadata folder and five records, one for each way an icon lookup can go: no path, a file
// in the folder, a missing file, a file outside it, and a path that starts in the folder and
// climbs out through "..".
struct AchievementsTest : ContextFixture {
  void SetUp() override {
    ContextFixture::SetUp();
    folder = host.game / "metadata";
    std::filesystem::create_directories(folder / "icons");
    // An empty file is enough: its presence is what makes this a folder icons may come from.
    std::ofstream(folder / "achievements.toml") << "";
    std::ofstream(folder / "icons" / "second.png", std::ios::binary) << "PNG2";
    // The file really exists, so images 9 and 10 are refused for where it lies and not because it
    // is missing.
    std::ofstream(host.game / "outside.png", std::ios::binary) << "OUT";
    auto& manager = host.siblings.xam.Achievements();
    // Records 1 and 2 share image id 7 and only the second has a path, so a lookup that stopped at
    // the first match would find nothing.
    manager.SetAchievements({
        Achievement{.id = 1, .label = "No icon", .image_id = 7},
        Achievement{.id = 2, .icon_path = (folder / "icons" / "second.png").string(), .image_id = 7},
        Achievement{.id = 3, .icon_path = (folder / "icons" / "missing.png").string(), .image_id = 8},
        Achievement{.id = 4, .icon_path = (host.game / "outside.png").string(), .image_id = 9},
        Achievement{.id = 5, .icon_path = (folder / "icons" / ".." / ".." / "outside.png").string(), .image_id = 10},
    });
  }
  std::filesystem::path folder;
};

TEST_F(AchievementsTest, TheListCarriesTheUnlockState) {
  TitleContext context(runtime);
  // Unlock takes the achievement id, not the position: id 2 is list[1].
  host.siblings.xam.Achievements().Unlock(2, 777);
  auto list = context.ListAchievements();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_FALSE(list[0].unlocked);
  EXPECT_EQ(list[0].unlock_time, 0u);
  EXPECT_TRUE(list[1].unlocked);
  EXPECT_EQ(list[1].unlock_time, 777u);
}

TEST_F(AchievementsTest, IconsComeFromTheFirstRecordWithAPathInsideTheMetadataFolder) {
  TitleContext context(runtime);
  auto icon = context.GetAchievementIcon(7);
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(std::string(icon->begin(), icon->end()), "PNG2");
  // 8 names a missing file, 9 a file outside the folder, 10 climbs from metadata/icons to the same
  // outside file, and 11 has no record. The caller gets one error for all four.
  for (u32 image : {8u, 9u, 10u, 11u}) {
    auto none = context.GetAchievementIcon(image);
    ASSERT_FALSE(none) << image;
    EXPECT_EQ(none.error().code, 10);
    EXPECT_EQ(none.error().message, "no icon has the image id");
  }
  // Without an achievements file there is no folder icons may come from.
  std::filesystem::remove(folder / "achievements.toml");
  // The same context served image 7 a moment ago, so the folder is looked up again on each request
  // and not remembered.
  EXPECT_FALSE(context.GetAchievementIcon(7));
}

TEST_F(AchievementsTest, UnlockObserversSeeTheUnlockedRecordUntilReleased) {
  auto context = std::make_unique<TitleContext>(runtime);
  // Declared before the observer whose callback appends to it, so it is destroyed after that
  // guard.
  std::vector<Achievement> seen;
  ScopeGuard observer = context->OnAchievementUnlocked([&](const Achievement& a) { seen.push_back(a); });
  EXPECT_EQ(context->GetOutstandingGuards(), 1u);
  host.siblings.xam.Achievements().Unlock(3, 99);
  // The observer has run by the time Unlock returns, so no wait is needed, and the record it gets
  // already carries the new state.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 3u);
  EXPECT_TRUE(seen[0].unlocked);
  EXPECT_EQ(seen[0].unlock_time, 99u);
  observer.Reset();
  EXPECT_EQ(host.siblings.xam.Achievements().SubscriberCount(), 0u);
  host.siblings.xam.Achievements().Unlock(1, 100);
  EXPECT_EQ(seen.size(), 1u);
  context.reset();  // nothing counted is left
}

}  // namespace
}  // namespace kiv::test
