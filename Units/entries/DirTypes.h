#pragma once
#include "SyncFileStuff.h"
