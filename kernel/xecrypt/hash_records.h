#pragma once
// The conversion between a guest hash record and its host context, the same for every hash: the
// count and the chaining words are byte-swapped (and the count changes units where the context
// counts bits), the block buffer is copied byte for byte. Load reads the whole record; store writes
// the count, the chaining words and only the pending (count modulo block size) buffer bytes, so the
// rest of the guest buffer keeps its earlier content. Neither touches a byte outside the record
// (or the reserved word of the SHA-512 record).
#include <cstddef>
#include <cstring>

#include "base/types.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xecrypt {

// Hash describes one algorithm: Record, Context, ContextCount(record byte count) and
// RecordCount(context count).
template <typename Hash>
typename Hash::Context LoadHashRecord(const u8* guest) noexcept {
  using Record = typename Hash::Record;
  const Record image = ReadRecordImage<Record>(guest);
  typename Hash::Context context;
  context.count = Hash::ContextCount(image.count.get());
  for (size_t i = 0; i < std::size(image.state); ++i) context.h[i] = image.state[i].get();
  static_assert(sizeof(context.block) == sizeof(image.buffer));
  std::memcpy(context.block, image.buffer, sizeof(image.buffer));
  return context;
}

template <typename Hash>
void StoreHashRecord(const typename Hash::Context& context, u8* guest) noexcept {
  using Record = typename Hash::Record;
  Record image;
  const u32 byte_count = Hash::RecordCount(context.count);
  image.count = byte_count;
  for (size_t i = 0; i < std::size(image.state); ++i) image.state[i] = context.h[i];
  std::memcpy(guest + offsetof(Record, count), &image.count, sizeof(image.count));
  std::memcpy(guest + offsetof(Record, state), &image.state, sizeof(image.state));
  std::memcpy(guest + offsetof(Record, buffer), context.block, byte_count % sizeof(image.buffer));
}

// An HMAC record: the inner and the outer hash record back to back, each converted by its own count.
template <typename Hash, typename MacContext>
MacContext LoadHmacRecord(const u8* guest) noexcept {
  return {LoadHashRecord<Hash>(guest), LoadHashRecord<Hash>(guest + sizeof(typename Hash::Record))};
}

template <typename Hash, typename MacContext>
void StoreHmacRecord(const MacContext& context, u8* guest) noexcept {
  StoreHashRecord<Hash>(context.inner, guest);
  StoreHashRecord<Hash>(context.outer, guest + sizeof(typename Hash::Record));
}

}  // namespace kiv::kernel::xecrypt
