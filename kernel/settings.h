#pragma once
// The module's three settings sections: "title" (where the title's files are), "runtime" (memory,
// protection, threads, audio logging, termination) and "kernel" (console identity, command line).
#include <filesystem>
#include <string>

#include "base/settings/setting.h"
#include "base/types.h"
#include "kernel/key_setting.h"

namespace kiv::kernel {

using PathSetting = Setting<std::filesystem::path>;
using StringSetting = Setting<std::string>;
using BoolSetting = Setting<bool>;
using U32Setting = Setting<u32>;

class KIV_EXPORT TitlePaths final : public SettingOwner {
 public:
  TitlePaths();
  ~TitlePaths() override;

  PathSetting game_root;
  BoolSetting game_writable;
  PathSetting update_root;
  PathSetting mods_root;
  StringSetting hidden_files;
  PathSetting metadata_root;
  StringSetting entry;
  StringSetting imports;
};

class KIV_EXPORT RuntimeSettings final : public SettingOwner {
 public:
  RuntimeSettings();
  ~RuntimeSettings() override;

  U32Setting heap_size_mb;
  U32Setting title_memory_mb;
  BoolSetting writable_code_segments;
  BoolSetting protect_zero;
  BoolSetting protect_on_release;
  BoolSetting scribble_heap;
  BoolSetting ignore_thread_priorities;
  BoolSetting ignore_thread_affinities;
  BoolSetting ffmpeg_verbose;
  U32Setting terminate_timeout_ms;
};

class KIV_EXPORT KernelSettings final : public SettingOwner {
 public:
  KernelSettings();
  ~KernelSettings() override;

  BoolSetting headless;
  U32Setting user_language;
  U32Setting user_country;
  StringSetting command_line;
  // The two keys of the XeKeys services: arbitrary values of this module, no console's key material.
  KeySetting xekeys_slot19_hmac_key;
  KeySetting xekeys_obscuring_key;
};

// Process singletons, created thread-safely on first use and destroyed at process exit.
KIV_EXPORT TitlePaths& GetTitlePaths();
KIV_EXPORT RuntimeSettings& GetRuntimeSettings();

}  // namespace kiv::kernel
