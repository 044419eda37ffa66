// The details of a running job that a run leaves on the server of the
// program's online configuration account while it copies: a two-line CSV
// text and the file it goes to.
#pragma once

#include <cstdint>

#include "SysUtils.h"

struct TRunningJobDetails {
  UnicodeString ProfileName, ComputerName, UserName;
  bool IsAdmin = false;
  // The sides as the profile names them, without a login.
  UnicodeString LeftPath, RightPath;
  TDateTime StartedAt = 0, CopyingStartedAt = 0;
  int64_t FilesToCopyL2R = 0, FilesToCopyR2L = 0, BytesToCopyL2R = 0, BytesToCopyR2L = 0;
  int64_t FilesToDeleteL = 0, FilesToDeleteR = 0, BytesToDeleteL = 0, BytesToDeleteR = 0;
};

// The header line and the line of values, each ended by CR LF, in UTF-8.
// Texts stand in double quotes, a double quote inside one doubled (so a
// comma or a line break inside a value stays in it); the times are local,
// "yyyy-mm-dd hh:nn:ss"; IsAdmin is FALSE or TRUE and the counts are bare.
AnsiString RunningJobDetailsText(const TRunningJobDetails& D);

// The file of a job's details: the folder of the online configuration URL,
// ".tasks" and the file-name-safe form of computer + "_____" + profile +
// ".txt".
UnicodeString RunningJobDetailsURL(const UnicodeString& OnlineConfigURL,
                                   const UnicodeString& ComputerName,
                                   const UnicodeString& ProfileName);
