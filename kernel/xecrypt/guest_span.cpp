#include "kernel/xecrypt/guest_span.h"

#include "kernel/objects/thread_state.h"

namespace kiv::kernel::xecrypt {

std::optional<std::span<u8>> GuestSpan(u32 address, u64 length, GuestAccess access) noexcept {
  if (length == 0) return std::span<u8>();
  // Address 0 with bytes to touch is refused whatever the first page holds: a null pointer.
  if (address == 0) [[unlikely]] return std::nullopt;
  if (length > 0xFFFFFFFFu) [[unlikely]] return std::nullopt;
  const ThreadState* thread = ThreadState::Get();
  const GuestAddressSpace* space = thread ? thread->GetAddressSpace() : nullptr;
  if (!space) [[unlikely]] return std::nullopt;
  auto span = CheckGuestRange(*space, address, static_cast<u32>(length), access);
  if (!span) [[unlikely]] return std::nullopt;
  return *span;
}

}  // namespace kiv::kernel::xecrypt
