# Our FFmpeg build (scripts/ffmpeg/build): static libavcodec and libavutil with the "xmaframes"
# decoder, taken from the script's cache. The fuzz configuration gets its own entry, compiled with
# the fuzz compiler and sanitizers so the harnesses see into the decoder.
set(kiv_ffmpeg_args)
if(KIV_BUILD_FUZZERS)
  list(APPEND kiv_ffmpeg_args --cc ${CMAKE_C_COMPILER}
       --extra-cflags "-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
       --extra-ldflags "-fsanitize=address,undefined" --no-asm)
endif()
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/ffmpeg/build ${kiv_ffmpeg_args}
  OUTPUT_VARIABLE kiv_ffmpeg_output
  RESULT_VARIABLE kiv_ffmpeg_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kiv_ffmpeg_result EQUAL 0)
  message(FATAL_ERROR "scripts/ffmpeg/build failed (${kiv_ffmpeg_result})")
endif()
string(REGEX REPLACE ".*\n" "" KIV_FFMPEG_PREFIX "${kiv_ffmpeg_output}")
message(STATUS "FFmpeg: ${KIV_FFMPEG_PREFIX}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/ffmpeg/build ${PROJECT_SOURCE_DIR}/scripts/ffmpeg/xmaframes.patch
  ${PROJECT_SOURCE_DIR}/scripts/ffmpeg/xmaframesdec.c ${PROJECT_SOURCE_DIR}/scripts/ffmpeg/xmaframes.h)

add_library(kiv_ffmpeg INTERFACE)
# Ahead of Debian's own FFmpeg headers, which sit in a default include folder.
target_include_directories(kiv_ffmpeg BEFORE INTERFACE ${KIV_FFMPEG_PREFIX}/include)
target_link_libraries(kiv_ffmpeg INTERFACE
  ${KIV_FFMPEG_PREFIX}/lib/libavcodec.a ${KIV_FFMPEG_PREFIX}/lib/libavutil.a Threads::Threads m atomic)
add_library(kiv::ffmpeg ALIAS kiv_ffmpeg)
