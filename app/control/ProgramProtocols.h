#pragma once

// The records of the protocols no side of which is built, so that their
// stored profiles load and save as they are. Each side the program builds
// registers its protocols with itself (RegisterProgramSides).
void RegisterProgramProtocols();
