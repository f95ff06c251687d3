# Checks that a code block of the README and an example program are the
# same text, so that the example the build compiles and runs is the one users
# read. The block is the first ```cpp block of the section SECTION (a
# "## SECTION" heading; Usage when not given). Run as:
#   cmake -DREADME=<README.md> -DEXAMPLE=<basic.cpp> [-DSECTION=<heading>] -P CheckReadmeUsage.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SECTION)
  set(SECTION "Usage")
endif()
get_filename_component(example_name "${EXAMPLE}" NAME)

file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)

# The block is the first ```cpp fence after the section's heading.
string(FIND "${readme}" "\n## ${SECTION}\n" usage_at)
if(usage_at LESS 0)
  message(FATAL_ERROR "${README} has no '## ${SECTION}' section")
endif()
string(SUBSTRING "${readme}" ${usage_at} -1 usage)
# Up to the next heading of the same level, so that a section without a
# block is not matched against a later section's.
string(SUBSTRING "${usage}" 1 -1 after_heading)
string(FIND "${after_heading}" "\n## " next_at)
if(next_at GREATER_EQUAL 0)
  math(EXPR section_length "${next_at} + 2")
  string(SUBSTRING "${usage}" 0 ${section_length} usage)
endif()
set(open_fence "\n```cpp\n")
string(FIND "${usage}" "${open_fence}" open_at)
if(open_at LESS 0)
  message(FATAL_ERROR "the ${SECTION} section of ${README} has no ```cpp block")
endif()
string(LENGTH "${open_fence}" open_length)
math(EXPR body_at "${open_at} + ${open_length}")
string(SUBSTRING "${usage}" ${body_at} -1 rest)
string(FIND "${rest}" "\n```\n" close_at)
if(close_at LESS 0)
  message(FATAL_ERROR "the ```cpp block of ${README} is not closed")
endif()
# The block's text runs up to and including its last line end.
math(EXPR block_length "${close_at} + 1")
string(SUBSTRING "${rest}" 0 ${block_length} block)

if(NOT block STREQUAL example)
  # Name the first line that differs, so the fix is easy to find.
  string(REPLACE ";" "\\;" block_escaped "${block}")
  string(REPLACE ";" "\\;" example_escaped "${example}")
  string(REPLACE "\n" ";" block_lines "${block_escaped}")
  string(REPLACE "\n" ";" example_lines "${example_escaped}")
  list(LENGTH block_lines block_count)
  list(LENGTH example_lines example_count)
  set(line 0)
  while(line LESS block_count AND line LESS example_count)
    list(GET block_lines ${line} a)
    list(GET example_lines ${line} b)
    if(NOT a STREQUAL b)
      break()
    endif()
    math(EXPR line "${line} + 1")
  endwhile()
  math(EXPR shown "${line} + 1")
  set(a "(no line)")
  set(b "(no line)")
  if(line LESS block_count)
    list(GET block_lines ${line} a)
  endif()
  if(line LESS example_count)
    list(GET example_lines ${line} b)
  endif()
  message(FATAL_ERROR "README.md's ${SECTION} block and examples/${example_name} differ at line ${shown}:\n"
                      "  README:  ${a}\n  example: ${b}\n"
                      "Copy one onto the other so that both hold the same code.")
endif()
message(STATUS "README.md's ${SECTION} block matches examples/${example_name}")
