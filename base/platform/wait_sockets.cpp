/*
 * Polls sockets while still letting a queued host callback end the wait. An alertable wait adds
 * the thread's own event descriptor as the last poll entry, and a wake-up through it counts only
 * while the waiter's pending flag is set. Socket results go back to the caller's array before the
 * callbacks run on the waiting thread.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/platform/wait.h"
#include "base/platform/wait_engine.h"

namespace kiv::platform {
namespace detail {

// The descriptor is created non-blocking, so this write cannot stall the alerting thread.
void AlertSocketWait(Waiter& waiter) noexcept {
  const int fd = waiter.event_fd;
  if (fd < 0) return;
  const u64 one = 1;
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof(one));
}

}  // namespace detail

WaitResult WaitSockets(std::span<pollfd> sockets, bool alertable, u32 milliseconds) {
  using Clock = std::chrono::steady_clock;
  detail::Waiter& waiter = detail::CurrentWaiter();
  auto run_callbacks = [&] {
    detail::RunQueuedCallbacks(waiter);
    return WaitResult::kUserCallback;
  };
  if (alertable && waiter.alert_pending.load(std::memory_order_seq_cst)) return run_callbacks();
  if (alertable && waiter.event_fd < 0) {
    waiter.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (waiter.event_fd < 0) return WaitResult::kFailed;
  }

  // The sockets plus, for an alertable wait, the thread's event descriptor last; on the stack for
  // the usual handful of sockets.
  pollfd inline_fds[16];
  std::vector<pollfd> heap_fds;
  const size_t count = sockets.size() + (alertable ? 1 : 0);
  std::span<pollfd> fds(inline_fds, count);
  if (count > std::size(inline_fds)) {
    heap_fds.resize(count);
    fds = heap_fds;
  }
  std::copy(sockets.begin(), sockets.end(), fds.begin());
  if (alertable) fds.back() = {waiter.event_fd, POLLIN, 0};
  const bool infinite = milliseconds == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);

  // Must precede the loop's read of alert_pending; in the opposite order an alert could land
  // between the two, skip the descriptor and leave poll asleep.
  if (alertable) waiter.in_socket_wait.store(true, std::memory_order_seq_cst);
  WaitResult result = WaitResult::kTimeout;
  for (;;) {
    if (alertable && waiter.alert_pending.load(std::memory_order_seq_cst)) {
      result = WaitResult::kUserCallback;
      break;
    }
    int timeout = -1;
    if (!infinite) {
      // Rounding up turns 0.4 ms into 1, not into a zero poll that would end the wait early.
      // 0xFFFFFFFE ms does not fit an int, so it is waited in slices.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)) : 0;
    }
    for (auto& fd : fds) fd.revents = 0;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = WaitResult::kFailed;
      break;
    }
    if (alertable && fds.back().revents) {
      u64 drained = 0;
      [[maybe_unused]] ssize_t got = read(waiter.event_fd, &drained, sizeof(drained));
      if (waiter.alert_pending.load(std::memory_order_seq_cst)) {
        result = WaitResult::kUserCallback;
        break;
      }
      // The count includes the descriptor, so 1 means no socket is ready.
      if (ready == 1) continue;  // a stale alert of an earlier wait
    }
    if (ready > 0) {
      result = WaitResult::kSuccess;
      break;
    }
    // After a longer poll runs out, the remaining time is measured again.
    if (timeout == 0) break;
  }
  if (alertable) waiter.in_socket_wait.store(false, std::memory_order_seq_cst);
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].revents = fds[i].revents;
  return result == WaitResult::kUserCallback ? run_callbacks() : result;
}

}  // namespace kiv::platform
