// Where a failed package upload leaves the record the profile's next run
// resumes it from.
#pragma once

#include "SysUtils.h"

// In the folder packages are built in; one per profile.
UnicodeString PackageResumeRecordPath(const UnicodeString& ProfileName);
