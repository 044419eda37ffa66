// GPGME, loaded with the first check of a signed file (GpgmeLibrary.cpp).
#pragma once

#include "LazyLibrary.h"

extern TLazyLibrary GpgmeLibrary;
