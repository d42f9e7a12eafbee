#pragma once
// Samples and the 16-bit PCM they must become: unity, saturation, ties to even, NaN. Thirteen, so
// that in a frame filled with them in turn each lands on every lane of a 4-, 8- and 16-wide step.
#include <limits>

#include "base/types.h"

namespace kiv::apu::pcm16_test {

struct Case {
  float in;
  s16 out;
};

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr Case kCases[] = {{1.0f, 32767},      {-1.0f, -32767},     {2.0f, 32767},        {-2.0f, -32768},
                                  {1e10f, 32767},     {-1e10f, -32768},    {0.5f / 32767, 0},    {1.5f / 32767, 2},
                                  {2.5f / 32767, 2},  {-2.5f / 32767, -2}, {kNaN, 0},            {0.0f, 0},
                                  {0.25f, 8192}};
inline constexpr u32 kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

}  // namespace kiv::apu::pcm16_test
