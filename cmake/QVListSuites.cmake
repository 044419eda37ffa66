# Run after a test program is built (cmake -P): lists its tests and writes
# ctest entries that each run up to eight tests of one suite in one process
# ("Suite.*#1", "Suite.*#2", ...). A sanitizer's start costs most of a
# second of processor time per process, more than most tests take; eight
# keep a long suite spread over the cores. Tests ending in "_Slow", and the
# tests of suites matching ALONE, keep an entry and a process each; the
# "_Slow" tests of a suite matching SHARED, whose server starts once a
# process, share one ("Suite.*_Slow", labelled slow).
# Each entry also names its suite and tests for qv_busy_entry, which the
# including file defines (cmake/QVTargets.cmake).
# The program also writes the labels its suites carry (tests/TestLabels.h),
# one "Suite label" a line: the entries of a suite get them, whatever the
# instance's prefix ("Servers/FtpRuns" is suite FtpRuns).
# TOGETHER (a program whose tests all pass in one process, named in
# QV_TESTS_TOGETHER) joins the suites into entries of up to 48 tests: its
# suites are small and quick, and a sanitizer's start and leak check at exit
# cost more than most of them. Such an entry is "Program#N"; the suites it
# runs follow in its filter, and a failing test is named in its output.
# DB_ENV, when set, changes the environment of the entries labelled db
# (ENVIRONMENT_MODIFICATION): the address build runs them without the leak
# checker in the same ctest run as the others.
# Inputs: EXE, OUT, WORKDIR, ENV, TIMEOUT, ALONE, SHARED, TOGETHER, DB_ENV.
set(labels_file "${OUT}.labels")
file(REMOVE "${labels_file}")
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "QV_SUITE_LABELS=${labels_file}"
  "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
