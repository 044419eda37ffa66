// Stands in for the internal server's start and stop until the server
// itself is joined in; goes at the merge.
#include <atomic>

#include "WebServHooks.h"

std::atomic<int> StandInInternalServerStarts{0}, StandInInternalServerStops{0};

UnicodeString StartInternalWebServer() {
  ++StandInInternalServerStarts;
  return u"Internal web server started";
}

void StopInternalWebServer() {
  ++StandInInternalServerStops;
}
