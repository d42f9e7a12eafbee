// The title context: guest physical memory and interrupts for the graphics module, achievements for
// the UI module, each registration a counted guard.
#include "kernel/title_context.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stop_token>

#include "base/endian.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/physical_heap.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "kiv/xam.h"

namespace kiv::kernel {
namespace {

// Set on the host threads StartHostThread runs, around their bodies: only they raise interrupts.
thread_local bool t_started_host_thread = false;

Error Outside() { return Error{2, "the range is outside physical memory", 0}; }

// Adapts the plain function pointer the address space calls to the handler interface. `context`
// must be the exact IPhysicalInvalidationHandler pointer that RegisterInvalidationCallback passed,
// as the cast from void* does not adjust it.
std::pair<u32, u32> ForwardInvalidation(void* context, u32 physical_start, u32 length, bool exact) {
  return static_cast<IPhysicalInvalidationHandler*>(context)->OnPhysicalMemoryInvalidated({physical_start, length},
                                                                                         exact);
}

// Whether `path` names a file inside `folder` once links are followed.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code error;
  // canonical also fails for a path that does not exist, so a missing file or folder counts as not
  // inside.
  auto real_folder = std::filesystem::canonical(folder, error);
  if (error) return false;
  auto real_path = std::filesystem::canonical(path, error);
  if (error) return false;
  // Compares whole path components: with folder /a/meta, the file /a/metadata/x.png is outside
  // although the strings share a prefix. The folder itself is refused too, because nothing of the
  // path is left over.
  auto [folder_end, path_at] = std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end());
  return folder_end == real_folder.end() && path_at != real_path.end();
}

}  // namespace

// Blocks until the counted guards are released, since their release code uses this object. A
// thread that still holds such a guard itself would wait here forever.
TitleContext::~TitleContext() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return guards_ == 0; });
}

// The mask keeps the start within physical memory, which relies on a power-of-two size. It does
// not bound a length; callers check that first.
u8* TitleContext::HostAddress(u32 address) const noexcept {
  return runtime_.GetState().GetAddressSpace()->GetPhysicalMembase() + (address & (kPhysicalMemorySize - 1));
}

void TitleContext::CountGuard() {
  std::lock_guard lock(mutex_);
  ++guards_;
}

void TitleContext::UncountGuard() {
  // Woken under the lock: the destructor, once it sees 0, may destroy the condition at once.
  std::lock_guard lock(mutex_);
  --guards_;
  released_.notify_all();
}

u32 TitleContext::GetOutstandingGuards() const {
  std::lock_guard lock(mutex_);
  return guards_;
}

std::expected<void, Error> TitleContext::Read(u32 address, std::span<u8> out) {
  if (!IsValidRange(address, out.size())) return std::unexpected(Outside());
  // The range is checked even for an empty span, but memcpy is skipped, as it must not get a null
  // pointer even for 0 bytes.
  if (!out.empty()) std::memcpy(out.data(), HostAddress(address), out.size());
  return {};
}

std::expected<void, Error> TitleContext::Write(u32 address, std::span<const u8> bytes) {
  if (!IsValidRange(address, bytes.size())) return std::unexpected(Outside());
  if (bytes.empty()) return {};
  // Copied before the callbacks run, so a watcher that reads the memory in its callback finds the
  // new bytes.
  std::memcpy(HostAddress(address), bytes.data(), bytes.size());
  // The same bytes seen through each physical view: watches there learn of the write.
  GuestAddressSpace& space = *runtime_.GetState().GetAddressSpace();
  const u32 length = static_cast<u32>(bytes.size());
  // Notifies one view, and only if the address falls in a heap of the physical type.
  const auto trigger = [&](u32 virtual_address) {
    BaseHeap* heap = space.LookupHeap(virtual_address);
    if (heap && heap->GetHeapType() == HeapType::kPhysical)
      static_cast<PhysicalHeap*>(heap)->TriggerCallbacks(virtual_address, length, true, true, true);
  };
  // For address 0x5000 the three views are 0xA0005000, 0xC0005000 and 0xE0004000. The last lies
  // one 4 KiB page lower, so an address below 0x1000 would fall under 0xE0000000 and is left out.
  trigger(0xA0000000u + address);
  trigger(0xC0000000u + address);
  if (address >= 0x1000) trigger(0xE0000000u + address - 0x1000);
  return {};
}

