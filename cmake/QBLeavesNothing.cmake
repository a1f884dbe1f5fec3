# Run as a test: runs a program (COMMAND, a ;-list) with TMPDIR set to a fresh folder of its own
# (FOLDER, emptied first) and fails when the program fails or leaves anything in that folder: a
# test run leaves nothing in its TMPDIR. The folder is removed at the end either way.
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${FOLDER}" ${COMMAND} RESULT_VARIABLE status)
# Hidden names too (file(GLOB) leaves them out).
execute_process(COMMAND ls -A "${FOLDER}" OUTPUT_VARIABLE left OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${FOLDER}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "'${COMMAND}' failed: ${status}")
endif()
if(NOT left STREQUAL "")
  string(REPLACE "\n" ", " names "${left}")
  message(FATAL_ERROR "'${COMMAND}' left in its TMPDIR: ${names}")
endif()
