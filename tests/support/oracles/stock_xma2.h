/*
 * Opens Debian's stock "xma2" decoder for one XMA2 stream at 48000 Hz, as the reference decoder of
 * the XMA tests and the baseline of the XMA frame benchmark use it. NULL when it cannot be opened.
 */
#ifndef KIV_STOCK_XMA2_H
#define KIV_STOCK_XMA2_H

#include <libavcodec/avcodec.h>

static AVCodecContext *OpenStockXma2(int channels)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
    AVCodecContext *context;

    if (!codec)
        return NULL;
    context = avcodec_alloc_context3(codec);
    if (!context)
        return NULL;
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, channels);
    /* XMA2WAVEFORMATEX: one stream, no channel mask. */
    context->extradata = av_mallocz(34 + AV_INPUT_BUFFER_PADDING_SIZE);
    context->extradata_size = 34;
    context->extradata[0] = 1;
    if (avcodec_open2(context, codec, NULL) < 0)
        avcodec_free_context(&context);
    return context;
}

#endif
