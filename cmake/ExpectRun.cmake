# Runs one program and checks how it ended, for tests that judge more than a
# zero exit status: a usage message, a refusal with a non-zero status, or a
# file of a known number of lines.
#
#   cmake -DPROGRAM=<path> [-DWORKING_DIRECTORY=<dir>] [-DEXPECT_STATUS=<n>|nonzero]
#         [-DEXPECT_OUTPUT=<regex>] [-DEXPECT_FILE=<name> -DEXPECT_FILE_LINES=<n>]
#         -P ExpectRun.cmake [-- <arguments of the program>]
#
# WORKING_DIRECTORY is emptied first, so a file left by an earlier run is
# never taken for this run's output. EXPECT_OUTPUT is matched against the
# standard output and standard error together. EXPECT_FILE is read in the
# working folder.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED PROGRAM)
  message(FATAL_ERROR "ExpectRun.cmake: PROGRAM is not set")
endif()

# Everything after "--" on cmake's own command line goes to the program.
set(arguments)
set(after_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(after_separator)
    list(APPEND arguments "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()

if(DEFINED WORKING_DIRECTORY)
  file(REMOVE_RECURSE "${WORKING_DIRECTORY}")
  file(MAKE_DIRECTORY "${WORKING_DIRECTORY}")
else()
  set(WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endif()

execute_process(COMMAND "${PROGRAM}" ${arguments}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
list(JOIN arguments " " shown)
string(STRIP "${PROGRAM} ${shown}" shown)

if(NOT DEFINED EXPECT_STATUS)
  set(EXPECT_STATUS 0)
endif()
if(EXPECT_STATUS STREQUAL "nonzero")
  if(NOT status MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${shown}: expected a non-zero exit status, got '${status}'\n${out}${err}")
  endif()
elseif(NOT status STREQUAL EXPECT_STATUS)
  message(FATAL_ERROR "${shown}: expected exit status ${EXPECT_STATUS}, got '${status}'\n${out}${err}")
endif()

if(DEFINED EXPECT_OUTPUT AND NOT "${out}${err}" MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "${shown}: output does not match '${EXPECT_OUTPUT}':\n${out}${err}")
endif()

if(DEFINED EXPECT_FILE)
  set(path "${WORKING_DIRECTORY}/${EXPECT_FILE}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${shown}: wrote no ${EXPECT_FILE}")
  endif()
  if(DEFINED EXPECT_FILE_LINES)
    # Line ends counted, as wc -l counts them.
    file(READ "${path}" text)
    string(REGEX MATCHALL "\n" line_ends "${text}")
    list(LENGTH line_ends line_count)
    if(NOT line_count EQUAL EXPECT_FILE_LINES)
      message(FATAL_ERROR "${shown}: ${EXPECT_FILE} has ${line_count} lines, expected ${EXPECT_FILE_LINES}")
    endif()
  endif()
endif()
message(STATUS "${shown}: ended as expected")
