// The program's start registers the Google Drive driver through this alone:
// the driver's headers stay out of the program's other units.
#pragma once

// Registers the driver class "Google Drive" with the protocol bridge;
// calling it again changes nothing.
void RegisterGoogleDriveDriver();
