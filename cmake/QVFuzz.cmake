# Fuzz harnesses: fuzz/fuzz_X.cpp -> program fuzz_X. The normal build links
# each with a small replay main and runs it over its seed corpus
# (fuzz/corpus/fuzz_X) as a test; scripts/fuzz.sh configures QV_FUZZ with
# clang to link them with libFuzzer instead.
option(QV_FUZZ "Link the fuzz harnesses with libFuzzer (clang)" OFF)
# The libraries a harness needs beyond the base library, one entry per
# harness: its name, then the libraries.
set(qv_fuzz_links
  "fuzz_piperecords qv_app"
  "fuzz_remoteservice qv_scan"
  "fuzz_importsources qv_app"
  "fuzz_zipmembers qv_copy"
  "fuzz_protocolsettings qv_side"
  "fuzz_webrequest qv_app_webgui"
  "fuzz_webprogramsettings qv_app_webgui"
  "fuzz_profileform qv_app_webgui"
  "fuzz_webforms qv_app_webgui"
  "fuzz_webbrowse qv_app_webgui"
  "fuzz_httpserver qv_platform_net")
foreach(entry ${qv_fuzz_links})
  separate_arguments(entry UNIX_COMMAND "${entry}")
  list(POP_FRONT entry harness)
  set(qv_fuzz_links_${harness} ${entry})
endforeach()
file(GLOB qv_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
if(NOT QV_FUZZ)
  add_library(qv_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/fuzz/ReplayMain.cpp)
endif()
foreach(src ${qv_fuzz_sources})
  get_filename_component(name ${src} NAME_WE)
  if(QV_FUZZ)
    add_executable(${name} ${src})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${src} $<TARGET_OBJECTS:qv_fuzz_replay>)
    add_test(NAME ${name} COMMAND ${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
  qv_lib_pch(${name})
  target_link_libraries(${name} PRIVATE qv_units ${qv_fuzz_links_${name}})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
