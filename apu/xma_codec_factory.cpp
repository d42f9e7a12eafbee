/*
 * Supplies one constant table whose captureless lambdas become plain function pointers, each
 * forwarding to its FFmpeg call; the reference returned stays valid for the whole process.
 */
#include "apu/xma_codec_factory.h"

namespace kiv::apu {

const XMACodecFactory& DefaultXMACodecFactory() noexcept {
  static constexpr XMACodecFactory kFactory{
      .find_decoder = [](AVCodecID id) { return avcodec_find_decoder(id); },
      .alloc_context = [](const AVCodec* codec) { return avcodec_alloc_context3(codec); },
      .alloc_frame = [] { return av_frame_alloc(); },
      .open = [](AVCodecContext* context, const AVCodec* codec) { return avcodec_open2(context, codec, nullptr); },
  };
  return kFactory;
}

}  // namespace kiv::apu
