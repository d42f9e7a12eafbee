/*
 * The reference decoder of the XMA tests: Debian's stock libavcodec "xma2" decoder, in a process of
 * its own (in one binary with our FFmpeg build the two libraries would interpose).
 *
 *   xma2_reference CHANNELS < packets > pcm
 *
 * Reads 2048-byte XMA2 packets of one stream at 48000 Hz and writes every decoded frame as a 32-bit
 * sample count followed by that many floats of each channel in turn (host order).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stock_xma2.h"

static int drain(AVCodecContext *context, AVFrame *frame)
{
    int ret;
    while ((ret = avcodec_receive_frame(context, frame)) >= 0) {
        uint32_t count = (uint32_t)frame->nb_samples;
        fwrite(&count, sizeof(count), 1, stdout);
        for (int c = 0; c < frame->ch_layout.nb_channels; c++)
            fwrite(frame->extended_data[c], sizeof(float), count, stdout);
        av_frame_unref(frame);
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

int main(int argc, char **argv)
{
    static uint8_t packet_bytes[2048 + AV_INPUT_BUFFER_PADDING_SIZE];
    AVCodecContext *context;
    AVPacket *packet;
    AVFrame *frame;
    int channels = argc > 1 ? atoi(argv[1]) : 1;

    av_log_set_level(AV_LOG_QUIET);
    context = OpenStockXma2(channels);
    if (!context)
        return 3;
    packet = av_packet_alloc();
    frame = av_frame_alloc();

    while (fread(packet_bytes, 1, 2048, stdin) == 2048) {
        packet->data = packet_bytes;
        packet->size = 2048;
        if (avcodec_send_packet(context, packet) < 0)
            return 4;
        if (drain(context, frame) < 0)
            return 5;
    }
    avcodec_send_packet(context, NULL);
    drain(context, frame);

    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return 0;
}
