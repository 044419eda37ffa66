// The program's start registers the Orange cloud driver through this
// alone: the driver's headers stay out of the program's other units.
#pragma once

// Registers the driver class "orange.fr" with the protocol bridge; calling
// it again changes nothing.
void RegisterOrangeDriver();
