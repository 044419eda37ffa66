#include "SideErrors.h"

#include "SysUtils.h"

#include <typeinfo>

const char16_t* SideErrorKindName(TSideErrorKind Kind) {
  switch (Kind) {
  case TSideErrorKind::Retry:
    return u"retry";
  case TSideErrorKind::GiveUp:
    return u"give up";
  case TSideErrorKind::NotFound:
    return u"not found";
  case TSideErrorKind::Refused:
    return u"refused";
  case TSideErrorKind::Full:
    return u"full";
  case TSideErrorKind::UnknownHost:
    return u"unknown host";
  case TSideErrorKind::TokenRefused:
    return u"token refused";
  }
  return u"give up";
}

// A destination not there yet is the normal case of every new file: the run
// names the files whose absence is an error itself.
ESideError::ESideError(TSideErrorKind AKind, const UnicodeString& Msg, int64_t ACode)
    : EQVFTPError(Msg, QVNoEcho{}), Kind(AKind), Code(ACode) {
  if (Kind != TSideErrorKind::NotFound) EchoOnConsole();
}

ESideError::ESideError(TSideErrorKind AKind, const UnicodeString& Msg, int64_t ACode,
                       const UnicodeString& AReply)
    : ESideError(AKind, Msg, ACode) {
  Reply = AReply;
}

ESideError::ESideError(TSideErrorKind AKind, const UnicodeString& Msg, int64_t ACode, QVNoEcho Tag)
    : EQVFTPError(Msg, Tag), Kind(AKind), Code(ACode) {}

ESideError ESideError::FolderNotFound(const UnicodeString& Msg) {
  return ESideError(TSideErrorKind::NotFound, Msg, 3, QVNoEcho{});
}

TSideErrorKind SideErrorKindOfCode(int64_t Code) {
  switch (Code) {
  case 2:  // file not found
  case 3:  // path not found
  case 18: // no more files
  case 53: // network path not found
  case 67: // network name not found
    return TSideErrorKind::NotFound;
  case 5:    // access denied
  case 32:   // sharing violation
  case 33:   // lock violation
  case 1326: // logon failure
  case 19:   // write-protected
  case 17:   // leads out of the side's base
  case 1921: // a link on the way below the side's base
    return TSideErrorKind::Refused;
  case 39:  // handle disk full
  case 112: // disk full
    return TSideErrorKind::Full;
  case 21:   // not ready
  case 55:   // adapter not connected
  case 64:   // network name deleted
  case 121:  // semaphore time-out
  case 1231: // network unreachable
    return TSideErrorKind::Retry;
  default:
    return TSideErrorKind::GiveUp;
  }
}

TSideErrorKind SideErrorKindOf(const std::exception& E) {
  if (auto* S = dynamic_cast<const ESideError*>(&E)) return S->Kind;
  if (dynamic_cast<const EFolderDoesNotExist*>(&E)) return TSideErrorKind::NotFound;
  if (dynamic_cast<const EQVFTPAccessDenied*>(&E)) return TSideErrorKind::Refused;
  if (dynamic_cast<const EQVFTPAllocationExceeded*>(&E)) return TSideErrorKind::Full;
  if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) || dynamic_cast<const EQVFTPCanceled*>(&E))
    return TSideErrorKind::GiveUp;
  if (dynamic_cast<const EQVFTPError*>(&E)) return TSideErrorKind::Retry;
  return TSideErrorKind::GiveUp;
}

bool IsDoNotRetryError(const std::exception& E) {
  return typeid(E) == typeid(EQVFTPErrorDoNotRetry);
}
