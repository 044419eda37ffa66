#include "QVPromises.h"

#include "SysUtils.h"

#include <cstdio>

void Promise(bool Condition) {
  if (Condition) return;
  std::fputs("Broken Promise\n", stdout);
  std::fflush(stdout);
  throw Exception(u"Broken Promise");
}
