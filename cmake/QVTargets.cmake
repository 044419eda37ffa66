# Every folder is one static library built from the .cpp files it holds, so a
# new unit needs no edit here.
function(qv_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/${folder})
endfunction()

# One test program per test file: tests/<folder>/test_X.cpp -> test_X.
function(qv_tests folder lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(exe ${src} NAME_WE)
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# Benchmarks build with the rest and run once, briefly, as a test labelled
# bench; the full sizes are run by hand (see bench/README.md).
function(qv_benchmarks folder lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/bench_*.cpp)
  foreach(src ${sources})
    get_filename_component(exe ${src} NAME_WE)
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${lib} benchmark::benchmark)
    add_test(NAME ${exe} COMMAND ${exe} --benchmark_min_time=0.01)
    # QV_BENCH_SMALL asks the benchmark for its small CI size.
    set_tests_properties(${exe} PROPERTIES LABELS bench TIMEOUT 600 ENVIRONMENT QV_BENCH_SMALL=1)
  endforeach()
endfunction()
