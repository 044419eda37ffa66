// The program's start registers the Amazon Cloud Drive driver through this
// alone: the driver's headers stay out of the program's other units.
#pragma once

// Registers the driver class "Amazon Cloud Drive" with the protocol
// bridge; calling it again changes nothing.
void RegisterAmazonDriver();
