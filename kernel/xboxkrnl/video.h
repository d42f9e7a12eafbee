#pragma once
// The records the video exports fill in guest memory, as the console lays them out.
#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

struct X_VIDEO_MODE {
  static constexpr bool kGuestLayout = true;
  be<u32> display_width;
  be<u32> display_height;
  be<u32> is_interlaced;
  be<u32> is_widescreen;
  be<u32> is_high_definition;
  be<u32> refresh_rate;  // float bits
  be<u32> video_standard;
  be<u32> pixel_rate;
  be<u32> widescreen_flag;
  be<u32> reserved[3];
};
static_assert(sizeof(X_VIDEO_MODE) == 48);
KIV_ASSERT_OFFSET(X_VIDEO_MODE, is_widescreen, 0x0C);
KIV_ASSERT_OFFSET(X_VIDEO_MODE, refresh_rate, 0x14);
KIV_ASSERT_OFFSET(X_VIDEO_MODE, widescreen_flag, 0x20);

struct X_DISPLAY_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u16> front_buffer_width;
  be<u16> front_buffer_height;
  u8 unknown_04[0x0C];
  be<u32> display_width;
  be<u32> display_height;
  be<u32> actual_display_width;
  be<u32> actual_display_height;
  be<u32> unknown_20;
  u8 unknown_24[0x0C];
  be<u32> unknown_30;
  u8 unknown_34[0x0C];
  be<u16> scaled_width;
  be<u16> scaled_height;
  be<u16> scaled_width_2;
  be<u16> scaled_height_2;
  be<u16> output_width;
  be<u16> output_height;
  be<u32> refresh_rate;  // float bits
  u8 unknown_50[0x06];
  be<u16> display_width_16;
};
static_assert(sizeof(X_DISPLAY_INFORMATION) == 88);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, display_width, 0x10);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, unknown_20, 0x20);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, unknown_30, 0x30);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, scaled_width, 0x40);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, output_width, 0x48);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, refresh_rate, 0x4C);
KIV_ASSERT_OFFSET(X_DISPLAY_INFORMATION, display_width_16, 0x56);

// The command packets a swap writes into the title's command buffer: 64 words.
struct X_SWAP_COMMAND_BLOCK {
  static constexpr bool kGuestLayout = true;
  be<u32> words[64];
};
static_assert(sizeof(X_SWAP_COMMAND_BLOCK) == 256);

// Fills the record from the calling thread's title display mode, as the VdQueryVideoMode export does.
KIV_EXPORT void VdQueryVideoMode(X_VIDEO_MODE* mode) noexcept;

}  // namespace kiv::kernel::xboxkrnl
