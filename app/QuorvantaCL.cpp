// Program entry of QuorvantaCL.
#include "SysUtils.h"

#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  const std::string version = QV_VERSION;
  if (argc == 2 && std::string(argv[1]) == "-v") {
    std::printf("v%s (64 Bit)\n", version.c_str());
    return 0;
  }
  std::printf("QuorvantaCL v%s\n\n", version.c_str());
  return 0;
}
