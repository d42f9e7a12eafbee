/*
 * Raw XMA frame decoder ("xmaframes"): the skip values of the last decoded frame.
 *
 * This file is part of kivkernel's FFmpeg build; it is added to libavcodec and licensed as FFmpeg
 * (LGPL 2.1 or later).
 */
#ifndef AVCODEC_XMAFRAMES_H
#define AVCODEC_XMAFRAMES_H

#include "libavcodec/avcodec.h"

/**
 * Read the start and end skip that the last frame decoded by an "xmaframes" codec context carried;
 * a skip the frame did not carry reads -1. Either pointer may be NULL.
 *
 * @return 0, or AVERROR(EINVAL) for a NULL context, one without private data or one of another codec
 */
int XMAFramesGetSkip(AVCodecContext *avctx, int *start, int *end);

#endif /* AVCODEC_XMAFRAMES_H */
