// libcurl, loaded with the first transfer (CurlLibrary.cpp).
#pragma once

#include "LazyLibrary.h"

extern TLazyLibrary CurlLibrary;
