// The program's start registers the Box driver through this alone: the
// driver's headers stay out of the program's other units.
#pragma once

// Registers the driver class "Box" with the protocol bridge; calling it
// again changes nothing.
void RegisterBoxDriver();
