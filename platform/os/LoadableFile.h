// The check of a file that holds code this process is to run (a plug-in or
// a module beside the program): it and its folder must belong to root or
// to this process's user, and no one else may write them.
#pragma once

#include <string>

// Opens Path (absolute, no symbolic link as its last part) for loading
// through "/proc/self/fd/N": the file checked is the one loaded, so no one
// can swap it in between. The descriptor, or -1 with Why saying what is
// wrong ("other users may write the folder", "it is a symbolic link" ...).
int OpenLoadableFile(const std::string& Path, std::string& Why);
