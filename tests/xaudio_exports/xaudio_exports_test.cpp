// The XAudio render-driver exports through their guest entries on a test title, with an audio
// client bridge over the stand-in audio output: the speaker configuration (with the process-wide
// override, each case in a fresh process), the two voice-category queries, registration and its
// refusals, client handles read by their low half, frames reaching the stream in host order, and
// the per-title trace of the first ten submissions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "apu/audio_client_bridge.h"
#include "base/capture_sink.h"
#include "base/endian.h"
#include "host/standins/audio_output.h"
#include "kernel/log_categories.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/title_runtime.h"
#include "support/test_title.h"

KIV_DECLARE_IMP(XAudioGetSpeakerConfig);
KIV_DECLARE_IMP(XAudioGetVoiceCategoryVolumeChangeMask);
KIV_DECLARE_IMP(XAudioGetVoiceCategoryVolume);
KIV_DECLARE_IMP(XAudioRegisterRenderDriverClient);
KIV_DECLARE_IMP(XAudioUnregisterRenderDriverClient);
KIV_DECLARE_IMP(XAudioSubmitRenderDriverFrame);

namespace kiv::apu {
namespace {

constexpr u64 kInvalidArgument = 0x80070057u;
constexpr u64 kUnsuccessful = 0xC0000001u;
constexpr u64 kNoMemory = 0xC0000017u;
constexpr u32 kUntouched = 0xA5A5A5A5u;
// Guest addresses the exports must not touch: the null page and a page no heap has committed.
constexpr u32 kUnmappedAddresses[] = {0, 0x00010000};

// A title with, when attached, an audio client bridge over the stand-in output. The bridge's
// worker is not started: the tests drive the bridge only through the exports.
class TitleWithAudio {
 public:
  explicit TitleWithAudio(std::optional<u32> channels) {
    if (!channels) return;
    audio_.SetChannelCount(*channels);
    bridge_ = std::make_unique<AudioClientBridge>(title_.runtime(), &audio_);
    title_.state().SetAudioClientBridge(bridge_.get());
  }
  ~TitleWithAudio() {
    title_.state().SetAudioClientBridge(nullptr);
    if (bridge_) bridge_->Shutdown();
  }

  test::TestTitle title_;
  host::StandinAudioOutput audio_{3, 2};
  std::unique_ptr<AudioClientBridge> bridge_;
};

// The configuration a title reads, twice: the second read follows a change of the variable, which
// the process never reads again.
u32 ReadSpeakerConfigTwice(std::optional<u32> channels, u32& second) {
  TitleWithAudio audio(channels);
  u32 first = 0;
  audio.title_.Run([&](test::CallExport& call) {
    const u32 word = call.base();
    call.Store<u32>(word, kUntouched);
    EXPECT_EQ(call(KIV_IMP(XAudioGetSpeakerConfig), {word}), 0u);
    first = call.Load<u32>(word);
    setenv("KIV_SPEAKER_CONFIG", "2", 1);
    call(KIV_IMP(XAudioGetSpeakerConfig), {word});
    second = call.Load<u32>(word);
  });
  return first;
}

// glibc's reading of the variable, clamped to the guest's word as an overflow is.
u32 StrtoulOracle(const char* text) {
  const unsigned long value = std::strtoul(text, nullptr, 16);
  return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<u32>(value);
}

TEST(XAudioSpeakerConfig, TheOverrideOrTheDeviceChannelsEachReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* variable;      // null: unset
    std::optional<u32> channels;  // none: no bridge
    std::optional<u32> expected;  // none: glibc strtoul base 16, clamped
  };
  const Case cases[] = {
      {"10001", 2, std::nullopt},        {"10001", std::nullopt, std::nullopt}, {"0x2", 6, std::nullopt},
      {"zz", 6, std::nullopt},           {" 0x1FFFFFFFF", 2, std::nullopt},     {"-1", 2, std::nullopt},
      {"", 2, 0x00000001},  // empty: ignored, so not strtoul's 0
      {nullptr, 6, 0x00010001},          {nullptr, 8, 0x00000001},              {nullptr, 2, 0x00000001},
      {nullptr, std::nullopt, 0x00000001},
  };
  for (const Case& c : cases) {
    const u32 expected = c.expected ? *c.expected : StrtoulOracle(c.variable);
    SCOPED_TRACE(testing::Message() << "variable " << (c.variable ? c.variable : "(unset)") << ", channels "
                                    << (c.channels ? std::to_string(*c.channels) : "(no bridge)"));
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "speaker config %08X then %08X", expected, expected);
    EXPECT_EXIT(
        {
          if (c.variable)
            setenv("KIV_SPEAKER_CONFIG", c.variable, 1);
          else
            unsetenv("KIV_SPEAKER_CONFIG");
          u32 second = 0;
          const u32 first = ReadSpeakerConfigTwice(c.channels, second);
          std::fprintf(stderr, "speaker config %08X then %08X\n", first, second);
          std::fflush(stderr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), pattern);
  }
}

class XAudioExportsTest : public testing::Test {
 protected:
  void Attach(u32 channels = 2) { audio_.emplace(channels); }
  void Run(test::TestTitle::Body body) {
    if (!audio_) audio_.emplace(std::nullopt);
    audio_->title_.Run(std::move(body));
  }
  host::StandinAudioOutput& output() { return audio_->audio_; }
  // A callback record {callback, argument} of its own in the title's memory.
  u32 Record(test::CallExport& call, u32 callback, u32 argument) {
    const u32 record = call.base() + 0x1000 + 8 * records_++;
    call.Store<u32>(record, callback);
    call.Store<u32>(record + 4, argument);
    return record;
  }
  u64 Register(test::CallExport& call, u32 record, u32 handle_word) {
    return call(KIV_IMP(XAudioRegisterRenderDriverClient), {record, handle_word});
  }

