# The standard headers most units include, precompiled once (qv_lib_pch) for
# the libraries, the benchmarks and the fuzz harnesses: parsing them was a
# third of each unit's compile time. Only standard headers, so that what a
# unit sees is what it includes. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds
# without, which shows a missing include.
set(QV_LIB_PCH
  <algorithm> <array> <atomic> <cerrno> <chrono> <climits> <cmath>
  <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring> <ctime> <exception>
  <functional> <limits> <map> <memory> <mutex> <optional> <random> <set> <string>
  <string_view> <system_error> <thread> <type_traits> <unordered_map>
  <unordered_set> <utility> <vector>)

function(qv_lib_pch target)
  if(NOT TARGET qv_lib_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qv_lib_pch.cpp CONTENT "")
    add_library(qv_lib_pch OBJECT ${CMAKE_BINARY_DIR}/qv_lib_pch.cpp)
    target_precompile_headers(qv_lib_pch PRIVATE ${QV_LIB_PCH})
  endif()
  target_precompile_headers(${target} REUSE_FROM qv_lib_pch)
endfunction()

# The libraries the address build compiles at -O1, without the precompiled
# headers (built at -O0): the strings, names, files and records every test
# runs through. Unoptimised, most of their time went to calls of the
# standard strings' one-line members. The checks are the same at any level;
# a sample of 89 test entries took 7% less processor time (328 s against
# 352 s) for about 50 s more to compile the seven.
set(QV_ASAN_OPTIMISED qv_platform_rtl qv_db qv_dbsql qv_units_strings qv_units_files qv_sync_base
  qv_side)

