// The frame path allocates nothing, as the block allocator's observer sees it: frames handed to
// their stream with the audio dump off, and frames dropped for a free slot, for a slot out of range
// or for an unreadable address.
#include <gtest/gtest.h>

#include <atomic>

#include "apu/audio_client_bridge.h"
#include "base/memory/block_allocator.h"
#include "host/standins/audio_output.h"
#include "support/test_title.h"

namespace kiv::apu {
namespace {

using memory::detail::BlockCall;

// Only the test's own thread is counted: the title's other threads may allocate meanwhile.
thread_local bool t_counting = false;
std::atomic<u32> g_allocations{0};

void CountAllocations(const BlockCall& call) noexcept {
  if (t_counting && call.op == BlockCall::Op::kNew) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

class CountedScope {
 public:
  CountedScope() : previous_(memory::detail::SetBlockObserver(&CountAllocations)) {
    g_allocations = 0;
    t_counting = true;
  }
  ~CountedScope() {
    t_counting = false;
    memory::detail::SetBlockObserver(previous_);
  }

 private:
  memory::detail::BlockObserver previous_;
};

TEST(AudioFramePath, SubmittingOrDroppingAFrameAllocatesNothing) {
  test::TestTitle title;
  host::StandinAudioOutput audio;
  audio.SetFrameRecording(false);
  // No worker: the frames come from this thread alone.
  AudioClientBridge bridge(title.runtime(), &audio);
  const u32 frame = title.Alloc(AudioClientBridge::kFrameSamples * 4 + 4);
  auto slot = bridge.RegisterRenderClient(title.BindFunction([](ppc::PPCContext&, u8*) {}), 0);
  ASSERT_TRUE(slot.has_value());
  const u32 stream = audio.Opens().front();
  // The first frame of the process meets the audio dump, which sets itself up once.
  bridge.SubmitRenderFrame(*slot, frame);

  struct Case {
    const char* name;
    u32 slot;
    u32 address;
    u32 repeat;
  } cases[] = {
      {"65 accepted in a row", *slot, frame, 65},
      {"at an address that is not word-aligned", *slot, frame + 2, 1},
      {"a free slot", *slot + 1, frame, 1},
      {"a slot out of range", AudioClientBridge::kSlotCount, frame, 1},
      {"an unreadable frame", *slot, 0xFFFFF000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 accepted = audio.FramesSubmitted(stream);
    {
      CountedScope counted;
      for (u32 i = 0; i < c.repeat; ++i) bridge.SubmitRenderFrame(c.slot, c.address);
    }
    EXPECT_EQ(g_allocations.load(), 0u);
    // Each case went the way it names.
    const bool reaches = c.slot == *slot && c.address != 0xFFFFF000;
    EXPECT_EQ(audio.FramesSubmitted(stream) - accepted, reaches ? c.repeat : 0u);
  }
  bridge.Shutdown();
}

}  // namespace
}  // namespace kiv::apu
