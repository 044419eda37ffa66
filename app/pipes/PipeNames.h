// The names of the program's pipes: each configuration of a user has its
// own scheduler and communicator, so a fixed base name carries the tag of
// the configuration it belongs to.
#pragma once

#include <string>

#include "SysUtils.h"

// The pipe of base name Base that belongs to a configuration (the open
// one, or the file named): a client reaches the one of the configuration it
// names.
std::string ConfigurationPipeName(const char* Base);
std::string ConfigurationPipeName(const char* Base, const UnicodeString& ConfigurationFile);
