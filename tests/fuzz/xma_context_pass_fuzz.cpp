// XMA context records and input packets through the context pass: every pass must end, and no
// step may read or write outside the title's input buffers and output ring.
//   input: [64-byte context record] [packets...]
// The record's buffer and ring addresses are pointed at the harness's own buffers (its packet
// counts cut to the packets given); every other bit stays as the input has it. The packets fill
// input buffer 0, then input buffer 1, 2048 bytes each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apu/xma_context.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"

namespace {

using kiv::u32;
using kiv::u8;

constexpr u32 kPacketsPerBuffer = 8;
constexpr u32 kBufferBytes = kPacketsPerBuffer * 2048;

struct Harness {
  kiv::kernel::GuestAddressSpace space;
  kiv::apu::XMAContext context;
  u32 record = 0;
  u32 input[2] = {};
  u32 ring = 0;

  Harness() {
    av_log_set_level(AV_LOG_QUIET);
    kiv::kernel::g_apu_log.SetLevelMask(0);
    if (!space.Initialize()) __builtin_trap();
    record = space.SystemHeapAlloc(64, 64, 2);
    input[0] = space.SystemHeapAlloc(kBufferBytes, 4096, 2);
    input[1] = space.SystemHeapAlloc(kBufferBytes, 4096, 2);
    ring = space.SystemHeapAlloc(31 * 256, 4096, 2);
    if (!record || !input[0] || !input[1] || !ring || context.Setup(0, &space, record) != 0) __builtin_trap();
    context.SetAllocated();
  }
  u8* Host(u32 address) { return space.GetVirtualMembase() + address; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  if (size < 64) return 0;
  kiv::apu::XMAContextRecord record = kiv::apu::XMAContextRecord::Load(data);
  data += 64;
  size -= 64;

  u32 packets[2] = {};
  for (u32 b = 0; b < 2; ++b) {
    const size_t bytes = std::min<size_t>(size, kBufferBytes);
    std::memset(harness->Host(harness->input[b]), 0, kBufferBytes);
    std::memcpy(harness->Host(harness->input[b]), data, bytes);
    packets[b] = static_cast<u32>((bytes + 2047) / 2048);
    data += bytes;
    size -= bytes;
  }
  record.set_input_buffer_0_ptr(harness->space.GetPhysicalAddress(harness->input[0]));
  record.set_input_buffer_1_ptr(harness->space.GetPhysicalAddress(harness->input[1]));
  record.set_input_buffer_0_packet_count(std::min(record.input_buffer_0_packet_count(), packets[0]));
  record.set_input_buffer_1_packet_count(std::min(record.input_buffer_1_packet_count(), packets[1]));
  record.set_output_buffer_ptr(harness->space.GetPhysicalAddress(harness->ring));
  record.Store(harness->Host(harness->record));

  // A few passes, with the ring drained in between as a title would.
  for (int pass = 0; pass < 4; ++pass) {
    harness->context.Enable();
    harness->context.Work();
    kiv::apu::XMAContextRecord after = kiv::apu::XMAContextRecord::Load(harness->Host(harness->record));
    after.set_output_buffer_read_offset(after.output_buffer_write_offset());
    after.set_output_buffer_valid(1);
    after.Store(harness->Host(harness->record));
  }
  harness->context.Reset();
  return 0;
}
