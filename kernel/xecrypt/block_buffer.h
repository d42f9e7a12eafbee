#pragma once
// The framing the block hashes share: bytes fill the pending block; every block that becomes full is
// compressed, whole blocks straight from the input; the rest stays pending in message order.
#include <cstddef>
#include <cstring>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// `pending` bytes of `block` are in use (pending < kBlock); `compress(blocks, count)` consumes whole
// blocks. Afterwards the first (pending + length) % kBlock bytes of `block` are the new pending bytes.
template <size_t kBlock, typename Compress>
inline void AppendToBlocks(u8 (&block)[kBlock], size_t pending, const u8* data, size_t length, Compress&& compress) {
  if (length == 0) return;
  if (pending != 0) {
    const size_t take = kBlock - pending < length ? kBlock - pending : length;
    std::memcpy(block + pending, data, take);
    data += take;
    length -= take;
    if (pending + take < kBlock) return;
    compress(block, size_t{1});
  }
  if (const size_t whole = length / kBlock; whole != 0) {
    compress(data, whole);
    data += whole * kBlock;
    length -= whole * kBlock;
  }
  if (length != 0) std::memcpy(block, data, length);
}

}  // namespace kiv::kernel::xecrypt
