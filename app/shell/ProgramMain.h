// The main procedure of the program: version query, banner, configuration,
// one mode of the console program, and the ordered end. Returns the exit
// code (ExitCodes.h).
#pragma once

int RunQuorvantaCL(const char* Version);
