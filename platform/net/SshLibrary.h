// libssh, loaded with the first SSH connection (SshLibrary.cpp).
#pragma once

#include "LazyLibrary.h"

extern TLazyLibrary SshLibrary;
