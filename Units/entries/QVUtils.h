// All the general utilities at once: numbers, paths, files, settings,
// configuration, dates, masks and the system.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// The rest of the unit, one header per group so the groups can grow apart.
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "QVUtilsConfig.h"
#include "QVUtilsDates.h"
#include "QVUtilsMask.h"
#include "QVUtilsSystem.h"

#include "QVUtilsNumbers.h"
#include "QVUtilsPaths.h"
