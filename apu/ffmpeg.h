#pragma once
// Our FFmpeg build's C headers (scripts/ffmpeg), which carry the "xmaframes" decoder. Include them
// through this file only: FFmpeg's headers declare no C linkage of their own.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/xmaframes.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}
