// The three settings sections: every key with its type, default, range, scope and help text; the
// staged/live/default values; observers; and the host registry's enforcement of ranges.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "host/standins/settings_registry.h"
#include "kernel/kernel_module.h"
#include "kernel/settings.h"

namespace kiv::kernel {
namespace {

// Compares whole settings sections with tables of expected rows, then exercises single settings
// and finally the host registry on top of them. A value passes through two steps: Parse stages it
// and Commit makes it live for Get and GetValue, while observers hear of it through
// NotifyObservers. The registry's Set does the staging and committing itself, after checking the
// range and whether a running title freezes the setting. GetRuntimeSettings returns one shared
// object, so a value set through a registry shows up in later calls, whereas KernelSettings is
// built fresh in its tests.
struct Row {
  const char* key;
  SettingType type;
  const char* rendered_default;
  // Both bounds are inclusive; nullopt expects the setting to have neither a minimum nor a
  // maximum.
  std::optional<std::pair<double, double>> range;
  // True expects scope 3, a setting that is frozen while a title runs; false expects scope 0, one
  // that can change at any time.
  bool load_time;
  const char* help;
};

// Walks the rows and the owner's settings in step, so inserting or moving a setting in a section
// means changing its table at the same place.
void ExpectSection(const SettingOwner& owner, const char* section, std::initializer_list<Row> rows) {
  EXPECT_EQ(owner.GetSection(), section);
  // Fatal, because the loop indexes the settings by row and a shorter section would be read past
  // its end.
  ASSERT_EQ(owner.GetSettings().size(), rows.size());
  size_t i = 0;
  for (const Row& row : rows) {
    SettingBase* s = owner.GetSettings()[i++];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(s->GetKey(), row.key);  // members in the documented order
    EXPECT_EQ(s->GetType(), row.type);
    EXPECT_EQ(s->RenderDefault(), row.rendered_default);
    // Holds only while nothing has been staged in the section, since RenderValue shows the staged
    // value.
    EXPECT_EQ(s->RenderValue(), row.rendered_default);
    EXPECT_EQ(s->GetHelp(), row.help);
    // Layer 0 means the default is in force; a successful registry Set moves a setting to layer 1
    // and Reset brings it back.
    EXPECT_EQ(s->GetLayer(), 0);
    const SettingConstraints& c = s->GetConstraints();
    EXPECT_EQ(c.scope, row.load_time ? 3 : 0);
    EXPECT_EQ(c.has_minimum, row.range.has_value());
    EXPECT_EQ(c.has_maximum, row.range.has_value());
    if (row.range) {
      EXPECT_EQ(c.minimum, row.range->first);
      EXPECT_EQ(c.maximum, row.range->second);
    }
  }
}

using T = SettingType;
constexpr auto kNone = std::nullopt;

TEST(SettingsSections, TitleKeysDefaultsAndHelp) {
  // The default of metadata_root is compared with its placeholder unexpanded; expansion happens
  // only when the path is resolved.
  ExpectSection(GetTitlePaths(), "title",
                {{"game_root", T::kPath, "", kNone, true, "Game files, mounted as game:, read only unless game_writable is set"},
                 {"game_writable", T::kBool, "false", kNone, true, "Mount game: read write instead of read only"},
                 {"update_root", T::kPath, "", kNone, true, "Title update files, empty for none"},
                 {"mods_root", T::kPath, "", kNone, true, "Files that replace game: files, empty for none"},
                 {"hidden_files", T::kString, "", kNone, true, "game: files treated as missing, separated by |"},
                 {"metadata_root", T::kPath, "{app.root}/metadata", kNone, true, "Achievement icons and other title metadata"},
                 {"entry", T::kString, "default.xex", kNone, true, "Executable under game: that TitleRuntime::Load runs, empty loads none"},
                 {"imports", T::kString, "", kNone, true, "Files under game: the executable may import from, separated by |"}});
}

TEST(SettingsSections, RuntimeKeysDefaultsRangesAndHelp) {
  // The first six rows apply at load time, the last four may change while a title runs.
  ExpectSection(GetRuntimeSettings(), "runtime",
                {{"heap_size_mb", T::kU32, "256", std::pair{4.0, 2048.0}, true, "First shim heap segment in MiB"},
                 {"title_memory_mb", T::kU32, "480", std::pair{0.0, 512.0}, true, "Title memory in MiB, 0 removes the cap"},
                 {"writable_code_segments", T::kBool, "false", kNone, true, "Load code and read only data writable"},
                 {"protect_zero", T::kBool, "true", kNone, true, "The first 64 KiB fault on any access"},
                 {"protect_on_release", T::kBool, "false", kNone, true, "Released memory faults on access"},
                 {"scribble_heap", T::kBool, "false", kNone, true, "Fill new heap memory with a pattern"},
                 {"ignore_thread_priorities", T::kBool, "true", kNone, false, "Ignore guest thread priorities"},
                 {"ignore_thread_affinities", T::kBool, "true", kNone, false, "Ignore guest thread affinities"},
                 {"ffmpeg_verbose", T::kBool, "false", kNone, false, "Log FFmpeg messages for XMA decoding"},
                 {"terminate_timeout_ms", T::kU32, "2000", std::pair{0.0, 60000.0}, false, "Time Unload waits for guest threads to exit"}});
  // The table compares rendered text only, so these two lines also read live values through the
  // typed getter.
  EXPECT_EQ(GetRuntimeSettings().title_memory_mb.Get(), 480u);
  EXPECT_TRUE(GetRuntimeSettings().protect_zero.Get());
}

TEST(SettingsSections, KernelKeysDefaultsAndHelp) {
  KernelSettings settings;
  // Only headless may change during a run; the other rows are load-time settings.
  ExpectSection(settings, "kernel",
                {{"headless", T::kBool, "false", kNone, false, "System dialogs answer at once without showing"},
                 {"user_language", T::kU32, "1", kNone, true, "XLanguage ID, 0 follows the host language"},
                 {"user_country", T::kU32, "103", kNone, true, "Console country code"},
                 {"command_line", T::kString, "", kNone, true, "Arguments the title sees after default.xex"},
                 {"xekeys_slot19_hmac_key", T::kString, "18cb7fdb21283ed8443f4dc74591f2dd", kNone, true,
                  "HMAC-SHA-1 key of XeKeysHmacSha for key 0x19, 32 hex digits"},
                 {"xekeys_obscuring_key", T::kString, "543cae16c4832706cff85ec7f79b0060", kNone, true,
                  "AES-128 key that wraps title keys for the XeKeys services, 32 hex digits"}});
}

TEST(SettingsSections, XeKeysKeysTakeExactlyThirtyTwoHexDigits) {
  KernelSettings settings;
  KeySetting& key = settings.xekeys_obscuring_key;
  // In turn: empty, too short, 31 digits, 33 digits, 32 characters ending in a non-hex letter, and
  // an 0x prefix that brings 30 digits up to 32 characters. The last two show that counting
  // characters is not enough.
  for (const char* bad : {"", "00", "543cae16c4832706cff85ec7f79b006", "543cae16c4832706cff85ec7f79b00600",
                          "543cae16c4832706cff85ec7f79b006g", "0x543cae16c4832706cff85ec7f79b00"}) {
    EXPECT_FALSE(key.Parse(bad)) << bad;
  }
  // None of the six refusals may leave a partly parsed key in the staged value.
  EXPECT_EQ(key.RenderValue(), "543cae16c4832706cff85ec7f79b0060");
  // Surrounding spaces and upper-case digits are accepted.
  ASSERT_TRUE(key.Parse(" 00112233445566778899AABBCCDDEEFF "));
  EXPECT_EQ(key.GetValue(), key.GetDefault());  // staged only
  key.Commit();
  // Digit pairs fill the key from byte 0 upward, so the leading 00 and 11 become its first two
  // bytes.
  EXPECT_EQ(key.GetValue(), (Key16{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                   0xDD, 0xEE, 0xFF}));
}

TEST(Setting, StagedLiveAndDefaultValues) {
  SettingOwner owner("test");
  Setting<u32> value(owner, "value", 7, "");

  EXPECT_FALSE(value.Parse("seven"));  // refused: staged value unchanged
  EXPECT_EQ(value.RenderValue(), "7");
  // Committing after a refused Parse must be harmless: the staged value is still 7, so 7 stays
  // live.
  value.Commit();
  EXPECT_EQ(value.Get(), 7u);

  // Numbers may be given in hexadecimal with an 0x prefix, but are rendered in decimal.
  EXPECT_TRUE(value.Parse("0x10"));
  EXPECT_EQ(value.RenderValue(), "16");  // renders the staged value ...
  EXPECT_EQ(value.Get(), 7u);            // ... while readers still see the live one
  EXPECT_EQ(value.RenderDefault(), "7");
  value.Commit();
  EXPECT_EQ(value.Get(), 16u);

  // Covers empty text, a sign, one more than the u32 maximum, trailing letters and a prefix
  // without digits. The next line accepts the maximum itself.
  for (const char* bad : {"", "-1", "4294967296", "12abc", "0x"}) EXPECT_FALSE(value.Parse(bad)) << bad;
  EXPECT_TRUE(value.Parse("4294967295"));

  Setting<bool> flag(owner, "flag", false, "");
  for (const char* yes : {"true", "TRUE", "1", "yes", "on"}) {
    EXPECT_TRUE(flag.Parse(yes));
    flag.Commit();
    EXPECT_TRUE(flag.Get()) << yes;
    // Returns the live flag to false, so each spelling has to turn it on by itself instead of
    // passing on the previous one's result.
    ASSERT_TRUE(flag.Parse("off"));
    flag.Commit();
  }
  EXPECT_FALSE(flag.Parse("maybe"));
  // Constructing a setting with an owner is enough to register it under its key; an unknown key
  // gives null.
  EXPECT_EQ(owner.Find("flag"), &flag);
  EXPECT_EQ(owner.Find("missing"), nullptr);
}

TEST(Setting, ObserversRunOutsideTheLockWithTheLiveValue) {
  SettingOwner owner("test");
  Setting<std::string> text(owner, "text", "a", "");
  std::vector<std::string> seen;
  u64 late = 0;
  // AddObserver returns an id, kept here because RemoveObserver needs it later.
  u64 first = text.AddObserver([&](const std::string& v) {
    seen.push_back("first " + v);
    // Changing the observer list from inside a notification neither deadlocks nor affects it.
    if (!late) late = text.AddObserver([&](const std::string& v2) { seen.push_back("late " + v2); });
    // Reading the setting inside the callback must work and give the value that was passed in.
    EXPECT_EQ(text.GetValue(), v);
  });
  text.AddObserver([&](const std::string& v) { seen.push_back("second " + v); });

  ASSERT_TRUE(text.Parse("b"));
  // Commit alone calls no observer; if it did, the list below would hold more than one round of
  // entries.
  text.Commit();
  text.NotifyObservers();
  // The observer added during this round is absent, because a round calls only those present when
  // it began.
  EXPECT_EQ(seen, (std::vector<std::string>{"first b", "second b"}));

  seen.clear();
  text.RemoveObserver(first);
  text.NotifyObservers();
  // The removed observer is silent and the late one now takes part, after the one added before it.
  EXPECT_EQ(seen, (std::vector<std::string>{"second b", "late b"}));
}

TEST(SettingsRegistry, EnforcesRangesAndRefusesBadValuesWithoutStaging) {
  host::SettingsRegistry registry;
  RuntimeSettings& runtime = GetRuntimeSettings();
  ASSERT_TRUE(registry.RegisterOwner(runtime));
  EXPECT_FALSE(registry.RegisterOwner(runtime));  // a section registers once

  struct Case {
    const char* key;
    const char* text;
    bool accepted;
    const char* error;
  };
  // The cases run in order against the same settings, so an accepted value is the starting point
  // for the next refusal: title_memory_mb is 0 when 513 is refused and must stay 0. Boundary pairs
  // such as 60000 and 60001 pin the inclusive limits, and the messages tell text that does not
  // parse from a number out of range.
  for (const Case& c : {Case{"heap_size_mb", "3", false, "runtime.heap_size_mb: 3 is outside the range 4 to 2048"},
                        Case{"heap_size_mb", "2049", false, "runtime.heap_size_mb: 2049 is outside the range 4 to 2048"},
                        Case{"heap_size_mb", "big", false, "runtime.heap_size_mb: \"big\" is not a number"},
                        Case{"heap_size_mb", "4", true, ""},
                        Case{"title_memory_mb", "0", true, ""},
                        Case{"title_memory_mb", "513", false, "runtime.title_memory_mb: 513 is outside the range 0 to 512"},
                        Case{"terminate_timeout_ms", "60000", true, ""},
                        Case{"terminate_timeout_ms", "60001", false, "runtime.terminate_timeout_ms: 60001 is outside the range 0 to 60000"},
                        Case{"protect_zero", "perhaps", false, "runtime.protect_zero: \"perhaps\" is not a valid value"},
                        Case{"missing", "1", false, "no setting runtime.missing"}}) {
    SCOPED_TRACE(fmt::format("{}={}", c.key, c.text));
    SettingBase* setting = runtime.Find(c.key);
    // Taken before Set, so a refusal can be shown to have staged nothing. The unknown key has no
    // setting and compares only its error.
    std::string before = setting ? setting->RenderValue() : "";
    auto set = registry.Set("runtime", c.key, c.text);
    EXPECT_EQ(set.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(set.error().message, c.error);
      if (setting) {
        EXPECT_EQ(setting->RenderValue(), before);
      }
    } else {
      EXPECT_EQ(setting->GetLayer(), 1);
    }
  }
  // The live values are already the accepted ones, with no Commit by the test.
  EXPECT_EQ(runtime.heap_size_mb.Get(), 4u);
  EXPECT_EQ(runtime.title_memory_mb.Get(), 0u);

  // Reset also acts at once: the live value is 256 again and the layer 0.
  ASSERT_TRUE(registry.Reset("runtime", "heap_size_mb"));
  EXPECT_EQ(runtime.heap_size_mb.Get(), 256u);
  EXPECT_EQ(runtime.heap_size_mb.GetLayer(), 0);
}

TEST(SettingsRegistry, LoadTimeSettingsAreFrozenWhileATitleRuns) {
  host::SettingsRegistry registry;
  ASSERT_TRUE(registry.RegisterOwner(GetRuntimeSettings()));
  // From here until EndTitle, Set refuses load-time settings even when the value is valid, as
  // false is for protect_zero.
  registry.BeginTitle(kLoadTimeScope);
  auto refused = registry.Set("runtime", "protect_zero", "false");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "runtime.protect_zero takes effect only when a title loads");
  EXPECT_TRUE(registry.Set("runtime", "terminate_timeout_ms", "50"));  // not a load-time setting
  registry.EndTitle(kLoadTimeScope);
  // The same call that was refused above succeeds once the title has ended.
  EXPECT_TRUE(registry.Set("runtime", "protect_zero", "false"));
  EXPECT_FALSE(GetRuntimeSettings().protect_zero.Get());
}

TEST(SettingPaths, AppRootPlaceholderExpands) {
  TitlePaths& paths = GetTitlePaths();
  // The expected path below is built from the default, so the test first makes sure nothing has
  // overridden it.
  EXPECT_EQ(paths.metadata_root.GetLayer(), 0);
  auto app = GetPathSettings()[0];
  ASSERT_TRUE(app->Parse("/opt/title"));
  // Needed because Parse only stages the new root, and resolving a path must see it live.
  app->Commit();
  EXPECT_EQ(detail::ResolveSettingPath(paths.metadata_root.GetValue()), std::filesystem::path("/opt/title/metadata"));
  // A path without a placeholder comes back unchanged, whatever the app root is.
  EXPECT_EQ(detail::ResolveSettingPath("/plain/path"), std::filesystem::path("/plain/path"));
  // The second path setting was never assigned here, yet it follows the new app root to
  // /opt/title/data.
  EXPECT_EQ(detail::ResolveSettingPath(GetPathSettings()[1]->GetValue()), std::filesystem::path("/opt/title/data"));
}

}  // namespace
}  // namespace kiv::kernel
