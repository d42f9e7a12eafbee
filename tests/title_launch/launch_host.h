#pragma once
// A host for launch tests: the module attached with every sibling stand-in, a temporary game
// folder, and a runtime for a tool-mode image.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "host/standins/sibling_modules.h"
#include "kernel/title_runtime.h"
#include "support/module_host.h"

namespace kiv::test {

struct LaunchHost : ModuleHost {
  host::StandinSiblings siblings;
  std::filesystem::path game;

  explicit LaunchHost(host::StandinSiblings::Choice choice = {}) {
    siblings.Offer(host, controls, choice);
    game = std::filesystem::temp_directory_path() /
           fmt::format("kiv_launch_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(game);
  }
  ~LaunchHost() {
    std::error_code error;
    std::filesystem::remove_all(game, error);
    Module().Detach();
  }

  // Attaches the module, points the title at the game folder and loads a title with no executable.
  void AttachAndLoad(kernel::TitleRuntime& runtime) {
    AttachAndControl();
    Set("title", "game_root", game.string());
    Set("title", "entry", "");
    auto loaded = runtime.Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  void Set(std::string_view section, std::string_view key, std::string_view value) {
    auto set = registry.Set(section, key, value);
    ASSERT_TRUE(set) << set.error().message;
  }
};

inline ppc::PPCImage ToolImage() { return ppc::PPCImage{}; }

}  // namespace kiv::test
