#pragma once
// What the hash primitives share at their ends: the first `length` bytes of a digest made of
// big-endian chaining words, and the one-shot over up to three spans.
#include <cstddef>
#include <cstring>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xecrypt {

// Writes min(length, N * sizeof(Word)) bytes of the words as big-endian bytes; the caller's bytes
// beyond them stay untouched.
template <typename Word, size_t N>
inline void WriteDigestBE(const Word (&words)[N], size_t word_count, u8* digest, u32 length) noexcept {
  u8 full[N * sizeof(Word)];
  for (size_t i = 0; i < word_count; ++i) StoreBE<Word>(full + i * sizeof(Word), words[i]);
  const size_t size = word_count * sizeof(Word);
  const size_t count = length < size ? length : size;
  if (count != 0) std::memcpy(digest, full, count);
}

// Init, each span whose pointer is not null and whose length is not 0, Final.
template <typename Context, auto Init, auto Update, auto Final>
inline void DigestOfSpans(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                          u8* digest, u32 length) noexcept {
  Context context;
  Init(context);
  if (data1 && length1) Update(context, data1, length1);
  if (data2 && length2) Update(context, data2, length2);
  if (data3 && length3) Update(context, data3, length3);
  Final(context, digest, length);
}

}  // namespace kiv::kernel::xecrypt
