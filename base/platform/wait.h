#pragma once
// Waits on the engine's objects and the thread's sleeps. Every wait survives spurious wake-ups and
// signal interruptions and measures its time-out against one deadline on the steady clock. An
// alertable wait first runs the host callbacks queued to the thread (and returns kUserCallback),
// so a callback queued at any time before or during the wait is never lost.
#include <poll.h>

#include <chrono>
#include <span>

#include "base/platform/wait_handle.h"
#include "base/types.h"

namespace kiv::platform {

// Waits for one object.
WaitResult Wait(WaitHandle* handle, bool alertable, u32 milliseconds);

struct WaitMultipleResult {
  WaitResult result;
  size_t index;  // wait-any: the object that ended the wait (the lowest index when several could)
};

// Waits for any one of the objects, or for all of them at once: a wait-all takes no object until
// every one is available and then takes them together. More than kMaximumWaitObjects objects, none,
// a null entry, or the same object twice in a wait-all, fail.
WaitMultipleResult WaitMultiple(std::span<WaitHandle* const> handles, bool wait_all, bool alertable,
                                u32 milliseconds);

// Signals `signal` (sets an event, releases one semaphore count or the caller's mutant) and waits
// for `wait`, with no point in between at which the signal was seen and the caller was not yet
// waiting. Fails without waiting when `signal` refuses the signal.
WaitResult SignalAndWait(WaitHandle* signal, WaitHandle* wait, bool alertable, u32 milliseconds);

// Waits until one of the sockets is ready (revents filled in as poll does), the time-out passes,
// or, when alertable, a host callback is queued to the thread.
WaitResult WaitSockets(std::span<pollfd> sockets, bool alertable, u32 milliseconds);

// Plain sleep of the whole duration; not ended by queued callbacks.
void SleepFor(std::chrono::microseconds duration);

// Sleeps for the duration or until a host callback is queued to the thread; the callbacks run and
// the result is kUserCallback, else kSuccess.
WaitResult AlertableSleep(std::chrono::microseconds duration);

// Gives the processor to another ready thread, if any.
void MaybeYield();

}  // namespace kiv::platform
