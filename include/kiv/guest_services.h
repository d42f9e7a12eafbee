#pragma once
// What the running title offers the graphics and UI modules: guest physical memory, its write
// watches, guest interrupts with the host threads that raise them, and the title's achievements.
// Every registration comes back as a guard; the title cannot go away while a guard is alive.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/error.h"
#include "kiv/scope_guard.h"

namespace kiv {

// A range of guest physical memory (512 MiB: valid when address + length <= 0x20000000).
struct PhysicalRange {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

class IPhysicalMemory {
 public:
  virtual ~IPhysicalMemory() = default;
  virtual std::expected<void, Error> Read(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  // Copies in, then fires the write watches on the written bytes.
  virtual std::expected<void, Error> Write(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<std::span<const std::uint8_t>, Error> GetSpan(PhysicalRange range) = 0;
  virtual std::expected<std::span<std::uint8_t>, Error> GetMutableSpan(PhysicalRange range) = 0;
  // Big-endian words at 4-byte aligned addresses.
  virtual std::expected<void, Error> Write32(std::uint32_t address, std::uint32_t value) = 0;
  virtual std::expected<std::uint32_t, Error> Read32(std::uint32_t address) = 0;
};

// Told that a watched physical range was written. With `exact` false (the write was caught by a
// fault) it answers the physical {start, length} it has invalidated; with `exact` true the answer
// is ignored. Runs with the watch lock held, possibly inside the fault handler.
class IPhysicalInvalidationHandler {
 public:
  virtual ~IPhysicalInvalidationHandler() = default;
  virtual std::pair<std::uint32_t, std::uint32_t> OnPhysicalMemoryInvalidated(PhysicalRange range, bool exact) = 0;
};

class IPhysicalWriteWatch {
 public:
  virtual ~IPhysicalWriteWatch() = default;
  // The handler must outlive the guard.
  virtual ScopeGuard RegisterInvalidationCallback(IPhysicalInvalidationHandler& handler) = 0;
  // Arms the watch on the range; an invalid range is ignored.
  virtual void EnableAccessCallbacks(PhysicalRange range) = 0;
  // Holds the watch lock for the guard's life.
  virtual ScopeGuard LockWatches() = 0;
};

class IGuestInterrupts {
 public:
  using HostThreadBody = std::move_only_function<void(std::stop_token)>;

  virtual ~IGuestInterrupts() = default;
  // Only a body started by StartHostThread may raise interrupts; while the title terminates the
  // interrupt is dropped.
  virtual std::expected<void, Error> RaiseInterrupt(std::uint32_t source, std::uint32_t cpu) = 0;
  // Releasing the guard asks the body to stop and waits until it has returned.
  virtual std::expected<ScopeGuard, Error> StartHostThread(std::string_view name, HostThreadBody body) = 0;
};

struct Achievement {
  std::uint32_t id = 0;
  std::string label;
  std::string description;
  std::string unachieved_description;
  std::string icon_path;
  std::uint32_t image_id = 0;
  std::uint32_t gamerscore = 0;
  std::uint32_t flags = 0;
  bool unlocked = false;
  std::uint64_t unlock_time = 0;  // 0 while locked
};

class IAchievementRegistry {
 public:
  using UnlockCallback = std::move_only_function<void(const Achievement&)>;

  virtual ~IAchievementRegistry() = default;
  virtual std::vector<Achievement> ListAchievements() = 0;
  // All bytes of the icon file of the first achievement with the image id and an icon path.
  virtual std::expected<std::vector<std::uint8_t>, Error> GetAchievementIcon(std::uint32_t image_id) = 0;
  virtual ScopeGuard OnAchievementUnlocked(UnlockCallback callback) = 0;
};

}  // namespace kiv
