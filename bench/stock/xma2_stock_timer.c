/*
 * The baseline side of the XMA frame benchmark: Debian's stock libavcodec "xma2" decoder, timed in a
 * process of its own (in one binary with our FFmpeg build the two libraries would interpose).
 *
 *   xma2_stock_timer CHANNELS PACKET_FILE ROUNDS
 *
 * Decodes the file's 2048-byte XMA2 packets ROUNDS times with a fresh decoder each round and prints
 * the thread CPU nanoseconds per output frame of 512 samples (CPU time: the machine is shared).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "stock_xma2.h"

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int channels = atoi(argv[1]);
    int rounds = atoi(argv[3]);
    FILE *in = fopen(argv[2], "rb");
    if (!in)
        return 2;
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    uint8_t *bytes = av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (fread(bytes, 1, size, in) != (size_t)size)
        return 2;
    fclose(in);

    av_log_set_level(AV_LOG_QUIET);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    double elapsed = 0;
    long frames = 0;
    for (int round = 0; round < rounds; round++) {
        AVCodecContext *context = OpenStockXma2(channels);
        if (!context)
            return 3;
        double start = now_ns();
        for (long at = 0; at + 2048 <= size; at += 2048) {
            packet->data = bytes + at;
            packet->size = 2048;
            if (avcodec_send_packet(context, packet) < 0)
                return 4;
            while (avcodec_receive_frame(context, frame) >= 0) {
                frames += frame->nb_samples / 512;
                av_frame_unref(frame);
            }
        }
        elapsed += now_ns() - start;
        avcodec_free_context(&context);
    }
    printf("%f\n", frames ? elapsed / (double)frames : 0.0);
    return 0;
}
