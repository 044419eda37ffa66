// The program's start registers the OneDrive drivers through this alone:
// the driver's headers stay out of the program's other units.
#pragma once

// Registers "OneDrive" (the Live API v5), "OneDrvNew", "OneDrive for
// Business", "Sharepoint" and "Graph" with the protocol bridge; calling it
// again changes nothing.
void RegisterOneDriveDriver();
