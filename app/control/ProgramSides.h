// The remote sides this program is built with, registered at its start so
// that a profile whose side is an ftp:// URL reaches the FTP side.
#pragma once

// Registers every remote side of the program (today the FTP side); calling
// it again changes nothing.
void RegisterProgramSides();
