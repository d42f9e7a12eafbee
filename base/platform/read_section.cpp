#include "base/platform/read_section.h"

#include <sched.h>

#include <utility>

namespace kiv::platform {
namespace detail {

constinit thread_local ReadSectionRecord* t_read_section_record = nullptr;

namespace {

// Fixed records, so a thread's first section allocates nothing; writers scan those up to the
// highest ever claimed.
ReadSectionRecord g_records[kReadSectionRecords];
std::atomic<u32> g_claimed_high{0};

// Set once the thread has given its record back (its thread-local objects are being destroyed)
// or found none free: its sections are refused from then on.
constinit thread_local bool t_refused __attribute__((tls_model("initial-exec"))) = false;

struct RecordReturn {
  ~RecordReturn() {
    t_refused = true;
    if (ReadSectionRecord* record = std::exchange(t_read_section_record, nullptr)) {
      record->claimed.store(false, std::memory_order_release);
    }
  }
};

}  // namespace

ReadSectionRecord* ClaimReadSectionRecord() noexcept {
  if (t_refused) return nullptr;
  for (u32 i = 0; i < kReadSectionRecords; ++i) {
    ReadSectionRecord& record = g_records[i];
    bool expected = false;
    if (record.claimed.load(std::memory_order_relaxed) ||
        !record.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      continue;
    }
    u32 high = g_claimed_high.load(std::memory_order_relaxed);
    while (high < i + 1 && !g_claimed_high.compare_exchange_weak(high, i + 1, std::memory_order_seq_cst)) {
    }
    thread_local RecordReturn record_return;  // gives the record back when the thread ends
    (void)record_return;
    t_read_section_record = &record;
    return &record;
  }
  t_refused = true;
  return nullptr;
}

}  // namespace detail

void WaitForReadSections() noexcept {
  // Sequentially consistent against the writer's unlinking and the readers' opening stores: a
  // section that opens after these loads sees the unlinking.
  const u32 count = detail::g_claimed_high.load(std::memory_order_seq_cst);
  for (u32 i = 0; i < count; ++i) {
    const std::atomic<u64>& sequence = detail::g_records[i].sequence;
    const u64 seen = sequence.load(std::memory_order_seq_cst);
    if ((seen & 1) == 0) continue;
    // That section closes with the next step of its sequence; a later one saw the unlinking.
    for (u32 spins = 0; sequence.load(std::memory_order_acquire) == seen; ++spins) {
      if (spins < 64) {
        __builtin_ia32_pause();
      } else {
        sched_yield();
      }
    }
  }
}

}  // namespace kiv::platform