# Every folder is one static library built from the .cpp files it holds, so a
# new unit needs no edit here.
# EXCLUDE (a regular expression) leaves out the sources of a library of their
# own in the same folder.
function(qv_library name folder)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/${folder})
  if(QV_SANITIZE STREQUAL "address" AND name IN_LIST QV_ASAN_OPTIMISED)
    # Built at -O1, the precompiled headers (-O0) do not fit.
    target_compile_options(${name} PRIVATE -O1)
  else()
    qv_lib_pch(${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARY_FOLDERS "${folder}=${name}")
endfunction()

# The libraries whose headers a source includes, directly or through headers
# of its own folder. CMake configures again when the source changes, so that
# a new include links its library.
function(qv_included_libraries out src)
  get_property(libraries GLOBAL PROPERTY QV_LIBRARY_FOLDERS)
  get_filename_component(dir ${src} DIRECTORY)
  set(todo ${src})
  set(seen "")
  set(found "")
  while(todo)
    list(POP_FRONT todo file)
    list(APPEND seen ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" header "${line}")
      foreach(entry IN LISTS libraries)
        string(REPLACE "=" ";" entry "${entry}")
        list(GET entry 0 folder)
        list(GET entry 1 name)
        if(EXISTS ${CMAKE_SOURCE_DIR}/${folder}/${header})
          list(APPEND found ${name})
        endif()
      endforeach()
      if(EXISTS ${dir}/${header} AND NOT ${dir}/${header} IN_LIST seen)
        list(APPEND todo ${dir}/${header})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Test files build fast and small: -O0, no debugging information, and one
# precompiled header of GoogleTest and the standard library shared by every
# test program. A failure names its file and line through GoogleTest, and a
# sanitizer's report names the test's functions by their symbols; the
# libraries keep their line tables. Line tables cost a fifth of an
# instrumented test file's compile time (an eighth with g++).
set(QV_TEST_COMPILE_OPTIONS -O0 -g0)
set(QV_TEST_UNITY_BATCH_SIZE 32 CACHE STRING "Test files per unit")
set(QV_TEST_PCH
  <gtest/gtest.h>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
  <cstdlib> <cstring> <filesystem> <fstream> <functional> <iostream> <iterator>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <vector>)

# The precompiled header lives in a target of its own that every test program
# reuses, so it is compiled once.
function(qv_test_pch)
  if(TARGET qv_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qv_test_pch.cpp CONTENT "")
  add_library(qv_test_pch OBJECT ${CMAKE_BINARY_DIR}/qv_test_pch.cpp)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(qv_test_pch PRIVATE ${QV_TEST_PCH})
endfunction()

# One test program per test folder: tests/platform/rtl -> tests_platform_rtl,
# linked with the libraries named after the folder.
# A new test file in a folder needs no edit here. QV_FIXTURES names the
# folder's fixtures, so that tests need not find them through __FILE__.
# Every program gets folders of its own (tests/TestProcessIsolation.cpp).
# A test whose name ends in "_Slow" (heavy on the disk) carries the label
# slow: ctest -LE slow leaves them out.
# The suites whose tests need a process each even in QV_TESTS_PER_SUITE:
# they run as another user after the database engine or the communicator
# of the process was started by an earlier test, or each test takes minutes
# under a sanitizer (a hostile tree of every kind of entry).
# ctest's job slots per processor (scripts/test.sh): an entry of a suite or
# test that tests/cpu-bound.txt names, which computes more than it waits,
# takes them all, so that such entries run one a processor while those that
# wait on servers and files run several.
set(QV_TEST_SLOTS 3)
# Helpers every test program links, optimised: at -O0 they cost seconds of
# the sanitizer passes.
# The paths the tests need, from CMake (tests/TestPaths.h): never found by
# walking up from the test program, which may be built anywhere.
if(QV_BUILD_TESTS)
set(QV_PEERS_DIR ${CMAKE_SOURCE_DIR}/build/peers CACHE PATH
  "The test peers scripts/install-deps.sh unpacks")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qv_test_paths.cpp CONTENT
"// Written by CMake (cmake/QVTargets.cmake).
#include \"TestPaths.h\"
const char* TestSourceDir() { return R\"qv(${CMAKE_SOURCE_DIR})qv\"; }
const char* TestPeersDir() { return R\"qv(${QV_PEERS_DIR})qv\"; }
const char* TestProgramPath() { return R\"qv($<TARGET_FILE:QuorvantaCL>)qv\"; }
const char* TestFaultLibraryPath() { return R\"qv($<TARGET_FILE:qv_faultinject>)qv\"; }
")
if(NOT TARGET qv_test_optimised)
  add_library(qv_test_optimised OBJECT ${CMAKE_SOURCE_DIR}/tests/TestRandomBytes.cpp
    ${CMAKE_SOURCE_DIR}/tests/TestLabels.cpp ${CMAKE_BINARY_DIR}/qv_test_paths.cpp)
  target_include_directories(qv_test_optimised PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(qv_test_optimised PRIVATE -O2 -g1)
endif()
endif()
set(QV_TESTS_ALONE "^(SyncProfileRunWholeSync|MultiComTest|RunnerProcesses|HostileTreeMirror)$")
# The suites whose "_Slow" tests share one entry, and so one process, a
# suite: their store (the object store's four servers) starts once a
# process instead of once a test, and each test starts with it empty; the
# web GUI's browser suites start Chromium once a process, and each test
# gets it as a new browser (tests/peers/Browser.h).
set(QV_TESTS_SHARED
  "^(RackspaceRuns|HubicRuns|SwiftStoreTest|WebEditorRuns|WebGuiRuns|WebDialogRuns|WebDialogSftpRuns)$")
# The programs whose tests run in entries of several suites
# (cmake/QVListSuites.cmake): each of them passes whole in one process,
# also under both sanitizers.
set(QV_TESTS_TOGETHER "^tests_(Units|platform_rtl|platform_zip|platform_os|platform_pgp|platform_db|sync_decide|sync_profile|protocols_webdav)$")
# The suites a test file marks as starting the database engine
# (QV_DATABASE_SUITE, tests/TestLabels.h) into ${out}_marks, and the suites
# its tests and instances name into ${out}_suites; ${out}_known is FALSE when
# a line that opens a test names no suite that can be read.
function(qv_test_file_suites out src)
  file(STRINGS ${src} lines REGEX "QV_DATABASE_SUITE\\([A-Za-z0-9_]+\\)")
  set(marks "")
  foreach(l IN LISTS lines)
    string(REGEX MATCHALL "QV_DATABASE_SUITE\\([A-Za-z0-9_]+\\)" found "${l}")
    foreach(f IN LISTS found)
      string(REGEX REPLACE "^QV_DATABASE_SUITE\\(([A-Za-z0-9_]+)\\)$" "\\1" name "${f}")
      list(APPEND marks ${name})
    endforeach()
  endforeach()
  file(STRINGS ${src} heads REGEX "^[ \t]*[A-Z_]*TEST[A-Z_]*\\(")
  set(suites "")
  set(known TRUE)
  foreach(h IN LISTS heads)
    if(h MATCHES "^[ \t]*GTEST_")
      continue()
    elseif(h MATCHES "^[ \t]*INSTANTIATE_[A-Z_]*\\([ \t]*[A-Za-z0-9_]*[ \t]*,[ \t]*([A-Za-z0-9_]+)")
      list(APPEND suites ${CMAKE_MATCH_1})
    elseif(h MATCHES "^[ \t]*[A-Z_]*TEST[A-Z_]*\\([ \t]*([A-Za-z0-9_]+)")
      list(APPEND suites ${CMAKE_MATCH_1})
    else()
      set(known FALSE)
    endif()
  endforeach()
  set(${out}_marks "${marks}" PARENT_SCOPE)
  set(${out}_suites "${suites}" PARENT_SCOPE)
  set(${out}_known ${known} PARENT_SCOPE)
endfunction()

# The test files of a program whose every suite starts the database engine:
# the ThreadSanitizer pass runs nothing labelled db, so that build leaves
# them out (1,105 s of processor time instead of 1,172 s). A suite may be
# marked in one file and have tests in another: a file whose mark labels
# the tests of a file that stays stays too.
function(qv_database_files out)
  set(database "")
  set(i 0)
  foreach(src IN LISTS ARGN)
    qv_test_file_suites(f${i} ${src})
    list(APPEND database ${f${i}_marks})
    math(EXPR i "${i} + 1")
  endforeach()
  set(leave "")
  set(keep "")
  set(i 0)
  foreach(src IN LISTS ARGN)
    set(only ${f${i}_known})
    if(NOT f${i}_suites)
      set(only FALSE)
    endif()
    foreach(suite IN LISTS f${i}_suites)
      if(NOT suite IN_LIST database)
        set(only FALSE)
      endif()
    endforeach()
    if(only)
      list(APPEND leave ${i})
    else()
      list(APPEND keep ${i})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(changed TRUE)
  while(changed AND leave)
    set(changed FALSE)
    set(kept_suites "")
    foreach(k IN LISTS keep)
      list(APPEND kept_suites ${f${k}_suites})
    endforeach()
    foreach(l IN LISTS leave)
      foreach(mark IN LISTS f${l}_marks)
        if(mark IN_LIST kept_suites)
          list(REMOVE_ITEM leave ${l})
          list(APPEND keep ${l})
          set(changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(files "")
  foreach(l IN LISTS leave)
    list(GET ARGN ${l} src)
    list(APPEND files ${src})
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()
function(qv_tests folder lib)
  qv_test_pch()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/test_*.cpp)
  if(QV_SANITIZE STREQUAL "thread")
    # An edit that adds a suite of another kind brings a file back.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
    qv_database_files(database ${sources})
    if(database)
      list(REMOVE_ITEM sources ${database})
    endif()
  endif()
  # Above the platform layer every program has the protocol records (with
  # the kinds of side of the side layer).
  set(records_lib "")
  if(NOT folder MATCHES "^tests/platform/")
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/TestProtocolRecords.cpp)
    set(records_lib qv_side)
  endif()
  string(REPLACE "/" "_" exe ${folder})
  add_executable(${exe} ${sources} ${CMAKE_SOURCE_DIR}/tests/TestProcessIsolation.cpp
    $<TARGET_OBJECTS:qv_test_optimised>)
  target_compile_options(${exe} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  # Unoptimised, each batch emits its own copy of every inline function it
  # uses: under AddressSanitizer the test files took half the processor time
  # in batches of 32 as in batches of 8.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH_SIZE})
  target_precompile_headers(${exe} REUSE_FROM qv_test_pch)
  target_link_libraries(${exe} PRIVATE ${lib} ${ARGN} ${records_lib} GTest::gtest GTest::gtest_main
    GTest::gmock)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(env QV_FIXTURES=${CMAKE_SOURCE_DIR}/${folder}/fixtures)
  if(QV_TESTS_PER_SUITE)
    set(together OFF)
    if(exe MATCHES "${QV_TESTS_TOGETHER}")
      set(together ON)
    endif()
    set(list ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
    # The leak checker's tracer crashes now and then at the exit of a
    # process whose database engine's threads end (scripts/test.sh): the
    # entries labelled db run without it, the other address checks stay.
    # Options later in ASAN_OPTIONS win.
    set(db_env "")
    if(QV_SANITIZE STREQUAL "address")
      set(db_env "ASAN_OPTIONS=string_append::detect_leaks=0")
    endif()
    add_custom_command(TARGET ${exe} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D OUT=${list}
        -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D ENV=${env} -D TIMEOUT=600
        -D "ALONE=${QV_TESTS_ALONE}" -D "SHARED=${QV_TESTS_SHARED}" -D TOGETHER=${together}
        -D "DB_ENV=${db_env}"
        -P ${CMAKE_SOURCE_DIR}/cmake/QVListSuites.cmake
      BYPRODUCTS ${list} VERBATIM)
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake)
    # Read when ctest starts: the entries of a suite or test that
    # tests/cpu-bound.txt names take QV_TEST_SLOTS job slots.
    file(WRITE ${include} "set(qv_busy \"\")\n"
      "if(EXISTS [==[${CMAKE_SOURCE_DIR}/tests/cpu-bound.txt]==])\n"
      "  file(STRINGS [==[${CMAKE_SOURCE_DIR}/tests/cpu-bound.txt]==] qv_busy REGEX \"^[^#]\")\n"
      "endif()\n"
      "function(qv_busy_entry name suite tests)\n"
      "  string(REPLACE \":\" \";\" tests \"\${tests}\")\n"
      "  foreach(n \${suite} \${tests})\n"
      "    list(FIND qv_busy \"\${n}\" at)\n"
      "    if(at GREATER -1)\n"
      "      set_tests_properties(\"\${name}\" PROPERTIES PROCESSORS ${QV_TEST_SLOTS})\n"
      "      return()\n"
      "    endif()\n"
      "  endforeach()\n"
      "endfunction()\n"
      "if(EXISTS [==[${list}]==])\n  include([==[${list}]==])\n"
      "else()\n  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
    return()
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*_Slow:*_Slow/*"
    PROPERTIES TIMEOUT 300 ENVIRONMENT ${env})
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "*_Slow:*_Slow/*"
    PROPERTIES TIMEOUT 300 LABELS slow ENVIRONMENT ${env})
endfunction()

# Benchmarks build with the rest and run once, briefly, as a test labelled
# bench; the full sizes are run by hand (see bench/README.md). Each links
# only the libraries whose headers it includes (lib when it includes none),
# so that an edit of the sync engine does not relink the benchmarks of the
# base library.
# Sanitizer builds leave them out unless QV_SANITIZER_BENCHMARKS=ON: under
# AddressSanitizer they took 84 s of processor time to build and 94 s to
# run, under ThreadSanitizer 61 s and 50 s. The plain pass runs them all.
option(QV_SANITIZER_BENCHMARKS "Build and run the benchmarks in sanitizer builds too" OFF)
function(qv_benchmarks folder lib)
  if(QV_SANITIZE AND NOT QV_SANITIZER_BENCHMARKS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/bench_*.cpp)
  foreach(src ${sources})
    get_filename_component(exe ${src} NAME_WE)
    # A benchmark whose source says QV_DATABASE_BENCH starts the database
    # engine: it carries the label db, as the suites that do
    # (tests/TestLabels.h). The ThreadSanitizer pass runs nothing labelled
    # db, so that build leaves such a benchmark out.
    file(STRINGS ${src} database LIMIT_COUNT 1 REGEX "QV_DATABASE_BENCH")
    if(database AND QV_SANITIZE STREQUAL "thread")
      continue()
    endif()
    add_executable(${exe} ${src})
    qv_lib_pch(${exe})
    qv_included_libraries(libs ${src})
    if(NOT libs)
      set(libs ${lib})
    endif()
    target_link_libraries(${exe} PRIVATE ${libs} benchmark::benchmark)
    add_test(NAME ${exe} COMMAND ${exe} --benchmark_min_time=0.01)
    set(labels bench)
    if(database)
      list(APPEND labels db)
    endif()
    # QV_BENCH_SMALL asks the benchmark for its small CI size. A benchmark
    # skipped with an error still exits 0, so its report line fails the test.
    set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT 600 ENVIRONMENT QV_BENCH_SMALL=1
      FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  endforeach()
endfunction()
