// The program's start registers the object-store drivers through this
// alone: their headers stay out of the program's other units.
#pragma once

// Registers the driver class "Rackspace" with the protocol bridge; calling
// it again changes nothing.
void RegisterRackspaceDriver();

// Registers the driver class "Hubic"; calling it again changes nothing.
void RegisterHubicDriver();
