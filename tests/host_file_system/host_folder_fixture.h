/*
 * Builds a fresh folder tree for each test and holds the file system that is to serve it. Nothing
 * is mounted until a test calls `MountGame`, which also decides whether changes are allowed.
 * `Write` and `ReadBack` go straight to the host's disk, so tests can compare what the file system
 * reports with what is really there.
 */
#pragma once
// A temporary tree of host folders for the file-system tests: the game folder with a few files, a
// folder beside it that no path may reach, an update folder and a mods folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/standins/host_file_system.h"

namespace kiv::test {

class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-fs-XXXXXX";
    // `mkdtemp` fills in the X's in place, so the pattern must be a writable array and is copied
    // to `base_` only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    for (const char* dir : {"game/Data/Sub", "outside", "update", "mods/Data"}) std::filesystem::create_directories(base_ / dir);
    Write("game/default.xex", "XEX2");
    Write("game/Data/Level1.bin", "0123456789");
    Write("game/Data/level2.bin", "abc");
    Write("game/Data/readme.txt", "text");
    Write("outside/secret.txt", "secret");
    Write("update/patch.bin", "patch");
    Write("mods/Data/Level1.bin", "modded");
    std::filesystem::create_symlink(base_ / "outside", base_ / "game/out_dir");
    std::filesystem::create_symlink(base_ / "outside/secret.txt", base_ / "game/out_file");
    // A relative target resolves from the folder that holds the link, so this one also leads out
    // of `game`.
    std::filesystem::create_symlink("../outside/secret.txt", base_ / "game/out_relative");
    std::filesystem::create_symlink(base_ / "game/Data", base_ / "game/in_dir");
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed cleanup from throwing.
    std::filesystem::remove_all(base_, ec);
  }

  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(base_ / relative, std::ios::binary) << text;
  }
  std::string ReadBack(const std::string& relative) {
    std::ifstream in(base_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void MountGame(bool writable) {
    ASSERT_TRUE(fs_.MountTitle(base_ / "game", base_ / "update", writable));
  }

  std::filesystem::path base_;
  host::HostFileSystem fs_;
};

inline filesystem::FileOpenRequest Request(std::uint8_t disposition, std::uint32_t access = 0x80000000u,
                                           bool directory = false, bool non_directory = false) {
  return {disposition, access, directory, non_directory};
}

}  // namespace kiv::test