std::expected<std::span<const u8>, Error> TitleContext::GetSpan(PhysicalRange range) {
  if (!IsValidRange(range.address, range.length)) return std::unexpected(Outside());
  return std::span<const u8>(HostAddress(range.address), range.length);
}

// Writes made through this span, like those of Write32, do not run the callbacks that Write
// triggers.
std::expected<std::span<u8>, Error> TitleContext::GetMutableSpan(PhysicalRange range) {
  if (!IsValidRange(range.address, range.length)) return std::unexpected(Outside());
  return std::span<u8>(HostAddress(range.address), range.length);
}

std::expected<void, Error> TitleContext::Write32(u32 address, u32 value) {
  if (address % 4 != 0) return std::unexpected(Error{2, "the address is not 4 byte aligned", 0});
  // The last aligned word starts at size - 4. Comparing against size - 3 instead of adding to the
  // address avoids a wrap for addresses near 4 GiB.
  if (address >= kPhysicalMemorySize - 3) return std::unexpected(Outside());
  *reinterpret_cast<be<u32>*>(HostAddress(address)) = value;
  return {};
}

std::expected<u32, Error> TitleContext::Read32(u32 address) {
  if (address % 4 != 0) return std::unexpected(Error{2, "the address is not 4 byte aligned", 0});
  if (address >= kPhysicalMemorySize - 3) return std::unexpected(Outside());
  // Guest words are big endian: bytes 11 22 33 44 read as 0x11223344 on any host.
  return static_cast<u32>(*reinterpret_cast<const be<u32>*>(HostAddress(address)));
}

// The handler is held by address only, so it must live until the returned guard is released.
ScopeGuard TitleContext::RegisterInvalidationCallback(IPhysicalInvalidationHandler& handler) {
  GuestAddressSpace* space = runtime_.GetState().GetAddressSpace();
  void* registration = space->RegisterPhysicalMemoryInvalidationCallback(&ForwardInvalidation, &handler);
  CountGuard();
  // Unregisters before uncounting: once the count reaches 0 the destructor may finish, so nothing
  // may touch this object afterwards.
  return ScopeGuard([this, space, registration] {
    space->UnregisterPhysicalMemoryInvalidationCallback(registration);
    UncountGuard();
  });
}

void TitleContext::EnableAccessCallbacks(PhysicalRange range) {
  if (!IsValidRange(range.address, range.length)) return;
  runtime_.GetState().GetAddressSpace()->EnablePhysicalMemoryAccessCallbacks(range.address, range.length, true, false);
}

// This guard is not counted, so the destructor does not wait for it. The shared pointer lets a
// copyable lambda own the lock, and the lambda is mutable because it resets its own captured
// pointer.
ScopeGuard TitleContext::LockWatches() {
  auto lock = std::make_shared<HostPageReconcileLock>(runtime_.GetState().GetAddressSpace()->LockWatches());
  return ScopeGuard([lock]() mutable { lock.reset(); });
}

std::expected<void, Error> TitleContext::RaiseInterrupt(u32 source, u32 cpu) {
  if (!t_started_host_thread) return std::unexpected(Error{6, "the calling thread did not come from StartHostThread", 0});
  // During termination the interrupt is dropped and the caller still gets success; the thread
  // check comes first, so a wrong thread gets its error even then.
  if (runtime_.GetState().IsTerminating()) return {};
  GetFunctionDispatcher(runtime_).RaiseGraphicsInterrupt(source, cpu);
  return {};
}

