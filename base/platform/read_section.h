#pragma once
// Read sections: readers of a shared structure that take no lock mark the time they may hold
// pointers into it on a record of their own thread, and a writer that has unlinked a part of it
// waits, before it frees that part, until every section open at the moment of unlinking has
// closed (WaitForReadSections). Opening a section costs its reader one atomic exchange on a cache
// line of its own and closing it a plain store; only writers scan the records.
//
// A section takes no lock and must not wait for anything, above all not for WaitForReadSections.
// Sections nest (an inner one does nothing). A thread gets its record at its first section and
// gives it back when it ends. A thread that finds every record taken has its sections refused
// (`active()` false) for the rest of its life, and its reader takes the locked path instead.
#include <atomic>

#include "base/types.h"

namespace kiv::platform {

namespace detail {
struct alignas(64) ReadSectionRecord {
  std::atomic<u64> sequence{0};  // odd while its thread is inside a section
  std::atomic<bool> claimed{false};
};
inline constexpr u32 kReadSectionRecords = 256;

// The calling thread's record: null until its first section (and while every record is taken).
extern constinit thread_local ReadSectionRecord* t_read_section_record [[gnu::tls_model("initial-exec")]];
// Claims a free record for the calling thread, given back when the thread ends; null when none is
// free (the next section tries again).
ReadSectionRecord* ClaimReadSectionRecord() noexcept;
}  // namespace detail

class ReadSection {
 public:
  [[gnu::always_inline]] ReadSection() noexcept {
    detail::ReadSectionRecord* record = detail::t_read_section_record;
    if (!record) [[unlikely]] {
      record = detail::ClaimReadSectionRecord();
      if (!record) return;
    }
    active_ = true;
    const u64 sequence = record->sequence.load(std::memory_order_relaxed);
    if (sequence & 1) return;  // nested: the outer section covers this one
    // Sequentially consistent: the section is visible before any of the reader's loads that
    // follow (an exchange on x86).
    record->sequence.store(sequence + 1, std::memory_order_seq_cst);
    record_ = record;
  }
  [[gnu::always_inline]] ~ReadSection() {
    if (record_) record_->sequence.store(record_->sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

  bool active() const noexcept { return active_; }

 private:
  detail::ReadSectionRecord* record_ = nullptr;  // the record this section closes
  bool active_ = false;
};

// Returns once every read section that was open when it was called (on any thread) has closed.
// The writer unlinks with a sequentially consistent store (or read-modify-write) before it calls
// this, so a section opened later cannot see what was unlinked. Never call it inside a section.
void WaitForReadSections() noexcept;

}  // namespace kiv::platform
