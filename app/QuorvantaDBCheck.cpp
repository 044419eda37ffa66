// Opens one database file with the embedded engine and closes it again, in a
// process of its own: the program has a file opened here first, so that an
// engine that hangs or crashes on a damaged file costs this process, not the
// program (see fbdb::ProbeAttach). Exit code 0: opened; 1: the engine refused
// it (its text on standard error); 2: no file named.
#include <cstdio>
#include <exception>

#include "FbClient.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: QuorvantaDBCheck <database file>\n");
    return 2;
  }
  try {
    auto A = fbdb::TFbAttachment::Attach(argv[1], fbdb::TFbConnectParams{});
    A->Detach();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  return 0;
}
