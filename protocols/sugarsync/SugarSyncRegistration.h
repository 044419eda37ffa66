// The program's start registers the SugarSync driver through this alone:
// the driver's headers stay out of the program's other units.
#pragma once

// Registers the driver class "SugarSync" with the protocol bridge; calling
// it again changes nothing.
void RegisterSugarSyncDriver();
