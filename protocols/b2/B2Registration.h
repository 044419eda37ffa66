// The program's start registers the B2 driver through this alone: the
// driver's headers stay out of the program's other units.
#pragma once

// Registers the driver class "B2" with the protocol bridge; calling it
// again changes nothing.
void RegisterB2Driver();
