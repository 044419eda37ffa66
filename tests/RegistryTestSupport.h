// The file-backed registry store of one test: a fresh temp folder holds the
// user and the machine store, and the store forgets it again at the end.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "Registry.h"
#include "TestSupport.h"

class RegistryStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    RegStoreSetFolders(UTF8Decode(Dir + "/user"), UTF8Decode(Dir + "/machine"));
    RegStoreDropCache();
  }
  void TearDown() override {
    RegStoreSetFolders(UnicodeString(), UnicodeString());
    RegStoreDropCache();
  }

  const TempDir Tmp{"qvreg"};
  const std::string Dir = Tmp.path();
};
