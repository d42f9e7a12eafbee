// The stand-in audio output: what it records, the refusals it is told to give, frame requests on
// the caller's thread and from its clock, and the close contract the audio bridge relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host/standins/audio_clock.h"
#include "host/standins/audio_output.h"

namespace kiv::host {
namespace {

std::array<float, apu::IAudioSystem::kFrameSamples> FrameOf(float first) {
  std::array<float, apu::IAudioSystem::kFrameSamples> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = first + static_cast<float>(i);
  return frame;
}

TEST(StandinAudioOutput, RecordsOpensClosesAndAcceptedFramesWithTheirSamples) {
  StandinAudioOutput audio(5, 6);
  EXPECT_EQ(audio.GetInfo().client_queue_limit, 5u);
  EXPECT_EQ(audio.GetChannelCount(), 6u);
  audio.SetClientQueueLimit(3);
  audio.SetChannelCount(8);
  EXPECT_EQ(audio.GetInfo().client_queue_limit, 3u);
  EXPECT_EQ(audio.GetChannelCount(), 8u);

  const auto a = audio.OpenStream([] {});
  const auto b = audio.OpenStream([] {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const auto one = FrameOf(1.0f);
  const auto two = FrameOf(-3.5f);
  // The second stream submits first, so the recorded order has to be that of submission and cannot
  // pass by following the order of opening.
  EXPECT_TRUE(audio.SubmitFrame(*b, one.data()));
  EXPECT_TRUE(audio.SubmitFrame(*a, two.data()));
  EXPECT_FALSE(audio.SubmitFrame(999, one.data()));  // no such stream
  audio.CloseStream(*a);
  audio.CloseStream(*a);  // a second close is ignored

  EXPECT_EQ(audio.Opens(), (std::vector<std::uint32_t>{*a, *b}));
  EXPECT_EQ(audio.Closes(), (std::vector<std::uint32_t>{*a}));
  EXPECT_EQ(audio.OpenStreamCount(), 1u);
  const auto frames = audio.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].stream_id, *b);
  EXPECT_EQ(frames[0].samples, one);
  EXPECT_EQ(frames[1].stream_id, *a);
  EXPECT_EQ(frames[1].samples, two);
  EXPECT_EQ(audio.FramesSubmitted(*a), 1u);  // still counted once closed
  EXPECT_FALSE(audio.SubmitFrame(*a, one.data()));

  // With recording off a frame is still accepted and counted, but its samples are not kept: the
  // count for b goes from 1 to 2 while the list stays at two frames.
  audio.SetFrameRecording(false);
  EXPECT_TRUE(audio.SubmitFrame(*b, one.data()));
  EXPECT_EQ(audio.Frames().size(), 2u);
  EXPECT_EQ(audio.FramesSubmitted(*b), 2u);
}

TEST(StandinAudioOutput, RefusesTheNextOpenAndTheNextFramesWithTheGivenMessage) {
  StandinAudioOutput audio;
  audio.RefuseNextOpen("device unplugged");
  const auto refused = audio.OpenStream([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "device unplugged");
  const auto id = audio.OpenStream([] {});
  ASSERT_TRUE(id);
  // The refused open leaves no entry, so the list holds just the id of the open that succeeded.
  EXPECT_EQ(audio.Opens(), (std::vector<std::uint32_t>{*id}));

  const auto frame = FrameOf(0.0f);
  audio.RefuseFrames(2, "queue full");
  // Each refusal uses up one of the two armed, so the third submit goes through. The totals stay
  // separate: 2 refused, 1 submitted, 1 recorded.
  for (int i = 0; i < 2; ++i) {
    const auto submitted = audio.SubmitFrame(*id, frame.data());
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message, "queue full");
  }
  EXPECT_TRUE(audio.SubmitFrame(*id, frame.data()));
  EXPECT_EQ(audio.FramesRefused(), 2u);
  EXPECT_EQ(audio.FramesSubmitted(*id), 1u);
  EXPECT_EQ(audio.Frames().size(), 1u);
}

TEST(StandinAudioOutput, RequestFramesInvokesTheCallableOnTheCallersThread) {
  StandinAudioOutput audio;
  std::vector<std::thread::id> callers;
  const auto id = audio.OpenStream([&] { callers.push_back(std::this_thread::get_id()); });
  ASSERT_TRUE(id);
  EXPECT_TRUE(audio.RequestFrames(*id, 3));
  // Comparing with three copies of this thread's id checks the number of calls and the thread at
  // once. The vector has no lock, which is fine because the calls are made inside RequestFrames.
  EXPECT_EQ(callers, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  audio.CloseStream(*id);
  EXPECT_FALSE(audio.RequestFrames(*id, 1));
  EXPECT_EQ(callers.size(), 3u);
}

// A close that meets a running callable waits for it, and no call of that stream starts later,
// not even the rest of a request for several frames under way.
TEST(StandinAudioOutput, CloseStreamReturnsOnlyOnceItsCallableIsNoLongerRunning) {
  StandinAudioOutput audio;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> running{false};
  const auto id = audio.OpenStream([&] {
    running = true;
    // fetch_add returns the old value, so only the first call sees 0 and blocks. A later call must
    // not reach set_value, which throws on a promise already satisfied.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    running = false;
  });
  ASSERT_TRUE(id);
  std::thread device([&] { audio.RequestFrames(*id, 5); });
  entered.get_future().wait();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    audio.CloseStream(*id);
    closed = true;
  });
  // The closer is waiting for the first call; it must not return while the call runs.
  while (audio.OpenStreamCount() != 0) std::this_thread::yield();
  // The open count drops as soon as the close takes effect, before the callable has ended, so the
  // closer is known to be inside CloseStream. The callable is still held by the promise, hence
  // closed must be false.
  EXPECT_FALSE(closed.load());
  release.set_value();
  closer.join();
  // Read before the device thread is joined, so it is the close, not the join, that guarantees the
  // callable has finished.
  EXPECT_FALSE(running.load());
  device.join();
  // Five calls were requested and one ran: the close dropped the other four.
  EXPECT_EQ(calls.load(), 1);
}

TEST(AudioClock, AsksEveryOpenStreamForFramesUntilStopped) {
  StandinAudioOutput audio;
  std::atomic<int> a_calls{0};
  std::atomic<int> b_calls{0};
  const auto a = audio.OpenStream([&] { a_calls.fetch_add(1); });
  const auto b = audio.OpenStream([&] { b_calls.fetch_add(1); });
  ASSERT_TRUE(a && b);
  AudioClock clock(audio);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a clock that never ticks into a failed expectation below instead of a hang.
  while ((a_calls.load() < 3 || b_calls.load() < 3) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(a_calls.load(), 3);
  EXPECT_GE(b_calls.load(), 3);
  audio.CloseStream(*a);
  // CloseStream waits for a running callable, so this count is final even though the clock is
  // still ticking for the other stream.
  const int a_after_close = a_calls.load();
  clock.Stop();
  clock.Stop();
  const int b_after_stop = b_calls.load();
  EXPECT_GE(clock.Ticks(), 3u);
  // Gives a clock that was still running time to tick, which would move the counts compared below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a_calls.load(), a_after_close);
  EXPECT_EQ(b_calls.load(), b_after_stop);
}

}  // namespace
}  // namespace kiv::host