  log::CaptureSink log_;
  std::optional<TitleWithAudio> audio_;
  u32 records_ = 0;
};

TEST_F(XAudioExportsTest, VoiceCategoryVolumeIsOneAndItsChangeMaskZeroWithR3Unread) {
  Run([&](test::CallExport& call) {
    const u32 word = call.base();
    const u32 decoy = call.base() + 8;  // passed in r3, which neither export reads
    for (auto* query : {&KIV_IMP(XAudioGetVoiceCategoryVolume), &KIV_IMP(XAudioGetVoiceCategoryVolumeChangeMask)}) {
      call.Store<u32>(word, kUntouched);
      call.Store<u32>(decoy, kUntouched);
      EXPECT_EQ(call(query, {decoy, word}), 0u);
      EXPECT_EQ(call.Load<u32>(decoy), kUntouched);
      for (u32 unwritable : kUnmappedAddresses) EXPECT_EQ(call(query, {decoy, unwritable}), 0u);
    }
    // The last query was the mask; the volume's bytes are those of a big-endian 1.0.
    EXPECT_EQ(call.Load<u32>(word), 0u);
    call(KIV_IMP(XAudioGetVoiceCategoryVolume), {0, word});
    const u8 one[4] = {0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(call.Host(word), one, 4), 0);
  });
}

TEST_F(XAudioExportsTest, SpeakerConfigLeavesAnUnwritableResultWordAlone) {
  Run([&](test::CallExport& call) {
    for (u32 unwritable : kUnmappedAddresses) EXPECT_EQ(call(KIV_IMP(XAudioGetSpeakerConfig), {unwritable}), 0u);
  });
}

TEST_F(XAudioExportsTest, RegistrationHandsOutTaggedSlotHandlesUntilTheBridgeIsFull) {
  Attach();
  Run([&](test::CallExport& call) {
    const u32 handle = call.base() + 0x200;
    for (u32 slot = 0; slot < 8; ++slot) {
      call.Store<u32>(handle, kUntouched);
      ASSERT_EQ(Register(call, Record(call, 0x82000000 + 4 * slot, slot), handle), 0u);
      EXPECT_EQ(call.Load<u32>(handle), 0x41550000u | slot);
    }
    call.Store<u32>(handle, kUntouched);
    EXPECT_EQ(Register(call, Record(call, 0x82000100, 0), handle), kNoMemory);
    EXPECT_EQ(call.Load<u32>(handle), kUntouched);
  });
  EXPECT_EQ(output().Opens().size(), 8u);
}

TEST_F(XAudioExportsTest, RegistrationRefusalsLeaveTheHandleWordAndTheSlotsAlone) {
  Attach();
  Run([&](test::CallExport& call) {
    const u32 handle = call.base() + 0x200;
    const u32 zero_callback = Record(call, 0, 7);
    struct Case {
      const char* what;
      u32 record;
      u32 handle_word;
      u64 status;
    };
    const Case cases[] = {
        {"null record", 0, handle, kInvalidArgument},
        {"zero callback", zero_callback, handle, kInvalidArgument},
        {"unreadable record", 0x00010000, handle, kInvalidArgument},
        {"null handle word", Record(call, 0x82000000, 0), 0, kInvalidArgument},
        {"unwritable handle word", Record(call, 0x82000000, 0), 0x00010000, kInvalidArgument},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      log_.Clear();
      call.Store<u32>(handle, kUntouched);
      EXPECT_EQ(Register(call, c.record, c.handle_word), c.status);
      EXPECT_EQ(call.Load<u32>(handle), kUntouched);
      // The trace line comes first, also for a call that is then refused.
      EXPECT_TRUE(log_.Contains(fmt::format(
          "XAudioRegisterRenderDriverClient called! callback_ptr={:08X} driver_ptr={:08X}", c.record, c.handle_word)));
    }
    output().RefuseNextOpen("no device");
    EXPECT_EQ(Register(call, Record(call, 0x82000000, 0), handle), kUnsuccessful);
    EXPECT_EQ(call.Load<u32>(handle), kUntouched);
    // Nothing was taken: the next client gets slot 0.
    EXPECT_EQ(Register(call, Record(call, 0x82000000, 0), handle), 0u);
    EXPECT_EQ(call.Load<u32>(handle), 0x41550000u);
  });
  EXPECT_EQ(output().Opens().size(), 1u);
}

TEST_F(XAudioExportsTest, WithoutABridgeRegistrationFailsAndTheOtherCallsReturnZero) {
  Run([&](test::CallExport& call) {
    const u32 handle = call.base() + 0x200;
    call.Store<u32>(handle, kUntouched);
    // The missing bridge is reported before the handle word is looked at.
    EXPECT_EQ(Register(call, Record(call, 0x82000000, 0), handle), kUnsuccessful);
    EXPECT_EQ(Register(call, Record(call, 0x82000000, 0), 0), kUnsuccessful);
    EXPECT_EQ(call.Load<u32>(handle), kUntouched);
    EXPECT_EQ(call(KIV_IMP(XAudioUnregisterRenderDriverClient), {0x41550000}), 0u);
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550000, call.base()}), 0u);
  });
}

