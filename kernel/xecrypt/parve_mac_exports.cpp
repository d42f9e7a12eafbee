// The Parve transform, its CBC-MAC and ChainAndSumMac. Keys, tables and data are read where they lie;
// spans are checked first and a failed check writes nothing. None writes r3.
#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/chain_and_sum_mac.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/parve.h"

namespace kiv::kernel::xecrypt {
namespace {

void ParveEcb(u32 key, u32 table, u32 input, u32 output) noexcept {
  const auto key_bytes = GuestInput(key, 8);
  // The transform indexes the table with a full byte, so all 256 entries have to be readable
  // whatever the key and input are.
  const auto table_bytes = GuestInput(table, 256);
  const auto in = GuestInput(input, 8);
  const auto out = GuestOutput(output, 8);
  if (!key_bytes || !table_bytes || !in || !out) return;
  ParveEcbBlock(key_bytes->data(), table_bytes->data(), in->data(), out->data());
}

void ParveCbcMac(u32 key, u32 table, u32 initial, u32 input, u32 length, u32 output) noexcept {
  const auto key_bytes = GuestInput(key, 8);
  const auto table_bytes = GuestInput(table, 256);
  const auto initial_bytes = GuestInput(initial, 8);
  // Rounded down to whole blocks to match what ParveCbcMacCompute reads: a length of 20 checks 16
  // bytes, and the 4 left over need not be readable.
  const auto in = GuestInput(input, length / 8 * 8);
  const auto out = GuestOutput(output, 8);
  if (!key_bytes || !table_bytes || !initial_bytes || !in || !out) return;
  // The unrounded length is fine here because the loop stops at the last whole block. Below 8 no
  // block is processed, and the output receives the initial value unchanged.
  ParveCbcMacCompute(key_bytes->data(), table_bytes->data(), initial_bytes->data(), in->data(), length, out->data());
}

void ChainAndSumMac(u32 p, u32 q, u32 input, u32 count, u32 output) noexcept {
  const auto p_bytes = GuestInput(p, 8);
  const auto q_bytes = GuestInput(q, 8);
  // Widened before the multiply: a count of 0x40000000 asks for 2^32 bytes, where 32-bit
  // arithmetic would wrap to 0 and check none of them.
  const auto words = GuestInput(input, u64{count} * 4);
  const auto out = GuestOutput(output, 8);
  if (!p_bytes || !q_bytes || !words || !out) return;
  const u32 p_words[2] = {LoadBE<u32>(p_bytes->data()), LoadBE<u32>(p_bytes->data() + 4)};
  const u32 q_words[2] = {LoadBE<u32>(q_bytes->data()), LoadBE<u32>(q_bytes->data() + 4)};
  // The result is built in a local array and stored big-endian only after the computation returns,
  // so an output that overlaps p, q or the input does not disturb their reading.
  u32 result[2];
  ChainAndSumMacCompute(p_words, q_words, words->data(), count, result);
  StoreBE<u32>(out->data(), result[0]);
  StoreBE<u32>(out->data() + 4, result[1]);
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptParveEcb, kiv::kernel::xecrypt::ParveEcb)
KIV_WRAPPED_EXPORT(XeCryptParveCbcMac, kiv::kernel::xecrypt::ParveCbcMac)
KIV_WRAPPED_EXPORT(XeCryptChainAndSumMac, kiv::kernel::xecrypt::ChainAndSumMac)
