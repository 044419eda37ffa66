// The individually listed items of a profile's selection (inclusion masks
// that name one path): added to the file tree after the walk, which may
// never reach them, completed on both sides and decided; a listed folder is
// scanned as a subtree.
#pragma once

#include "SysUtils.h"

class tSyncProfilePrep;

// Called once after the walk of a complete job part, while the file list is
// still a tree; nothing happens when the selection lists no item.
void ProcessAdditionalItems(tSyncProfilePrep& P, bool OnlySelected, const UnicodeString& LeftPath,
                            const UnicodeString& RightPath, const AnsiString& LeftPathAW,
                            const AnsiString& RightPathAW);
