/*
 * Stands in for a title's graphics control by remembering what it is given: the faces passed to
 * Attach, register values, ring-buffer settings and held guards, all under one mutex. Attach,
 * Detach, the ring-buffer calls and interrupt raises are also logged in the call record, which has
 * its own lock. Detach drops the faces and releases the guards, and an interrupt can be raised
 * only between the two.
 */
#include "host/standins/graphics_control.h"

#include <fmt/format.h>

namespace kiv::host {

std::expected<void, Error> StandinGraphicsControl::Attach(const ui::DisplayRecord& display, IPhysicalMemory& memory,
                                                          IPhysicalWriteWatch& write_watch,
                                                          IGuestInterrupts& interrupts) {
  // Logged before the failure test, so a refused Attach shows in the record too.
  record_.Add(fmt::format("Attach {:08X} {}x{}", display.title_id, display.width, display.height));
  std::lock_guard lock(mutex_);
  // The failure is copied, not used up: each Attach fails until FailAttach is given an empty
  // value. A refused call leaves the earlier state as it was.
  if (attach_failure_) return std::unexpected(*attach_failure_);
  attached_ = true;
  display_ = display;
  memory_ = &memory;
  write_watch_ = &write_watch;
  interrupts_ = &interrupts;
  return {};
}

void StandinGraphicsControl::Detach() {
  record_.Add("Detach");
  std::vector<ScopeGuard> held;
  {
    std::lock_guard lock(mutex_);
    attached_ = false;
    memory_ = nullptr;
    write_watch_ = nullptr;
    interrupts_ = nullptr;
    held = std::move(held_);
    // A moved-from vector has no promised contents, so it is emptied explicitly before Hold can
    // add to it again.
    held_.clear();
  }
  // Released outside the lock: a host thread's guard waits for its body, which may call in here.
  held.clear();
}

std::uint32_t StandinGraphicsControl::ReadRegister(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  auto it = registers_.find(index);
  // A register never written reads as 0, and looking it up with find adds no entry to the map.
  return it == registers_.end() ? 0 : it->second;
}

void StandinGraphicsControl::WriteRegister(std::uint32_t index, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  registers_[index] = value;
}

void StandinGraphicsControl::InitializeRingBuffer(std::uint32_t address, std::uint32_t size_log2) {
  record_.Add(fmt::format("InitializeRingBuffer {:08X} {:08X}", address, size_log2));
  std::lock_guard lock(mutex_);
  // A repeated call replaces the earlier pair, so RingBuffer answers the latest one.
  ring_buffer_.emplace(address, size_log2);
}

void StandinGraphicsControl::EnableRingBufferReadPointerWriteBack(std::uint32_t address, std::uint32_t block_size_log2) {
  record_.Add(fmt::format("EnableRingBufferReadPointerWriteBack {:08X} {:08X}", address, block_size_log2));
  std::lock_guard lock(mutex_);
  read_pointer_write_back_.emplace(address, block_size_log2);
}

void StandinGraphicsControl::FailAttach(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  attach_failure_ = std::move(error);
}

bool StandinGraphicsControl::IsAttached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

ui::DisplayRecord StandinGraphicsControl::Display() const {
  std::lock_guard lock(mutex_);
  return display_;
}

IPhysicalMemory* StandinGraphicsControl::Memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
}

IPhysicalWriteWatch* StandinGraphicsControl::WriteWatch() const {
  std::lock_guard lock(mutex_);
  return write_watch_;
}

IGuestInterrupts* StandinGraphicsControl::Interrupts() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

void StandinGraphicsControl::Hold(ScopeGuard guard) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(guard));
}

std::expected<void, Error> StandinGraphicsControl::RaiseInterruptFromHostThread(std::uint32_t source,
                                                                                std::uint32_t cpu) {
  record_.Add(fmt::format("RaiseInterrupt {:08X} {:08X}", source, cpu));
  // Interrupts() takes and frees the mutex, so the raise below runs without it and code it reaches
  // may call in here. The pointer is used after that, so the face must outlive this call.
  IGuestInterrupts* interrupts = Interrupts();
  if (interrupts == nullptr) return std::unexpected(Error{6, "the graphics control is not attached", 0});
  // This error is what the caller gets if the guard is released without the body having run.
  std::expected<void, Error> raised = std::unexpected(Error{1, "the interrupt thread did not run", 0});
  // The body writes to locals of this function by reference, so it must have ended before raised
  // is read and the function returns.
  std::expected<ScopeGuard, Error> thread = interrupts->StartHostThread(
      "Graphics Interrupt Source", [&](std::stop_token) { raised = interrupts->RaiseInterrupt(source, cpu); });
  if (!thread) return std::unexpected(thread.error());
  thread->Reset();  // waits for the body
  return raised;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> StandinGraphicsControl::RingBuffer() const {
  std::lock_guard lock(mutex_);
  return ring_buffer_;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> StandinGraphicsControl::ReadPointerWriteBack() const {
  std::lock_guard lock(mutex_);
  return read_pointer_write_back_;
}

}  // namespace kiv::host
