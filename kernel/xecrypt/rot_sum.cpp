/*
 * Folds both inputs into one running checksum, then hashes that checksum together with the inputs;
 * since the checksum goes into SHA-1 first, each input is read in full twice, once per pass.
 */
#include "kernel/xecrypt/rot_sum.h"

#include <bit>

#include "base/endian.h"
#include "kernel/xecrypt/sha1.h"

namespace kiv::kernel::xecrypt {
namespace {

struct RotSum {
  u64 carries = 0;
  u64 sum = 0;
  u64 borrows = 0;
  u64 difference = 0;

  void Add(const u8* data, u32 length) noexcept {
    for (size_t i = 0; i + 8 <= length; i += 8) {
      const u64 w = LoadBE<u64>(data + i);
      sum += w;
      if (sum < w) ++carries;
      // From a difference of 0, w = 1 gives 2^64 - 1, which is above w, so borrows steps down; w =
      // 2^64 - 1 gives 1 and leaves borrows alone, although that subtraction wrapped too.
      difference -= w;
      // The console's rule: compared with the word, not a borrow out of the subtraction.
      if (difference > w) --borrows;
      // Rotating after each word makes the totals depend on word order, and the state carries over
      // from the first input to the second.
      sum = std::rotl(sum, 29);
      difference = std::rotl(difference, 31);
    }
  }
};

}  // namespace

void RotSumSha1(const u8* data1, u32 length1, const u8* data2, u32 length2, u8* digest, u32 length) noexcept {
  RotSum rot_sum;
  if (data1) rot_sum.Add(data1, length1);
  if (data2) rot_sum.Add(data2, length2);
  u8 block[32], complement[32];
  StoreBE<u64>(block, rot_sum.carries);
  StoreBE<u64>(block + 8, rot_sum.sum);
  StoreBE<u64>(block + 16, rot_sum.borrows);
  StoreBE<u64>(block + 24, rot_sum.difference);
  for (int i = 0; i < 32; ++i) complement[i] = static_cast<u8>(~block[i]);
  Sha1Context context;
  Sha1Init(context);
  Sha1Update(context, block, 32);
  Sha1Update(context, block, 32);
  if (data1) Sha1Update(context, data1, length1);
  if (data2) Sha1Update(context, data2, length2);
  Sha1Update(context, complement, 32);
  Sha1Update(context, complement, 32);
  Sha1Final(context, digest, length);
}

}  // namespace kiv::kernel::xecrypt
