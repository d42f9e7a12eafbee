#pragma once
// Stand-in for the graphics module's control of a title: a register file, the ring-buffer set-up it
// was given, the title's faces while attached, and an interrupt source as the module has one. Attaching can be made to fail. Guards a test
// takes from the faces can be handed to it to hold; Detach releases them, as the module must.
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/standins/call_record.h"
#include "kiv/siblings.h"

namespace kiv::host {

class StandinGraphicsControl final : public gpu::IGraphicsControl {
 public:
  std::expected<void, Error> Attach(const ui::DisplayRecord& display, IPhysicalMemory& memory,
                                    IPhysicalWriteWatch& write_watch, IGuestInterrupts& interrupts) override;
  void Detach() override;
  std::uint32_t ReadRegister(std::uint32_t index) override;
  void WriteRegister(std::uint32_t index, std::uint32_t value) override;
  void InitializeRingBuffer(std::uint32_t address, std::uint32_t size_log2) override;
  void EnableRingBufferReadPointerWriteBack(std::uint32_t address, std::uint32_t block_size_log2) override;

  void FailAttach(std::optional<Error> error);
  bool IsAttached() const;
  ui::DisplayRecord Display() const;
  IPhysicalMemory* Memory() const;
  IPhysicalWriteWatch* WriteWatch() const;
  IGuestInterrupts* Interrupts() const;
  // Kept until Detach.
  void Hold(ScopeGuard guard);
  // Raises the graphics interrupt the way the module's interrupt source does: from a host thread it
  // starts through the title's interrupt face, which it waits for. The raise's result; an error
  // when not attached or when no thread could be started.
  std::expected<void, Error> RaiseInterruptFromHostThread(std::uint32_t source, std::uint32_t cpu);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> RingBuffer() const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ReadPointerWriteBack() const;
  CallRecord& Record() { return record_; }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> attach_failure_;
  bool attached_ = false;
  ui::DisplayRecord display_;
  IPhysicalMemory* memory_ = nullptr;
  IPhysicalWriteWatch* write_watch_ = nullptr;
  IGuestInterrupts* interrupts_ = nullptr;
  std::vector<ScopeGuard> held_;
  std::map<std::uint32_t, std::uint32_t> registers_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ring_buffer_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> read_pointer_write_back_;
  CallRecord record_;
};

}  // namespace kiv::host
