// A traverser of the tests that stands for a side not on this computer
// while it keeps its files in a local folder: it answers as a remote side.
#pragma once

#include "QVFolderTraverse.h"
#include "SyncProfilePrepClass.h"

class TRemoteSideFake : public tQVWindowsFolderTraverse, public TInternetTraverserMark {
public:
  bool Connect(const TInternetTraverserRequest&) override { return true; }
  TSideCapabilities Capabilities() override {
    TSideCapabilities C = tQVWindowsFolderTraverse::Capabilities();
    C.Local = false;
    return C;
  }
};
