// libmicrohttpd, loaded when the first server starts (HttpServerLibrary.cpp).
#pragma once

#include "LazyLibrary.h"

extern TLazyLibrary HttpServerLibrary;
