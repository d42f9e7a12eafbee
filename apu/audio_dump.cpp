/*
 * Writes the debug files behind static calls that share one instance. The constructor reads the
 * environment once, and directory_ never changes afterwards, so each call tests it without the
 * lock and returns early when the dump is off. dump_mutex_ then serialises the streams and the
 * per-context byte counts, which WritePcm advances and WriteEventLine prints, tying each event to
 * a position in that context's PCM.
 */
#include "apu/audio_dump.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <system_error>

namespace kiv::apu {
namespace {

u64 MonotonicNanoseconds() noexcept {
  return static_cast<u64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

AudioDump::AudioDump() {
  const char* value = std::getenv("KIV_AUDIO_DUMP_DIR");
  if (!value || !*value) return;
  directory_ = value;
  std::error_code ignored;
  // The error is dropped: if the directory cannot be made, the opens below fail and the dump still
  // counts as enabled.
  std::filesystem::create_directories(directory_, ignored);
  // A stream that fails to open stays failed; its writes are lost without a word.
  events_.open(directory_ / "events.csv", std::ios::out | std::ios::trunc);
  mix_.open(directory_ / "mix.f32", std::ios::out | std::ios::binary | std::ios::trunc);
  events_ << "time_s,context,pcm_bytes,event\n";
  start_ns_ = MonotonicNanoseconds();
}

AudioDump& AudioDump::Instance() noexcept {
  static AudioDump* const dump = new AudioDump();  // never destroyed: its files stay open to the end
  return *dump;
}

bool AudioDump::IsEnabled() noexcept { return !Instance().directory_.empty(); }

void AudioDump::WriteMix(const float* samples, u64 count) {
  AudioDump& dump = Instance();
  if (dump.directory_.empty()) return;
  std::lock_guard lock(dump.dump_mutex_);
  dump.mix_.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(count * sizeof(float)));
}

void AudioDump::Flush() {
  AudioDump& dump = Instance();
  if (dump.directory_.empty()) return;
  std::lock_guard lock(dump.dump_mutex_);
  dump.events_.flush();
  dump.mix_.flush();
  for (auto& [context, stream] : dump.pcm_streams_) stream->flush();
}

void AudioDump::WriteEvent(u32 context, const char* format, ...) {
  AudioDump& dump = Instance();
  if (dump.directory_.empty()) return;
  // Formatted into a local buffer before the lock is taken; vsnprintf cuts the text to fit and
  // terminates it.
  char text[kMaxEventText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  dump.WriteEventLine(context, text);
}

void AudioDump::WriteEventLine(u32 context, const char* text) {
  std::lock_guard lock(dump_mutex_);
  // A context without PCM so far gets an entry of 0 here.
  const u64 pcm_bytes = pcm_bytes_.try_emplace(context, 0).first->second;
  // Time runs from the instance's creation on the steady clock: 1,500,000,000 ns prints as
  // 1.500000.
  const double seconds = static_cast<double>(MonotonicNanoseconds() - start_ns_) / 1e9;
  char line[kMaxLine + 1];
  const int length = std::snprintf(line, sizeof(line), "%.6f,%08X,%llu,%s\n", seconds, context,
                                   static_cast<unsigned long long>(pcm_bytes), text);
  // snprintf returns the length the whole line would have had, hence the minimum below; without it
  // a cut line would be read past the buffer.
  if (length <= 0) return;
  // A line longer than the cut loses its end, newline included.
  events_.write(line, static_cast<std::streamsize>(std::min<size_t>(static_cast<size_t>(length), kMaxLine)));
}

void AudioDump::WritePcm(u32 context, const void* bytes, u64 length) {
  if (length == 0) return;
  AudioDump& dump = Instance();
  if (dump.directory_.empty()) return;
  std::lock_guard lock(dump.dump_mutex_);
  auto& stream = dump.pcm_streams_[context];
  if (!stream) {
    char name[32];
    std::snprintf(name, sizeof(name), "xma_%08X.pcm", context);
    // Kept even when the open failed, so the name is tried once.
    stream = std::make_unique<std::ofstream>(dump.directory_ / name,
                                             std::ios::out | std::ios::binary | std::ios::trunc);
  }
  stream->write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  // Counts the bytes asked for, even if the stream has failed.
  dump.pcm_bytes_[context] += length;
}

}  // namespace kiv::apu
