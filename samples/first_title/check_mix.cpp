// Checks the audio dump of a run of the first sample title: "mix.f32" holds whole frames, at least
// the title's kFramesBeforeEnd of them, each the title's known frame as host-order floats.
//   first_title_check_mix DUMP_DIR
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "first_title/layout.h"

namespace layout = kiv::samples::first_title;

// Exits with 0 on a match, 2 on wrong usage and 1 on an unreadable file, a wrong size or the first
// differing sample.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: first_title_check_mix DUMP_DIR\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/mix.f32";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "first_title_check_mix: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // 1536 samples of 4 bytes make 6144 bytes a frame.
  constexpr std::size_t kFrameBytes = layout::kRenderFrameSamples * sizeof(float);
  const std::size_t frames = bytes.size() / kFrameBytes;
  // An empty file leaves no remainder, so the frame count has to reject it. Four frames need 24576
  // bytes; 24580 fail on the remainder of 4.
  if (bytes.size() % kFrameBytes != 0 || frames < layout::kFramesBeforeEnd) {
    std::fprintf(stderr, "first_title_check_mix: %s holds %zu bytes, not %u or more whole frames of %zu bytes\n",
                 path.c_str(), bytes.size(), layout::kFramesBeforeEnd, kFrameBytes);
    return 1;
  }
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t i = 0; i < layout::kRenderFrameSamples; ++i) {
      float sample;
      // The bytes are copied because a char buffer may not be read as floats directly.
      std::memcpy(&sample, bytes.data() + frame * kFrameBytes + i * sizeof(float), sizeof sample);
      // Exact comparison works because the samples are multiples of 2^-10: sample 0 is -0.75 and
      // sample 1535 is 767/1024. A NaN differs too.
      if (sample != layout::RenderFrameSample(i)) {
        std::fprintf(stderr, "first_title_check_mix: frame %zu sample %u is %g, the title's frame has %g\n", frame, i,
                     static_cast<double>(sample), static_cast<double>(layout::RenderFrameSample(i)));
        return 1;
      }
    }
  }
  std::printf("mix.f32: %zu frames of the title's frame\n", frames);
  return 0;
}
