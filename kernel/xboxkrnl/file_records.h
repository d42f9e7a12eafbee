#pragma once
// The guest records of the file, completion-port and device exports, big-endian as the title reads
// them.
#include "base/endian.h"
#include "base/types.h"
#include "kernel/xboxkrnl/counted_string.h"

namespace kiv::kernel::xboxkrnl {

struct X_IO_STATUS_BLOCK {
  static constexpr bool kGuestLayout = true;
  be<u32> status;
  be<u32> information;  // bytes transferred, or the create action
};
KIV_ASSERT_OFFSET(X_IO_STATUS_BLOCK, information, 4);
static_assert(sizeof(X_IO_STATUS_BLOCK) == 8);

// The guest body of a file object. The object table writes the type word; the create export the rest.
struct X_FILE_OBJECT {
  static constexpr bool kGuestLayout = true;
  be<u16> type;  // 5
  u8 flags;      // bit 0 synchronous, bit 2 and 3 the create options 0x08 and 0x04, bit 6 0x800
  u8 reserved_03[0x1C - 0x03];
  be<u32> root_directory;  // body address of the root directory's file object, or 0
  u8 reserved_20[4];
  be<u32> final_status;  // 0xFFFFFFFF
  u8 state;              // 1
  u8 reserved_29[7];
  be<u32> list_head[2];  // an empty list: both at body + 0x30
  // The embedded notification event's header.
  u8 event_type;  // 0
  u8 reserved_39[3];
  be<u32> event_signal_state;  // 1
  be<u32> event_wait_list[2];  // both at body + 0x40
  u8 reserved_48[0x58 - 0x48];
  u8 completion_state;  // 2
  u8 reserved_59[0x68 - 0x59];
};
KIV_ASSERT_OFFSET(X_FILE_OBJECT, flags, 0x02);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, root_directory, 0x1C);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, final_status, 0x24);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, state, 0x28);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, list_head, 0x30);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, event_type, 0x38);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, event_signal_state, 0x3C);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, event_wait_list, 0x40);
KIV_ASSERT_OFFSET(X_FILE_OBJECT, completion_state, 0x58);
static_assert(sizeof(X_FILE_OBJECT) == 104);

// The guest body of an I/O completion port: a queue object's header and lists.
struct X_KQUEUE {
  static constexpr bool kGuestLayout = true;
  u8 type;  // 4
  u8 reserved_01[3];
  be<u32> signal_state;
  be<u32> wait_list[2];   // both at body + 0x08
  be<u32> entry_list[2];  // both at body + 0x10
  be<u32> current_count;
  be<u32> maximum_count;
  be<u32> thread_list[2];  // both at body + 0x20
};
KIV_ASSERT_OFFSET(X_KQUEUE, signal_state, 0x04);
KIV_ASSERT_OFFSET(X_KQUEUE, wait_list, 0x08);
KIV_ASSERT_OFFSET(X_KQUEUE, entry_list, 0x10);
KIV_ASSERT_OFFSET(X_KQUEUE, current_count, 0x18);
KIV_ASSERT_OFFSET(X_KQUEUE, maximum_count, 0x1C);
KIV_ASSERT_OFFSET(X_KQUEUE, thread_list, 0x20);
static_assert(sizeof(X_KQUEUE) == 40);

// FileNetworkOpenInformation, as NtQueryFullAttributesFile and query class 34 write it.
struct X_FILE_NETWORK_OPEN_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u64> creation_time;
  be<u64> last_access_time;
  be<u64> last_write_time;
  be<u64> change_time;
  be<u64> allocation_size;
  be<u64> end_of_file;
  be<u32> attributes;
  u8 reserved_34[4];  // not written
};
KIV_ASSERT_OFFSET(X_FILE_NETWORK_OPEN_INFORMATION, change_time, 0x18);
KIV_ASSERT_OFFSET(X_FILE_NETWORK_OPEN_INFORMATION, allocation_size, 0x20);
KIV_ASSERT_OFFSET(X_FILE_NETWORK_OPEN_INFORMATION, end_of_file, 0x28);
KIV_ASSERT_OFFSET(X_FILE_NETWORK_OPEN_INFORMATION, attributes, 0x30);
static_assert(sizeof(X_FILE_NETWORK_OPEN_INFORMATION) == 56);

struct X_FILE_BASIC_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u64> creation_time;
  be<u64> last_access_time;
  be<u64> last_write_time;
  be<u64> change_time;
  be<u32> attributes;
  u8 reserved_24[4];
};
KIV_ASSERT_OFFSET(X_FILE_BASIC_INFORMATION, last_write_time, 0x10);
KIV_ASSERT_OFFSET(X_FILE_BASIC_INFORMATION, attributes, 0x20);
static_assert(sizeof(X_FILE_BASIC_INFORMATION) == 40);

struct X_FILE_RENAME_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u32> replace_if_exists;
  be<u32> root_directory;  // 0 = none
  X_ANSI_STRING new_name;
};
KIV_ASSERT_OFFSET(X_FILE_RENAME_INFORMATION, root_directory, 0x04);
KIV_ASSERT_OFFSET(X_FILE_RENAME_INFORMATION, new_name, 0x08);
static_assert(sizeof(X_FILE_RENAME_INFORMATION) == 16);

struct X_FILE_COMPLETION_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u32> port;
  be<u32> key;
};
KIV_ASSERT_OFFSET(X_FILE_COMPLETION_INFORMATION, key, 0x04);
static_assert(sizeof(X_FILE_COMPLETION_INFORMATION) == 8);

struct X_FILE_FS_SIZE_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u64> total_allocation_units;
  be<u64> available_allocation_units;
  be<u32> sectors_per_allocation_unit;
  be<u32> bytes_per_sector;
};
KIV_ASSERT_OFFSET(X_FILE_FS_SIZE_INFORMATION, sectors_per_allocation_unit, 0x10);
KIV_ASSERT_OFFSET(X_FILE_FS_SIZE_INFORMATION, bytes_per_sector, 0x14);
static_assert(sizeof(X_FILE_FS_SIZE_INFORMATION) == 24);

// The volume attribute record before its name, whose bytes follow at 0x0C without a terminator.
struct X_FILE_FS_ATTRIBUTE_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u32> attributes;
  be<u32> maximum_component_name_length;
  be<u32> name_length;
};
KIV_ASSERT_OFFSET(X_FILE_FS_ATTRIBUTE_INFORMATION, maximum_component_name_length, 0x04);
KIV_ASSERT_OFFSET(X_FILE_FS_ATTRIBUTE_INFORMATION, name_length, 0x08);
static_assert(sizeof(X_FILE_FS_ATTRIBUTE_INFORMATION) == 12);

struct X_DEVICE_OBJECT {
  static constexpr bool kGuestLayout = true;
  u8 reserved_00[0x18];
  be<u32> device_extension;  // guest address of the extension block
  u8 reserved_1c[0x24 - 0x1C];
};
KIV_ASSERT_OFFSET(X_DEVICE_OBJECT, device_extension, 0x18);
static_assert(sizeof(X_DEVICE_OBJECT) == 36);

}  // namespace kiv::kernel::xboxkrnl
