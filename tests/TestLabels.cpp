#include "TestLabels.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Called while the program's static objects are made, so nothing here may
// rely on another one: the line goes straight to the file the lister names.
bool QvLabelSuite(const char* Suite, const char* Label) {
  const char* To = std::getenv("QV_SUITE_LABELS");
  if (!To || !*To) return true;
  const int Fd = ::open(To, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (Fd < 0) std::abort();
  const std::string Line = std::string(Suite) + ' ' + Label + '\n';
  if (::write(Fd, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size())) std::abort();
  ::close(Fd);
  return true;
}
