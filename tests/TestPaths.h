// Where the tests find the checkout, the test peers and the programs they
// start: CMake writes these into qv_test_paths.cpp (cmake/QVTargets.cmake),
// so that a build folder anywhere finds them.
#pragma once

// The checkout the tests were built from.
const char* TestSourceDir();
// The test peers scripts/install-deps.sh unpacked (build/peers of the checkout).
const char* TestPeersDir();
// The program QuorvantaCL of this build.
const char* TestProgramPath();
// The preloaded fault library of this build.
const char* TestFaultLibraryPath();
