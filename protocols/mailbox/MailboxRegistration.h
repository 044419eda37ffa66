// The mailbox storage side's registration, for the program's start (a header
// without the cloud layer's, which the program's rooms do not see).
#pragma once

// Registers the mailbox drive class ("ExtProt=Email") once.
void RegisterMailboxDrive();
