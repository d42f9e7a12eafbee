// The big-number exports: the array forms, compare, the raw Montgomery product, the 64-bit inverse
// and RSA. Every span is checked before anything is written; a failed check writes nothing and
// answers 0 where the export has a result.
#include <cstdint>
#include <cstring>

#include "base/endian.h"
#include "base/memory/byte_swap_copy.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/bignum.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/rsa.h"

namespace kiv::kernel::xecrypt {
namespace {

// Source and destination of an array export, both count·unit bytes.
struct ArrayPair {
  const u8* source;
  u8* destination;
};

// Nothing for count 0 (an empty span has no storage).
std::optional<ArrayPair> CheckArrays(u32 source, u32 destination, u32 count, u64 unit) {
  if (count == 0) return std::nullopt;
  const auto in = GuestInput(source, unit * count);
  const auto out = GuestOutput(destination, unit * count);
  if (!in || !out) return std::nullopt;
  return ArrayPair{in->data(), out->data()};
}

void Zero(u32 array, u32 count, u64 unit) {
  if (count == 0) return;
  if (auto out = GuestOutput(array, unit * count)) std::memset(out->data(), 0, out->size());
}

// Copies with memmove's rule, so a partial overlap moves the source as it was; equal addresses do
// nothing.
void Copy(u32 source, u32 destination, u32 count, u64 unit) {
  if (source == destination) return;
  if (auto arrays = CheckArrays(source, destination, count, unit)) {
    std::memmove(arrays->destination, arrays->source, unit * count);
  }
}

// Element by element in ascending order, each element read whole before its destination is written,
// so source and destination may be the same array.
template <typename Element, Element (*Transform)(Element)>
void Swap(u32 source, u32 destination, u32 count) {
  auto arrays = CheckArrays(source, destination, count, sizeof(Element));
  if (!arrays) return;
  for (u64 i = 0; i < count; ++i) {
    Element e;
    std::memcpy(&e, arrays->source + sizeof(Element) * i, sizeof e);
    e = Transform(e);
    std::memcpy(arrays->destination + sizeof(Element) * i, &e, sizeof e);
  }
}

// Transforms of the element's memory bytes (b0 first), on little-endian host loads.
u32 ReverseWord(u32 w) { return __builtin_bswap32(w); }
u64 ReverseHalves(u64 e) {
  return u64{__builtin_bswap32(static_cast<u32>(e))} | u64{__builtin_bswap32(static_cast<u32>(e >> 32))} << 32;
}
u64 ExchangeHalves(u64 e) { return (e >> 32) | (e << 32); }
u64 ReverseElement(u64 e) { return __builtin_bswap64(e); }

void XeCryptBnDw_Zero(u32 array, u32 count) noexcept { Zero(array, count, 4); }
void XeCryptBnDw_Copy(u32 source, u32 destination, u32 count) noexcept { Copy(source, destination, count, 4); }
void XeCryptBnDw_SwapLeBe(u32 source, u32 destination, u32 count) noexcept {
  Swap<u32, &ReverseWord>(source, destination, count);
}
void XeCryptBnQw_Zero(u32 array, u32 count) noexcept { Zero(array, count, 8); }
void XeCryptBnQw_Copy(u32 source, u32 destination, u32 count) noexcept { Copy(source, destination, count, 8); }
void XeCryptBnQw_SwapLeBe(u32 source, u32 destination, u32 count) noexcept {
  Swap<u64, &ReverseHalves>(source, destination, count);
}
void XeCryptBnQw_SwapDwQw(u32 source, u32 destination, u32 count) noexcept {
  Swap<u64, &ExchangeHalves>(source, destination, count);
}

// The platform's swapping copy takes identical or disjoint ranges only; a partial overlap goes
// element by element.
void XeCryptBnQw_SwapDwQwLeBe(u32 source, u32 destination, u32 count) noexcept {
  auto arrays = CheckArrays(source, destination, count, 8);
  if (!arrays) return;
  const u64 bytes = u64{8} * count;
  const auto in = reinterpret_cast<uintptr_t>(arrays->source);
  const auto out = reinterpret_cast<uintptr_t>(arrays->destination);
  const bool partial_overlap = in != out && in < out + bytes && out < in + bytes;
  if (partial_overlap) {
    Swap<u64, &ReverseElement>(source, destination, count);
  } else if (in % 32 == 0 && out % 32 == 0) {
    memory::copy_and_swap_64_aligned(arrays->destination, arrays->source, count);
  } else {
    memory::copy_and_swap_64_unaligned(arrays->destination, arrays->source, count);
  }
}

s64 XeCryptBnQwNeCompare(u32 a, u32 b, u32 count) noexcept {
  const auto x = GuestInput(a, u64{8} * count);
  const auto y = GuestInput(b, u64{8} * count);
  if (!x || !y) return 0;
  return CompareBnQw(x->data(), y->data(), count);
}

u64 XeCryptBnQwNeModInv(u64 value) noexcept { return MontgomeryInverse64(value); }

void XeCryptBnQwNeModMul(u32 a, u32 b, u32 c, u64 inverse, u32 modulus, u32 count) noexcept {
  if (count < 1 || count > kMaxBnQwCount) return;
  const u64 bytes = u64{8} * count;
  const auto m_bytes = GuestInput(modulus, bytes);
  const auto b_bytes = GuestInput(b, bytes);
  const auto a_bytes = GuestInput(a, bytes);
  const auto out = GuestOutput(c, bytes);
  if (!m_bytes || !b_bytes || !a_bytes || !out) return;
  // Everything is read before C is written, so C may alias an operand.
  u64 m_digits[kMaxBnQwCount], b_digits[kMaxBnQwCount], a_digits[kMaxBnQwCount], product[kMaxBnQwCount];
  const std::span<u64> m_span(m_digits, count), b_span(b_digits, count), a_span(a_digits, count);
  LoadBnQw(m_span, m_bytes->data());
  LoadBnQw(b_span, b_bytes->data());
  LoadBnQw(a_span, a_bytes->data());
  MontgomeryMultiply(a_span, b_span, m_span, inverse, std::span<u64>(product, count));
  StoreBnQw(out->data(), std::span<const u64>(product, count));
}

// The key's count word is checked and read first; it sizes the key and both operands.
template <u64 (*KeySize)(u32), u32 (*Crypt)(std::span<const u8>, std::span<u8>, std::span<const u8>) noexcept>
u32 RsaExport(u32 input, u32 output, u32 key) noexcept {
  const auto head = GuestInput(key, 4);
  if (!head) return 0;
  const u32 count = LoadBE<u32>(head->data());
  if (count < 2 || count > kMaxBnQwCount) return 0;
  const auto key_bytes = GuestInput(key, KeySize(count));
  const auto in = GuestInput(input, u64{8} * count);
  const auto out = GuestOutput(output, u64{8} * count);
  if (!key_bytes || !in || !out) return 0;
  return Crypt(*in, *out, *key_bytes);
}

u64 PublicKeySize(u32 count) { return RsaPublicKeySize(count); }
u64 PrivateKeySize(u32 count) { return RsaPrivateKeySize(count); }

constexpr auto XeCryptBnQwNeRsaPubCrypt = &RsaExport<&PublicKeySize, &RsaPublicCrypt>;
constexpr auto XeCryptBnQwNeRsaPrvCrypt = &RsaExport<&PrivateKeySize, &RsaPrivateCrypt>;

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptBnDw_Zero, kiv::kernel::xecrypt::XeCryptBnDw_Zero)
KIV_WRAPPED_EXPORT(XeCryptBnDw_Copy, kiv::kernel::xecrypt::XeCryptBnDw_Copy)
KIV_WRAPPED_EXPORT(XeCryptBnDw_SwapLeBe, kiv::kernel::xecrypt::XeCryptBnDw_SwapLeBe)
KIV_WRAPPED_EXPORT(XeCryptBnQw_Zero, kiv::kernel::xecrypt::XeCryptBnQw_Zero)
KIV_WRAPPED_EXPORT(XeCryptBnQw_Copy, kiv::kernel::xecrypt::XeCryptBnQw_Copy)
KIV_WRAPPED_EXPORT(XeCryptBnQw_SwapLeBe, kiv::kernel::xecrypt::XeCryptBnQw_SwapLeBe)
KIV_WRAPPED_EXPORT(XeCryptBnQw_SwapDwQw, kiv::kernel::xecrypt::XeCryptBnQw_SwapDwQw)
KIV_WRAPPED_EXPORT(XeCryptBnQw_SwapDwQwLeBe, kiv::kernel::xecrypt::XeCryptBnQw_SwapDwQwLeBe)
KIV_WRAPPED_EXPORT(XeCryptBnQwNeCompare, kiv::kernel::xecrypt::XeCryptBnQwNeCompare)
KIV_WRAPPED_EXPORT(XeCryptBnQwNeModMul, kiv::kernel::xecrypt::XeCryptBnQwNeModMul)
KIV_WRAPPED_EXPORT(XeCryptBnQwNeModInv, kiv::kernel::xecrypt::XeCryptBnQwNeModInv)
KIV_WRAPPED_EXPORT(XeCryptBnQwNeRsaPubCrypt, *kiv::kernel::xecrypt::XeCryptBnQwNeRsaPubCrypt)
KIV_WRAPPED_EXPORT(XeCryptBnQwNeRsaPrvCrypt, *kiv::kernel::xecrypt::XeCryptBnQwNeRsaPrvCrypt)