set(labelled "")
if(EXISTS "${labels_file}")
  file(STRINGS "${labels_file}" label_lines)
  foreach(l IN LISTS label_lines)
    if(l MATCHES "^([^ ]+) ([^ ]+)$")
      list(APPEND labelled "${CMAKE_MATCH_1}")
      list(APPEND "labels_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  file(REMOVE "${labels_file}")
endif()
# suite_labels(out suite): the labels that suite carries.
macro(suite_labels out of)
  set(${out} "")
  string(REGEX REPLACE "^.*/" "" base "${of}")
  if(base IN_LIST labelled)
    set(${out} ${labels_of_${base}})
  endif()
endmacro()
# entry_labels(out extra...): the labels of the entry being added (those
# of entry_suites, which all carry the same).
macro(entry_labels out)
  set(${out} ${ARGN})
  list(GET entry_suites 0 first)
  suite_labels(own "${first}")
  list(APPEND ${out} ${own})
  if(NOT "${${out}}" STREQUAL "")
    set(${out} "LABELS [==[${${out}}]==]")
  endif()
endmacro()
# The comments after the names ("  # GetParam() = ...") go first: a bracket
# in a parameter's text would join the lines up to its match into one list
# item (cmake's lists keep what stands between brackets together), and the
# tests on those lines would have no entry.
# A parameter that names the cases it skips ("GetParam() = Side, skipping:
# Case Case") keeps them as " SKIPPING Case Case ": each of those gets an
# entry of its own, which ctest reports as skipped (and the reason with it).
string(REGEX REPLACE "  # GetParam\\(\\) = [^\n]*, skipping:([ A-Za-z0-9_]+)" " SKIPPING\\1 "
  listing "${listing}")
string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(props "WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${TIMEOUT} ENVIRONMENT [==[${ENV}]==]")
set(text "")
set(more "")
macro(add_entry name filter)
  entry_labels(entry_props ${ARGN})
  if(DB_ENV AND "db" IN_LIST own)
    string(APPEND entry_props " ENVIRONMENT_MODIFICATION [==[${DB_ENV}]==]")
  endif()
  string(APPEND text "add_test([=[${name}]=] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES ${props} ${entry_props} ${more})\n"
    "qv_busy_entry([=[${name}]=] [=[${entry_suites}]=] [=[${filter}]=])\n")
endmacro()
get_filename_component(program "${EXE}" NAME)
set(together_part 0)
set(chunk_suites "")
set(chunk_labels "")
macro(flush_chunk)
  if(chunk)
    set(more "")
    list(JOIN chunk ":" filter)
    if(TOGETHER)
      math(EXPR together_part "${together_part} + 1")
      set(entry_suites "${chunk_suites}")
      add_entry("${program}#${together_part}" "${filter}")
    else()
      math(EXPR part "${part} + 1")
      set(entry_suites "${suite}")
      add_entry("${suite}.*#${part}" "${filter}")
    endif()
    set(chunk "")
    set(chunk_suites "")
    set(chunk_labels "")
  endif()
endmacro()
# The "_Slow" tests of a SHARED suite, gathered until the suite ends.
set(slow_chunk "")
macro(flush_slow_chunk)
  if(slow_chunk)
    set(more "")
    list(JOIN slow_chunk ":" filter)
    set(entry_suites "${suite}")
    add_entry("${suite}.*_Slow" "${filter}" slow)
    set(slow_chunk "")
  endif()
endmacro()
set(suite "")
set(chunk "")
set(listed 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    # flush_chunk's own matching overwrites CMAKE_MATCH_1.
    set(next "${CMAKE_MATCH_1}")
    flush_slow_chunk()
    if(NOT TOGETHER)
      flush_chunk()
    endif()
    set(suite "${next}")
    set(part 0)
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    set(test "${suite}.${CMAKE_MATCH_1}")
    math(EXPR listed "${listed} + 1")
    if(test MATCHES "DISABLED_")
      continue()
    endif()
    set(skipped FALSE)
    if(line MATCHES " SKIPPING( .*)$")
      set(skips "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "^  ([^/ ]+).*" "\\1" case "${line}")
      if(skips MATCHES " ${case} ")
        set(skipped TRUE)
      endif()
    endif()
    # A parameterised test's name goes on after "_Slow" ("X_Slow/vsftpd").
    set(more "")
    if(skipped)
      # "[  SKIPPED ]", the brackets as classes: no backslash survives a macro.
      set(more "SKIP_REGULAR_EXPRESSION [==[[[]  SKIPPED []]]==]")
    endif()
    set(entry_suites "${suite}")
    if(test MATCHES "_Slow(/[^ ]*)?$" AND SHARED AND suite MATCHES "${SHARED}" AND NOT skipped)
      list(APPEND slow_chunk "${test}")
    elseif(test MATCHES "_Slow(/[^ ]*)?$")
      add_entry("${test}" "${test}" slow)
    elseif(skipped)
      add_entry("${test}" "${test}")
    elseif(ALONE AND suite MATCHES "${ALONE}")
      add_entry("${test}" "${test}")
    elseif(TOGETHER)
      # One entry holds suites of the same labels only, so that -L and -LE
      # still choose them.
      suite_labels(own "${suite}")
      if(chunk AND NOT "${own}" STREQUAL "${chunk_labels}")
        flush_chunk()
      endif()
      set(chunk_labels "${own}")
      list(APPEND chunk "${test}")
      if(NOT suite IN_LIST chunk_suites)
        list(APPEND chunk_suites "${suite}")
      endif()
      list(LENGTH chunk n)
      if(n EQUAL 48)
        flush_chunk()
      endif()
    else()
      list(APPEND chunk "${test}")
      list(LENGTH chunk n)
      if(n EQUAL 8)
        flush_chunk()
      endif()
    endif()
  endif()
endforeach()
flush_slow_chunk()
flush_chunk()
# Every test the program lists has an entry: a test left out would never run.
string(REGEX MATCHALL "\n  [^ \n]" names "\n${listing}")
list(LENGTH names all)
if(NOT all EQUAL listed)
  message(FATAL_ERROR "${EXE}: ${all} tests listed, ${listed} read into entries")
endif()
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
