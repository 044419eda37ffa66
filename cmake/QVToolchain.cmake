# Compiler launcher, linker and sanitizers, for g++ and clang++ alike.

# ccache, with paths relative to the checkout so that a fresh clone in another
# folder hits the cache: with -g ccache hashes the build folder unless a
# -fdebug-prefix-map relocates it. -ffile-prefix-map would also rewrite
# __FILE__, which is left alone. The sloppiness lets precompiled headers hit.
# Depend mode takes a miss's headers from the compiler's dependency file
# instead of running the preprocessor again for the key (26 s of processor
# time in a cold address build); a changed header or precompiled header
# still misses.
find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_DEPEND=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} CACHE STRING "")
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher} CACHE STRING "")
endif()
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
# clang stamps a precompiled header with the time it was made, and ccache
# hashes the header into every unit that uses it: without this a rebuild in a
# fresh build folder missed the cache for every unit.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# Optimised builds keep line tables and inlined-call records only (-g1): the
# exception report's backtraces need no more, and full debug information
# was a fifth of each unit's compile time. BUILD_TYPE=Debug keeps -g.
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  endif()
endforeach()

# lld links several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QV_HAVE_LLD)
if(QV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# QV_SANITIZE=address: AddressSanitizer with UndefinedBehaviorSanitizer, any
# undefined behaviour ends the test. QV_SANITIZE=thread: ThreadSanitizer.
set(QV_SANITIZE "" CACHE STRING "address or thread; empty for none")
if(QV_SANITIZE STREQUAL "address")
  set(QV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # g++ tests the address of another file's thread_local with the flags of an
  # "add x@gottpoff(%rip)" that the linker turns into a lea, so its null check
  # reports every such access. AddressSanitizer still stops a null access.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QV_SANITIZE_FLAGS -fno-sanitize=null)
  endif()
elseif(QV_SANITIZE STREQUAL "thread")
  set(QV_SANITIZE_FLAGS -fsanitize=thread)
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE must be address, thread or empty, not ${QV_SANITIZE}")
endif()
if(QV_SANITIZE_FLAGS)
  add_compile_options(${QV_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${QV_SANITIZE_FLAGS})
  # The undefined-behaviour checks leave about two million addresses in a
  # test program that a position-independent program relocates at every
  # start: half a second of each of the thousands of test processes.
  if(QV_SANITIZE STREQUAL "address")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  endif()
  # These builds exist to run the tests, and the checks are the same at any
  # level. The undefined-behaviour checks of polymorphic types made the
  # address build at -O1 about twice as slow to compile: at -O0 it took 966 s
  # of processor time against 1,524 s on two cores, its tests about 500 s
  # more. ThreadSanitizer stays at -O1: at -O0 its build took 141 s less and
  # its tests 355 s more.
  if(QV_SANITIZE STREQUAL "address")
    set(level -O0)
  else()
    set(level -O1)
  endif()
  foreach(lang C CXX)
    string(REPLACE "-O2" "${level}" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# The program's code that a run over local folders executes is laid out in
# one stretch (app/QuorvantaCL.order, made by scripts/make-order-file.sh): a
# first touch of a code page maps the 64 KiB around it, and the 1.4 MB that
# such a run executes, spread over the whole text, kept 7.5 MB of it
# resident. Each function gets a section of its own so the linker can move it.
# The compile-alone check turns it off: it only checks syntax.
option(QV_ORDER_CODE "Lay out the program's code in the order of app/QuorvantaCL.order" ON)
if(NOT QV_HAVE_LLD OR QV_SANITIZE)
  set(QV_ORDER_CODE OFF)
endif()
if(QV_ORDER_CODE)
  add_compile_options(-ffunction-sections)
endif()

# Thin archives: a library records where its objects are instead of copying
# them, which halves what a library build writes.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
