// Linked into every test program above the platform layer: the protocol
// records are there before any test runs, as in the program.
#include "TestProtocolRecords.h"

namespace {
const bool ProtocolRecordsRegistered = (RegisterEveryProtocolForTests(), true);
}
