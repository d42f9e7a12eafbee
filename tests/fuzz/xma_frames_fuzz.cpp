// Raw XMA frame packets through an XMA context's send and receive, and XMA context records through
// a Clear.
//   input: [mode] [bytes...]
//   mode bit 0: stereo; bits 1-2: rate index; bit 3: the bytes start with a 64-byte context record
//   that is stored and cleared (its ring zeroed through the physical-range door) before the packet.
// The packet is the rest of the input (at most 4097 bytes) with its frame length rewritten to what
// its size and header padding leave, so most packets reach the decoding core.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apu/xma_context.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"

namespace {

using kiv::u32;
using kiv::u8;

struct Harness {
  kiv::kernel::GuestAddressSpace space;
  kiv::apu::XMAContext context;
  u32 record = 0;

  Harness() {
    // Refused packets are the common case here; their messages would only slow the run.
    av_log_set_level(AV_LOG_QUIET);
    kiv::kernel::g_apu_log.SetLevelMask(0);
    if (!space.Initialize()) __builtin_trap();
    record = space.SystemHeapAlloc(64, 64, 2);
    if (!record || context.Setup(0, &space, record) != 0) __builtin_trap();
  }
};

void WriteBits(u8* bytes, size_t bit, u32 value, u32 width) {
  for (u32 i = 0; i < width; ++i, ++bit) {
    const u8 mask = static_cast<u8>(0x80u >> (bit % 8));
    if ((value >> (width - 1 - i)) & 1) bytes[bit / 8] |= mask;
    else bytes[bit / 8] &= static_cast<u8>(~mask);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  if (size < 1) return 0;
  const u8 mode = data[0];
  ++data;
  --size;

  if (mode & 8) {
    if (size < 64) return 0;
    std::memcpy(harness->space.GetVirtualMembase() + harness->record, data, 64);
    harness->context.Reset();
    data += 64;
    size -= 64;
  }
  if (harness->context.ReinitCodec((mode >> 1) & 3, mode & 1) < 0) return 0;

  std::vector<u8> packet(data, data + std::min<size_t>(size, kiv::apu::XMAContext::kFramePacketBytes));
  if (packet.size() >= 3) {
    const u32 start = packet[0] >> 5;
    const u32 end = (packet[0] >> 2) & 7;
    const long length = static_cast<long>(packet.size()) * 8 - 8 - start - end;
    if (length >= 15 && length < 0x8000 && 8 + start + 15 <= packet.size() * 8) {
      WriteBits(packet.data(), 8 + start, static_cast<u32>(length), 15);
    }
  }
  harness->context.LoadFramePacket(packet);
  harness->context.DecodePacket();
  return 0;
}
