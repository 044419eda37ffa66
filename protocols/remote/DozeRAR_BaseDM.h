// The base of every protocol adapter: one adapter speaks one protocol to
// one server for exactly one remote traverser, which owns it.
#pragma once

#include <string>

#include "SysUtils.h"

class tQVFolderTraverse;

class TdmDozeRAR_Base : public TObject {
public:
  TdmDozeRAR_Base();
  ~TdmDozeRAR_Base() override;
  // The owning traverser, set by the factory.
  tQVFolderTraverse* TheFTPTraverser = nullptr;
  std::string Features;
  std::string ServerGreeting;
};
