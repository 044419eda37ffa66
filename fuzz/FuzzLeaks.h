// For harnesses that fuzz with leak checks between inputs: the program
// settings record keeps its texts' addresses at unaligned offsets (its
// layout is fixed), where the leak checker does not look for pointers, so
// the default texts of the one record would be reported as leaked. At exit
// the record frees them, so replays and the sanitizer pass need no such
// exception. Include in the harness's one source file.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:tProgramSettings::tProgramSettings\n";
}
