/*
 * Raw XMA frame decoder ("xmaframes"): one XMA frame per packet, decoded by the WMA Pro core.
 *
 * This file is part of kivkernel's FFmpeg build and licensed as FFmpeg (LGPL 2.1 or later). It is
 * compiled inside wmaprodec.c (included at its end) because it drives that file's static core:
 * WMAProDecodeCtx, decode_init, decode_frame, decode_end and save_bits.
 *
 * Packet layout: byte 0 holds the start padding s (bits 7-5) and the end padding e (bits 4-2); from
 * byte 1 come s padding bits, the frame (whose first 15 bits are its length L in bits) and e padding
 * bits. The packet is valid exactly when its size in bits is 8 + s + L + e.
 */

#include "xmaframes.h"

static av_cold int XMAFramesDecoderInit(AVCodecContext *avctx)
{
    WMAProDecodeCtx *s = avctx->priv_data;
    int ret = decode_init(s, avctx, 0);

    if (ret < 0)
        return ret;
    /* The core holds back the first frame of a stream; every packet here is a whole frame. */
    s->skip_frame = 0;
    s->start_skip = s->end_skip = -1;
    return 0;
}

static av_cold int XMAFramesDecoderClose(AVCodecContext *avctx)
{
    return decode_end(avctx->priv_data);
}

static int XMAFramesDecodePacket(AVCodecContext *avctx, AVFrame *frame, int *got_frame_ptr,
                                 AVPacket *avpkt)
{
    WMAProDecodeCtx *s = avctx->priv_data;
    GetBitContext *gb = &s->pgb;
    int padding_start, padding_end, frame_len, ret;

    if (avpkt->size <= 2) {
        av_log(avctx, AV_LOG_ERROR, "XMA Frame is to small, %d bytes\n", avpkt->size);
        return AVERROR_INVALIDDATA;
    }

    ret = init_get_bits8(gb, avpkt->data, avpkt->size);
    if (ret < 0)
        return ret;
    s->buf_bit_size = avpkt->size * 8;

    padding_start = get_bits(gb, 3);
    padding_end   = get_bits(gb, 3);
    skip_bits(gb, 2 + padding_start);
    frame_len = show_bits(gb, s->log2_frame_size);

    if (s->buf_bit_size != 8 + padding_start + frame_len + padding_end) {
        av_log(avctx, AV_LOG_ERROR,
               "XMA Frame sizing incorrent: \n"
               "   s->buf_bit_size != (8 + padding_start + xma_frame_len + padding_end)\n"
               "=> %d != 8 + (%d + %d + %d)\n",
               s->buf_bit_size, padding_start, frame_len, padding_end);
        return AVERROR_INVALIDDATA;
    }

    /* A fresh frame: nothing of an earlier packet is joined to it. */
    s->packet_loss = 0;
    save_bits(s, gb, frame_len, 0);
    if (s->packet_loss)
        return AVERROR_INVALIDDATA;

    frame->nb_samples = s->samples_per_frame;
    /* Returned rather than swallowed: a packet reported as not consumed would be offered again for
     * as long as the allocation keeps failing. */
    if ((ret = ff_get_buffer(avctx, frame, 0)) < 0)
        return ret;

    decode_frame(s, frame, got_frame_ptr);
    return avpkt->size;
}

int XMAFramesGetSkip(AVCodecContext *avctx, int *start, int *end)
{
    const WMAProDecodeCtx *s;

    if (!avctx || !avctx->priv_data || avctx->codec_id != AV_CODEC_ID_XMAFRAMES)
        return AVERROR(EINVAL);
    s = avctx->priv_data;
    if (start)
        *start = s->start_skip;
    if (end)
        *end = s->end_skip;
    return 0;
}

const FFCodec ff_xmaframes_decoder = {
    .p.name         = "xmaframes",
    .p.long_name    = NULL_IF_CONFIG_SMALL("Xbox Media Audio raw frames"),
    .p.type         = AVMEDIA_TYPE_AUDIO,
    .p.id           = AV_CODEC_ID_XMAFRAMES,
    .priv_data_size = sizeof(WMAProDecodeCtx),
    .init           = XMAFramesDecoderInit,
    .close          = XMAFramesDecoderClose,
    FF_CODEC_DECODE_CB(XMAFramesDecodePacket),
    .p.capabilities = AV_CODEC_CAP_DR1,
    .p.sample_fmts  = (const enum AVSampleFormat[]) { AV_SAMPLE_FMT_FLTP,
                                                      AV_SAMPLE_FMT_NONE },
    .caps_internal  = FF_CODEC_CAP_INIT_THREADSAFE | FF_CODEC_CAP_INIT_CLEANUP,
};
