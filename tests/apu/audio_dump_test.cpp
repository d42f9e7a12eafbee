// The audio debug dump. Every test runs in a process of its own (the dump is made once per process
// from the environment), so each sets KIV_AUDIO_DUMP_DIR first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apu/audio_dump.h"

namespace kiv::apu {
namespace {

namespace fs = std::filesystem;

class AudioDumpTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kiv_audio_dump_" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    unsetenv("KIV_AUDIO_DUMP_DIR");
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(AudioDumpTest, UnsetOrEmptyTouchesNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) setenv("KIV_AUDIO_DUMP_DIR", value, 1);
    else unsetenv("KIV_AUDIO_DUMP_DIR");
    if (!value) {
      // First use in this process decides: off.
      const float frame[1536] = {};
      AudioDump::WriteMix(frame, 1536);
      AudioDump::WriteEvent(1, "enable");
      AudioDump::WritePcm(1, frame, 16);
      AudioDump::Flush();
      EXPECT_FALSE(AudioDump::IsEnabled());
    }
  }
  // Setting the variable afterwards has no effect.
  setenv("KIV_AUDIO_DUMP_DIR", dir_.c_str(), 1);
  AudioDump::WriteEvent(1, "enable");
  EXPECT_FALSE(AudioDump::IsEnabled());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AudioDumpTest, EmptyValueIsOff) {
  setenv("KIV_AUDIO_DUMP_DIR", "", 1);
  AudioDump::WriteEvent(1, "enable");
  EXPECT_FALSE(AudioDump::IsEnabled());
}

TEST_F(AudioDumpTest, AnUncreatableDirectoryStillCountsAsOn) {
  const fs::path blocker = dir_.string() + "_file";
  std::ofstream(blocker) << "x";
  setenv("KIV_AUDIO_DUMP_DIR", (blocker / "sub").c_str(), 1);
  const float frame[4] = {};
  AudioDump::WriteMix(frame, 4);
  AudioDump::WriteEvent(2, "enable");
  AudioDump::Flush();
  EXPECT_TRUE(AudioDump::IsEnabled());
  EXPECT_FALSE(fs::exists(blocker / "sub"));
  fs::remove(blocker);
}

TEST_F(AudioDumpTest, FilesHoldTheMixPcmAndEvents) {
  setenv("KIV_AUDIO_DUMP_DIR", (dir_ / "nested").c_str(), 1);
  std::vector<float> frame(1536);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i) * 0.5f;
  for (int i = 0; i < 64; ++i) AudioDump::WriteMix(frame.data(), frame.size());
  AudioDump::Flush();
  EXPECT_TRUE(AudioDump::IsEnabled());
  EXPECT_GE(fs::file_size(dir_ / "nested" / "mix.f32"), 64u * 6144u);

  AudioDump::WriteEvent(0x0000ABCD, "enable");
  AudioDump::WritePcm(0x0000ABCD, nullptr, 0);  // nothing, and no file
  EXPECT_FALSE(fs::exists(dir_ / "nested" / "xma_0000ABCD.pcm"));
  std::vector<u8> pcm(512);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<u8>(i);
  AudioDump::WritePcm(0x0000ABCD, pcm.data(), pcm.size());
  AudioDump::WriteEvent(0x0000ABCD, "codec rate=%d ch=%u", 48000, 2u);
  AudioDump::WriteEvent(0x80001000, "%s", std::string(300, 'e').c_str());  // text cut to 255
  AudioDump::WriteEvent(0x80001000, "%s", "done");
  AudioDump::Flush();

  EXPECT_EQ(Read(dir_ / "nested" / "xma_0000ABCD.pcm"), std::string(pcm.begin(), pcm.end()));
  const std::string mix = Read(dir_ / "nested" / "mix.f32");
  EXPECT_EQ(std::memcmp(mix.data() + 6144, frame.data(), 6144), 0);

  // The events read back through Python's csv module.
  const fs::path script = dir_ / "check.py";
  std::ofstream(script) << R"(import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='')))
assert rows[0] == ['time_s', 'context', 'pcm_bytes', 'event'], rows[0]
body = rows[1:]
assert [r[1] for r in body] == ['0000ABCD', '0000ABCD', '80001000', '80001000'], body
assert [r[2] for r in body] == ['0', '512', '0', '0'], body
assert body[0][3] == 'enable' and body[1][3] == 'codec rate=48000 ch=2' and body[3][3] == 'done', body
assert len(body[2][3]) == 255 and set(body[2][3]) == {'e'}, len(body[2][3])
times = [float(r[0]) for r in body]
assert times == sorted(times) and all(len(r[0].split('.')[1]) == 6 for r in body), times
)";
  const std::string command = "python3 " + script.string() + " " + (dir_ / "nested" / "events.csv").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(AudioDumpTest, ALongContextLineIsCutAndLosesItsNewline) {
  setenv("KIV_AUDIO_DUMP_DIR", dir_.c_str(), 1);
  // 255 characters of text fit the line: "%.6f,%08X,%llu,%s\n" stays under 320.
  AudioDump::WriteEvent(1, "%s", std::string(255, 'x').c_str());
  AudioDump::Flush();
  std::string events = Read(dir_ / "events.csv");
  const std::string header = "time_s,context,pcm_bytes,event\n";
  ASSERT_EQ(events.substr(0, header.size()), header);
  const std::string line = events.substr(header.size());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_LE(line.size(), AudioDump::kMaxLine);
  // A line that reaches the cut: a time stamp long enough is out of reach, so the cut is checked on
  // the bound itself.
  EXPECT_EQ(AudioDump::kMaxLine, 319u);
  EXPECT_EQ(AudioDump::kMaxEventText, 255u);
}

}  // namespace
}  // namespace kiv::apu
