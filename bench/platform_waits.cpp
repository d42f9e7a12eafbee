// The wait engine against raw baselines in the same run, with the threads of both sides pinned to
// the same processors:
// - event ping-pong between two threads against a raw futex ping-pong (goal: ratio at most 1.3);
// - an uncontended Wait on a signalled auto-reset event against a mutex lock/unlock pair (goal:
//   ratio at most 2, futex_calls 0);
// - WaitMultiple(any) over 8 events of which the last is signalled against a single Wait on a
//   signalled event (goal: ratio at most 2);
// - 8 thread pairs ping-ponging on 8 independent event pairs against one pair (goal: scaling at
//   least 4).
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/platform/event.h"
#include "base/platform/futex.h"
#include "base/platform/wait.h"
#include "paired_measure.h"
#include "pinned_threads.h"

namespace {

using namespace kiv;
using namespace kiv::platform;
using Clock = std::chrono::steady_clock;

using bench::PinCurrentThread;
using bench::RawChannel;

struct EventChannel {
  std::unique_ptr<Event> event = Event::CreateAutoResetEvent(false);
  void Signal() { event->Set(); }
  void Wait() { platform::Wait(event.get(), false, kInfinite); }
};

// A partner thread that answers every ping with a pong until told to stop.
template <typename Channel>
struct Partner {
  Channel ping, pong;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Partner(int cpu) {
    thread = std::thread([this, cpu] {
      PinCurrentThread(cpu);
      for (;;) {
        ping.Wait();
        if (stop.load(std::memory_order_relaxed)) return;
        pong.Signal();
      }
    });
  }
  void RoundTrip() {
    ping.Signal();
    pong.Wait();
  }
  ~Partner() {
    stop = true;
    ping.Signal();
    thread.join();
  }
};

void BM_EventPingPongVsRawFutex(benchmark::State& state) {
  PinCurrentThread(0);
  Partner<EventChannel> ours(1);
  Partner<RawChannel> raw(1);
  kiv::bench::MeasurePair(
      state, [&](int) { ours.RoundTrip(); }, [&](int) { raw.RoundTrip(); }, 256);
}
BENCHMARK(BM_EventPingPongVsRawFutex)->UseRealTime();

void BM_SignalledAutoResetWaitVsMutex(benchmark::State& state) {
  auto event = Event::CreateAutoResetEvent(false);
  std::mutex mutex;
  const u64 futex_calls_before = detail::CurrentThreadFutexCalls();
  kiv::bench::MeasurePair(
      state,
      [&](int) {
        event->Set();
        benchmark::DoNotOptimize(Wait(event.get(), false, kInfinite));
      },
      [&](int) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
      });
  state.counters["futex_calls"] = static_cast<double>(detail::CurrentThreadFutexCalls() - futex_calls_before);
}
BENCHMARK(BM_SignalledAutoResetWaitVsMutex);

void BM_WaitAnyOfEightLastSignalledVsSingleWait(benchmark::State& state) {
  std::vector<std::unique_ptr<Event>> events;
  std::vector<WaitHandle*> handles;
  for (int i = 0; i < 8; ++i) {
    events.push_back(Event::CreateManualResetEvent(i == 7));
    handles.push_back(events.back().get());
  }
  WaitHandle* single = handles.back();
  kiv::bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(WaitMultiple(handles, false, false, kInfinite)); },
      [&](int) { benchmark::DoNotOptimize(Wait(single, false, kInfinite)); });
}
BENCHMARK(BM_WaitAnyOfEightLastSignalledVsSingleWait);

// Round trips per second of `pairs` independent pairs; both threads of pair i run on processor i,
// so the pairs share nothing but what the engine makes them share.
double PairThroughput(int pairs, std::chrono::milliseconds duration) {
  struct Pair {
    EventChannel ping, pong;
    std::atomic<u64> trips{0};
  };
  std::vector<std::unique_ptr<Pair>> state(pairs);
  for (auto& pair : state) pair = std::make_unique<Pair>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    Pair& pair = *state[i];
    threads.emplace_back([&, i] {
      PinCurrentThread(i);
      u64 trips = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        pair.ping.Signal();
        pair.pong.Wait();
        ++trips;
      }
      pair.trips = trips;
      pair.ping.Signal();  // release the answering side
    });
    threads.emplace_back([&, i] {
      PinCurrentThread(i);
      while (!stop.load(std::memory_order_relaxed)) {
        pair.ping.Wait();
        pair.pong.Signal();
      }
      pair.pong.Signal();
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  u64 total = 0;
  for (auto& pair : state) total += pair->trips;
  return static_cast<double>(total) / seconds;
}

void BM_EightIndependentPairsVsOnePair(benchmark::State& state) {
  double one = 0, eight = 0;
  for (auto _ : state) {
    one += PairThroughput(1, std::chrono::milliseconds(200));
    eight += PairThroughput(8, std::chrono::milliseconds(200));
  }
  state.counters["one_pair_trips_per_s"] = one / state.iterations();
  state.counters["eight_pairs_trips_per_s"] = eight / state.iterations();
  state.counters["scaling"] = one > 0 ? eight / one : 0;
}
BENCHMARK(BM_EightIndependentPairsVsOnePair)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
