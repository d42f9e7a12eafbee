/*
 * Builds three settings sections, each an owner whose constructor creates its settings with key,
 * default and help text and then narrows some of them in its body. The narrowing is either a
 * load-time scope, a numeric range or both, and it edits the constraints of members that already
 * exist. The title and runtime sections are handed out as function-local statics, so their
 * constraints are in place before a caller gets the reference.
 */
#include "kernel/settings.h"

namespace kiv::kernel {
namespace {

// Marks a setting that takes effect only when a title loads.
template <typename S>
S& LoadTime(S& setting) {
  // Edits the constraints in place and returns the same setting, which lets the call nest inside
  // SetRange.
  setting.EditConstraints().scope = kLoadTimeScope;
  return setting;
}

// The flags go with the values because 0 is a real bound here, as for title_memory_mb, and could
// not be told from an unset one. A double holds each u32 exactly, so no bound is rounded.
void SetRange(SettingBase& setting, double minimum, double maximum) {
  auto& c = setting.EditConstraints();
  c.minimum = minimum;
  c.has_minimum = true;
  c.maximum = maximum;
  c.has_maximum = true;
}

}  // namespace

TitlePaths::TitlePaths()
    : SettingOwner("title"),
      game_root(*this, "game_root", {}, "Game files, mounted as game:, read only unless game_writable is set"),
      game_writable(*this, "game_writable", false, "Mount game: read write instead of read only"),
      update_root(*this, "update_root", {}, "Title update files, empty for none"),
      mods_root(*this, "mods_root", {}, "Files that replace game: files, empty for none"),
      hidden_files(*this, "hidden_files", {}, "game: files treated as missing, separated by |"),
      metadata_root(*this, "metadata_root", "{app.root}/metadata", "Achievement icons and other title metadata"),
      entry(*this, "entry", "default.xex", "Executable under game: that TitleRuntime::Load runs, empty loads none"),
      imports(*this, "imports", {}, "Files under game: the executable may import from, separated by |") {
  // Runs over the owner's own list, so no setting is named here; the other two sections mark
  // theirs one by one and leave some unmarked.
  for (SettingBase* setting : GetSettings()) LoadTime(*setting);
}
TitlePaths::~TitlePaths() = default;

RuntimeSettings::RuntimeSettings()
    : SettingOwner("runtime"),
      heap_size_mb(*this, "heap_size_mb", 256, "First shim heap segment in MiB"),
      title_memory_mb(*this, "title_memory_mb", 480, "Title memory in MiB, 0 removes the cap"),
      writable_code_segments(*this, "writable_code_segments", false, "Load code and read only data writable"),
      protect_zero(*this, "protect_zero", true, "The first 64 KiB fault on any access"),
      protect_on_release(*this, "protect_on_release", false, "Released memory faults on access"),
      scribble_heap(*this, "scribble_heap", false, "Fill new heap memory with a pattern"),
      ignore_thread_priorities(*this, "ignore_thread_priorities", true, "Ignore guest thread priorities"),
      ignore_thread_affinities(*this, "ignore_thread_affinities", true, "Ignore guest thread affinities"),
      ffmpeg_verbose(*this, "ffmpeg_verbose", false, "Log FFmpeg messages for XMA decoding"),
      terminate_timeout_ms(*this, "terminate_timeout_ms", 2000, "Time Unload waits for guest threads to exit") {
  // The lower bound of 4 MiB equals ShimHeap::kMinimumSegmentSize, below which the heap would
  // raise the size anyway. The upper one is 0x80000000 bytes, which still fits the heap's 32-bit
  // sizes.
  SetRange(LoadTime(heap_size_mb), 4, 2048);
  // 0 has to stay inside the range, since it is the value that removes the cap.
  SetRange(LoadTime(title_memory_mb), 0, 512);
  LoadTime(writable_code_segments);
  LoadTime(protect_zero);
  LoadTime(protect_on_release);
  LoadTime(scribble_heap);
  // Has a range but no load-time scope, unlike the two sizes above; the longest wait it admits is
  // one minute.
  SetRange(terminate_timeout_ms, 0, 60000);
}
RuntimeSettings::~RuntimeSettings() = default;

KernelSettings::KernelSettings()
    : SettingOwner("kernel"),
      headless(*this, "headless", false, "System dialogs answer at once without showing"),
      user_language(*this, "user_language", 1, "XLanguage ID, 0 follows the host language"),
      user_country(*this, "user_country", 103, "Console country code"),
      command_line(*this, "command_line", {}, "Arguments the title sees after default.xex"),
      // The first 16 bytes of SHA-1 of "kivkernel XeKeys slot 0x19 HMAC key" and of
      // "kivkernel XeKeys obscuring key".
      xekeys_slot19_hmac_key(*this, "xekeys_slot19_hmac_key",
                             {0x18, 0x68, 0x52, 0x76, 0x4c, 0xcb, 0x6a, 0x40, 0x80, 0xcf, 0x77, 0x7f, 0x15, 0x2b, 0x35, 0xfd},
                             "HMAC-SHA-1 key of XeKeysHmacSha for key 0x19, 32 hex digits"),
      xekeys_obscuring_key(*this, "xekeys_obscuring_key",
                           {0x54, 0x3c, 0xae, 0x16, 0xc4, 0x83, 0x27, 0x06, 0xcf, 0xf8, 0x5e, 0xc7, 0xf7, 0x9b, 0x00, 0x60},
                           "AES-128 key that wraps title keys for the XeKeys services, 32 hex digits") {
  // Of this section's settings, headless alone is left without the load-time scope.
  LoadTime(xekeys_slot19_hmac_key);
  LoadTime(xekeys_obscuring_key);
  LoadTime(user_language);
  LoadTime(user_country);
  LoadTime(command_line);
}
KernelSettings::~KernelSettings() = default;

// Each call returns the same object, so a caller may keep the reference, but not use it from a
// static destructor that runs after this one's.
TitlePaths& GetTitlePaths() {
  static TitlePaths paths;
  return paths;
}

RuntimeSettings& GetRuntimeSettings() {
  static RuntimeSettings settings;
  return settings;
}

}  // namespace kiv::kernel
