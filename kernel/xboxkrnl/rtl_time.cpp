// The conversions between the system time and its calendar fields. The records move through the
// recoverable checked copy: a record that cannot be read or written leaves guest memory as it was.
#include "base/endian.h"
#include "kernel/memory/guest_copy.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/time_fields.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

using xecrypt::GuestInput;
using xecrypt::GuestOutput;

void RtlTimeToTimeFields(u32 time_address, u32 fields_address) noexcept {
  const auto time_bytes = GuestInput(time_address, sizeof(be<s64>));
  const auto fields_bytes = GuestOutput(fields_address, sizeof(X_TIME_FIELDS));
  if (!time_bytes || !fields_bytes) return;
  be<s64> time;
  if (GuestCopy(&time, time_bytes->data(), sizeof(time)) != 0) return;
  const X_TIME_FIELDS fields = TimeToTimeFields(time);
  GuestCopy(fields_bytes->data(), &fields, sizeof(fields));
}

u32 RtlTimeFieldsToTime(u32 fields_address, u32 time_address) noexcept {
  X_TIME_FIELDS fields;
  if (!ReadGuest(fields_address, fields)) return 0;
  const auto time = TimeFieldsToTime(fields);
  if (!time) return 0;
  return WriteGuest(time_address, be<s64>(*time)) ? 1 : 0;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlTimeToTimeFields, kiv::kernel::xboxkrnl::RtlTimeToTimeFields)
KIV_WRAPPED_EXPORT(RtlTimeFieldsToTime, kiv::kernel::xboxkrnl::RtlTimeFieldsToTime)