// The stop source and the body are shared: the thread runs the body with a token, while the guard
// keeps the source to ask for the stop. The returned guard owns the thread's handle.
std::expected<ScopeGuard, Error> TitleContext::StartHostThread(std::string_view name, HostThreadBody body) {
  auto stop = std::make_shared<std::stop_source>();
  auto held_body = std::make_shared<HostThreadBody>(std::move(body));
  auto thread = std::make_unique<KernelThread>(runtime_, kHostThreadStackSize, 0, [stop, held_body]() -> s32 {
    // The flag is thread-local, so it admits RaiseInterrupt on this thread alone.
    t_started_host_thread = true;
    (*held_body)(stop->get_token());
    t_started_host_thread = false;
    return 0;
  });
  thread->SetName(name);
  IThreadRegistry& registry = runtime_.GetThreadRegistry();
  auto handle = registry.StartThread(std::move(thread));
  // Returns before the guard is counted, so a failed start leaves nothing for the destructor to
  // wait for.
  if (!handle) return std::unexpected(handle.error());
  CountGuard();
  // Asks for the stop, waits for the thread, then closes the handle, which the wait still needs.
  // No time-out is passed, so a body that ignores its token holds up the release, and the thread
  // must not release its own guard.
  return ScopeGuard([this, stop, handle = *handle] {
    stop->request_stop();
    IThreadRegistry& threads = runtime_.GetThreadRegistry();
    threads.GetObjectWaiter()->WaitForObject(handle, 0, 0, 0, nullptr);
    CloseHandleNoThrow(g_system_log, runtime_.GetObjectTable(), handle);
    UncountGuard();
  });
}

void TitleContext::FillUnlockState(Achievement& achievement) {
  xam::IAchievementManager& manager = runtime_.GetAchievementManager();
  achievement.unlocked = manager.IsUnlocked(achievement.id);
  // An achievement without an unlock time reports 0.
  achievement.unlock_time = manager.GetUnlockTime(achievement.id).value_or(0);
}

std::vector<Achievement> TitleContext::ListAchievements() {
  std::vector<Achievement> achievements = runtime_.GetAchievementManager().GetAchievements();
  // Taken by reference, so the state is written into the list that is returned.
  for (Achievement& achievement : achievements) FillUnlockState(achievement);
  return achievements;
}

std::expected<std::vector<u8>, Error> TitleContext::GetAchievementIcon(u32 image_id) {
  // One error serves each failure below, so a caller cannot tell an unknown id from an unreadable
  // file.
  const Error none{10, "no icon has the image id", 0};
  std::vector<Achievement> achievements = runtime_.GetAchievementManager().GetAchievements();
  // Achievements may share an image id; the first with a path is used, and entries without one are
  // passed over.
  auto match = std::ranges::find_if(
      achievements, [image_id](const Achievement& a) { return a.image_id == image_id && !a.icon_path.empty(); });
  if (match == achievements.end()) return std::unexpected(none);
  // Icons come only from the folder that holds the title's achievements file.
  auto metadata = runtime_.GetState().FindMetadataFile("achievements.toml");
  if (!metadata || !IsInsideFolder(match->icon_path, metadata->parent_path())) return std::unexpected(none);
  std::ifstream file(match->icon_path, std::ios::binary);
  if (!file) return std::unexpected(none);
  // Stream buffer iterators take the bytes raw, without the whitespace skipping of formatted
  // input.
  return std::vector<u8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ScopeGuard TitleContext::OnAchievementUnlocked(UnlockCallback callback) {
  auto held = std::make_shared<UnlockCallback>(std::move(callback));
  auto subscription = std::make_shared<ScopeGuard>(
      runtime_.GetAchievementManager().Subscribe([this, held](const xam::AchievementEvent& event) {
        // The event is const, so the unlock state is filled into a copy and the callback sees the
        // same fields as in ListAchievements.
        Achievement achievement = event.achievement;
        FillUnlockState(achievement);
        (*held)(achievement);
      }));
  CountGuard();
  // Ends the subscription before uncounting, because the subscribed lambda uses this object.
  return ScopeGuard([this, subscription] {
    subscription->Reset();
    UncountGuard();
  });
}

}  // namespace kiv::kernel
