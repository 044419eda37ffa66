// The mailbox drive as the program registers it: its capability constants
// and its protocol name ("Email"), which a side's ExtProt setting names.
#pragma once

#include "MailboxRegistration.h"
#include "OrbEmailDrive.h"

class TOrbEmailDriveGlueClass : public TOrbEmailDrive {
public:
  TOrbEmailDriveGlueClass(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
};
