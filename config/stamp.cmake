# Writes the build texts of tessel and brimlet (date, time, version, commit)
# as a header, run as a build step: cmake -D... -P stamp.cmake.
#
# Inputs:
#   SOURCE_DIR      the source tree
#   OUTPUT          the header to write
#   VERSION         the release number, used when no release tag ("v1.2.3")
#                   describes the commit
#   COMMIT          a fixed commit (a packaging build outside git); may be empty
#   FALLBACK_DATE, FALLBACK_TIME   the time of configuring, used outside git
#
# In a git checkout the commit is the first eight hex digits of HEAD and the
# date and time are those of that commit in UTC, so building one commit twice
# gives the same texts (and rebuilds nothing). Outside git the commit is
# COMMIT or "unknown". The header is rewritten only when a text changed.

set(commit "")
set(date "${FALLBACK_DATE}")
set(time "${FALLBACK_TIME}")
set(version "${VERSION}")

find_program(GIT git)
if(GIT)
  # A tree without .git of its own inside some other checkout must not take
  # that checkout's commit.
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${head}" 0 8 commit)
      set(ENV{TZ} UTC)
      execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" show -s --format=%cd
                              "--date=format-local:%Y-%m-%d %H%M%S" HEAD
                      OUTPUT_VARIABLE when RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND when MATCHES "^([0-9-]+) ([0-9]+)$")
        set(date "${CMAKE_MATCH_1}")
        set(time "${CMAKE_MATCH_2}")
      endif()
      execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --match "v[0-9]*" --abbrev=8 HEAD
                      OUTPUT_VARIABLE described RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND described MATCHES "^v(.+)$")
        set(version "${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(commit "${COMMIT}")
endif()
if(commit STREQUAL "")
  set(commit "unknown")
endif()

# The texts become C string literals: nothing but plain characters may pass.
foreach(v IN ITEMS date time version commit)
  if(NOT "${${v}}" MATCHES "^[A-Za-z0-9._+-]+$")
    message(FATAL_ERROR "build ${v} \"${${v}}\" holds characters other than letters, digits and ._+-")
  endif()
endforeach()

set(text "// Written by config/stamp.cmake at build time; do not edit.
#pragma once

#define TESSEL_BUILD_DATE \"${date}\"
#define TESSEL_BUILD_TIME \"${time}\"
#define TESSEL_BUILD_VERSION \"${version}\"
#define TESSEL_BUILD_GITSHA \"${commit}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
