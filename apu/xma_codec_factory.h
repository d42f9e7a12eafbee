#pragma once
// The FFmpeg calls with which an XMA context makes and opens its decoder objects. Contexts use the
// real ones; a test may hand a context its own to make any of them fail.
#include "apu/ffmpeg.h"

namespace kiv::apu {

struct XMACodecFactory {
  const AVCodec* (*find_decoder)(AVCodecID id);
  AVCodecContext* (*alloc_context)(const AVCodec* codec);
  AVFrame* (*alloc_frame)();
  int (*open)(AVCodecContext* context, const AVCodec* codec);
};

// avcodec_find_decoder, avcodec_alloc_context3, av_frame_alloc and avcodec_open2 without options.
const XMACodecFactory& DefaultXMACodecFactory() noexcept;

}  // namespace kiv::apu
