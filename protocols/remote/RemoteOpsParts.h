// What the query, operation and time files of the remote traverser share.
#pragma once

#include <exception>

#include "DateUtils.h"
#include "DozeRARTraverser.h"
#include "QVGlobal.h"
#include "SideErrors.h"

namespace remote_ops {

// The listing code of a failure, keeping its kind where the adapter gave
// no number.
inline int64_t FailureCode(const std::exception& E) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E); S && S->Code) return S->Code;
  switch (SideErrorKindOf(E)) {
  case TSideErrorKind::Retry:
    return 55;
  case TSideErrorKind::NotFound:
    return 2;
  case TSideErrorKind::Refused:
    return 5;
  case TSideErrorKind::Full:
    return 112;
  default:
    return 59;
  }
}

// A refusal that asking again for the same thing meets again: what the
// side declares final, a denied permission. Passing failures, a full side
// and a stop are not.
inline bool IsFinalRefusal(const std::exception& E) {
  if (dynamic_cast<const EQVFTPCanceled*>(&E)) return false;
  if (const auto* S = dynamic_cast<const ESideError*>(&E))
    return S->Kind == TSideErrorKind::GiveUp || S->Kind == TSideErrorKind::Refused;
  return dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) ||
         dynamic_cast<const EQVFTPAccessDenied*>(&E);
}

// Failures that end an operation at once: a stop, and a listing too large
// for memory.
inline bool MustPass(const std::exception& E) {
  return dynamic_cast<const EQVFTPCanceled*>(&E) ||
         dynamic_cast<const EQVFTPAllocationExceeded*>(&E);
}

// One line into the thread's protocol log, when that is open.
inline void OpsProtocolLine(const UnicodeString& Line) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(Line);
}

// One line, after the date and time, into the thread's run log.
inline void RunLogLine(const UnicodeString& Line) {
  ThreadLogLine(DateTimeToStr(Now()) + u" " + Line);
}

} // namespace remote_ops