TEST_F(XAudioExportsTest, HandlesAreReadByTheirLowHalf) {
  Attach();
  Run([&](test::CallExport& call) {
    const u32 handle = call.base() + 0x200;
    for (u32 slot = 0; slot < 4; ++slot) ASSERT_EQ(Register(call, Record(call, 0x82000000, slot), handle), 0u);
    const std::vector<u32> opened = output().Opens();
    struct Case {
      u32 handle;
      std::optional<u32> slot;  // none: ignored
    };
    const Case cases[] = {{0x00000003, 3}, {0x41550008, std::nullopt}, {0x00000008, std::nullopt},
                          {0x4155FFFF, std::nullopt}, {0x12340002, 2}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "handle " << std::hex << c.handle);
      const size_t closes = output().Closes().size();
      EXPECT_EQ(call(KIV_IMP(XAudioUnregisterRenderDriverClient), {c.handle}), 0u);
      const std::vector<u32> closed = output().Closes();
      if (!c.slot) {
        EXPECT_EQ(closed.size(), closes);
        continue;
      }
      ASSERT_EQ(closed.size(), closes + 1);
      EXPECT_EQ(closed.back(), opened[*c.slot]);
      // Registered again, the client is back in the slot, and its tagged handle releases it alike.
      ASSERT_EQ(Register(call, Record(call, 0x82000000, 0), handle), 0u);
      EXPECT_EQ(call.Load<u32>(handle), 0x41550000u | *c.slot);
      EXPECT_EQ(call(KIV_IMP(XAudioUnregisterRenderDriverClient), {0x41550000u | *c.slot}), 0u);
      EXPECT_EQ(output().Closes().size(), closes + 2);
    }
  });
}

TEST_F(XAudioExportsTest, FramesReachTheStreamInHostOrderAndEveryOutcomeReturnsZero) {
  Attach();
  Run([&](test::CallExport& call) {
    const u32 frame = audio_->title_.Alloc(AudioClientBridge::kFrameSamples * 4);
    for (u32 i = 0; i < AudioClientBridge::kFrameSamples; ++i)
      call.Store<u32>(frame + 4 * i, std::bit_cast<u32>(static_cast<float>(i) - 768.25f));
    const u32 handle = call.base() + 0x200;
    ASSERT_EQ(Register(call, Record(call, 0x82000000, 0), handle), 0u);
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550000, frame}), 0u);
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x00000000, frame}), 0u);
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550001, frame}), 0u);  // a free slot
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550008, frame}), 0u);  // no slot
    output().RefuseFrames(1, "queue full");
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550000, frame}), 0u);
    EXPECT_EQ(call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550000, 0x00010000}), 0u);  // unreadable
  });
  const auto frames = output().Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& recorded : frames) {
    EXPECT_EQ(recorded.stream_id, output().Opens().at(0));
    for (u32 i = 0; i < AudioClientBridge::kFrameSamples; ++i)
      ASSERT_EQ(recorded.samples[i], static_cast<float>(i) - 768.25f) << "sample " << i;
  }
  EXPECT_EQ(output().FramesRefused(), 1u);
}

// The trace counter belongs to the title and counts also while the trace level is off, so only the
// first ten submissions of a title can ever be traced.
TEST_F(XAudioExportsTest, OnlyTheFirstTenSubmissionsOfATitleAreTraced) {
  Attach();
  auto& category = kernel::g_kernel_log;
  const u32 mask = category.level_mask.load();
  Run([&](test::CallExport& call) {
    category.SetLevelMask(mask & ~(1u << log::kDetail));
    for (u32 i = 0; i < 4; ++i) call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550000 | i, 0x1000 * i});
    category.SetLevelMask(mask);
    for (u32 i = 4; i < 12; ++i) call(KIV_IMP(XAudioSubmitRenderDriverFrame), {0x41550000 | i, 0x1000 * i});
  });
  category.SetLevelMask(mask);
  for (u32 i = 0; i < 12; ++i) {
    const bool traced = i >= 4 && i < 10;
    EXPECT_EQ(log_.Contains(fmt::format("XAudioSubmitRenderDriverFrame: driver={:08X} samples={:08X}", 0x41550000 | i,
                                        0x1000 * i)),
              traced)
        << "submission " << i;
  }
  EXPECT_EQ(audio_->title_.state().GetTraceCounter().load(), 10u);
}

}  // namespace
}  // namespace kiv::apu
