// The web GUI's password at rest: kept only as its hash, in the
// configuration and in every backup of it, all of them the owner's alone.
#pragma once

// A clear "Password" of section "WebServer" is replaced by its hash, in the
// configuration and in its backups (F.bak to F.bak4), each of which keeps
// its other lines; the files that hold a password lose every permission of
// group and others. The start of the GUI and every login call it.
void KeepWebPasswordHashed();
