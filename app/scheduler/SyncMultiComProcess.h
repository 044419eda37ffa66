// The program's one communicator, made with the program's own process: the
// application object, its scheduler and its run threads.
#pragma once

#include <string>

#include "SyncMultiCom.h"

// The program's side of the communicator.
TMultiComProcess& ProgramMultiComProcess();
// Creates dmMultiCom when needed (never after it was destroyed) and runs
// the election unless the process already has its role.
void StartMultiComServer(bool AForceServer, bool AForceSubscriber, const std::string& FromWhere);
// A runner process: creates dmMultiCom and connects it as a client (the
// connect timer keeps trying).
void StartMultiComClient(const std::string& FromWhere);
