// Typed failures of a side: what the caller does next depends on the kind,
// never on an empty answer. A side raises ESideError (or one of the
// protocol exceptions, which map to a kind through SideErrorKindOf).
#pragma once

#include <cstdint>
#include <exception>

#include "SyncProtocolSharedTypes.h"

enum class TSideErrorKind : uint8_t {
  Retry,    // a passing failure (connection lost, time-out): worth another attempt
  GiveUp,   // repeating cannot cure it
  NotFound, // the path is not there
  Refused,  // the side refuses access
  Full,     // no space left on the side
  // The side's host name does not resolve: another attempt meets the same
  // answer, the user has to name the host another way.
  UnknownHost,
  // The service refused the authorisation stored for the side (an expired
  // or withdrawn token): only authorising again mends it.
  TokenRefused,
};

// "retry", "give up", "not found", "refused", "full", "unknown host",
// "token refused".
const char16_t* SideErrorKindName(TSideErrorKind Kind);

class ESideError : public EQVFTPError {
public:
  ESideError(TSideErrorKind AKind, const UnicodeString& Msg, int64_t ACode = 0);
  // The same with the side's own words (Reply below).
  ESideError(TSideErrorKind AKind, const UnicodeString& Msg, int64_t ACode,
             const UnicodeString& AReply);
  // A folder that is not there (code 3), met while scanning: as routine as
  // EFolderDoesNotExist, so it leaves no console line either.
  static ESideError FolderNotFound(const UnicodeString& Msg);
  TSideErrorKind Kind;
  // The Windows error number the listing codes and the run's results use
  // (3 not found, 5 refused, 112 full, ...); 0 when none applies.
  int64_t Code;
  // The server's (or the network layer's) own words without the path the
  // message names; empty when the side said nothing beyond the kind.
  UnicodeString Reply;

private:
  ESideError(TSideErrorKind AKind, const UnicodeString& Msg, int64_t ACode, QVNoEcho Tag);
};

// The kind of a Windows error number as traversers report them in InOutRes.
TSideErrorKind SideErrorKindOfCode(int64_t Code);
// The kind of any exception a side raised.
TSideErrorKind SideErrorKindOf(const std::exception& E);
// The failure was raised as EQVFTPErrorDoNotRetry itself: the side ruled
// out another attempt. Its descendants carry their own meaning.
bool IsDoNotRetryError(const std::exception& E);
