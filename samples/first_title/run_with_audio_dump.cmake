# Runs kivrun on the first sample title with the audio dump on, then checks what the dump holds.
#   cmake -DKIVRUN=... -DTITLE_LIB=... -DGAME=... -DCHECK_MIX=... -DDUMP_DIR=... -P run_with_audio_dump.cmake
file(REMOVE_RECURSE ${DUMP_DIR})
file(MAKE_DIRECTORY ${DUMP_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env KIV_AUDIO_DUMP_DIR=${DUMP_DIR}
                        ${KIVRUN} --title-lib ${TITLE_LIB} --game ${GAME} --entry default.xex
                RESULT_VARIABLE run_status OUTPUT_VARIABLE run_output ERROR_VARIABLE run_errors)
if(NOT run_status EQUAL 0 OR NOT run_output MATCHES "title exited, reason 0")
  message(FATAL_ERROR "kivrun ended with ${run_status}:\n${run_output}\n${run_errors}")
endif()
execute_process(COMMAND ${CHECK_MIX} ${DUMP_DIR} RESULT_VARIABLE check_status)
if(NOT check_status EQUAL 0)
  message(FATAL_ERROR "the audio dump does not hold the title's frames")
endif()
