// Failures of the copier that its callers tell apart by class, never by the
// words of the message (a file's name may hold any of them).
#pragma once

#include "SysUtils.h"

// The archive's password does not open it: no other way of reading it helps.
QV_DECLARE_EXCEPTION(EZipPasswordProblem, Exception)
// A restored file's bytes do not give the checksum the backup recorded.
QV_DECLARE_EXCEPTION(ERestoreChecksumMismatch, Exception)
