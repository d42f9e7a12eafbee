#pragma once
// How the graphics and UI modules reach the running title: guest physical memory and its write
// watches, guest interrupts and the host threads that may raise them, and the title's
// achievements. Every registration it hands out is a guard, and the context is not destroyed while
// a counted guard (invalidation callback, host thread, achievement observer) is alive.
#include <condition_variable>
#include <mutex>

#include "base/types.h"
#include "kiv/guest_services.h"
#include "kiv/interface.h"

namespace kiv::kernel {

class TitleRuntime;

class TitleContext final : public IPhysicalMemory,
                           public IPhysicalWriteWatch,
                           public IGuestInterrupts,
                           public IAchievementRegistry,
                           public NonCopyable {
 public:
  static constexpr u32 kPhysicalMemorySize = 0x20000000;
  static constexpr u32 kHostThreadStackSize = 0x20000;

  explicit TitleContext(TitleRuntime& runtime) noexcept : runtime_(runtime) {}
  // Waits until every counted guard has been released.
  ~TitleContext() override;

  // IPhysicalMemory
  std::expected<void, Error> Read(u32 address, std::span<u8> out) override;
  std::expected<void, Error> Write(u32 address, std::span<const u8> bytes) override;
  std::expected<std::span<const u8>, Error> GetSpan(PhysicalRange range) override;
  std::expected<std::span<u8>, Error> GetMutableSpan(PhysicalRange range) override;
  std::expected<void, Error> Write32(u32 address, u32 value) override;
  std::expected<u32, Error> Read32(u32 address) override;

  // IPhysicalWriteWatch
  ScopeGuard RegisterInvalidationCallback(IPhysicalInvalidationHandler& handler) override;
  void EnableAccessCallbacks(PhysicalRange range) override;
  ScopeGuard LockWatches() override;

  // IGuestInterrupts
  std::expected<void, Error> RaiseInterrupt(u32 source, u32 cpu) override;
  std::expected<ScopeGuard, Error> StartHostThread(std::string_view name, HostThreadBody body) override;

  // IAchievementRegistry
  std::vector<Achievement> ListAchievements() override;
  std::expected<std::vector<u8>, Error> GetAchievementIcon(u32 image_id) override;
  ScopeGuard OnAchievementUnlocked(UnlockCallback callback) override;

  u32 GetOutstandingGuards() const;

 private:
  static bool IsValidRange(u32 address, u64 length) noexcept { return u64{address} + length <= kPhysicalMemorySize; }
  u8* HostAddress(u32 address) const noexcept;
  void CountGuard();
  void UncountGuard();
  // The achievement's unlocked state and time from the manager.
  void FillUnlockState(Achievement& achievement);

  TitleRuntime& runtime_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  u32 guards_ = 0;
};

}  // namespace kiv::kernel
