// The in-memory side's own parts: its registration and its back door. What
// it does as a side is the conformance suite's (test_Conformance.cpp).
#include <gtest/gtest.h>

#include "protocols/MemorySide.h"

namespace {

TEST(MemorySide, RegistrationSelectsItForItsScopeOnly) {
  const TFTPSettings Settings = MemorySideSettings();
  const UnicodeString Base = u"ext://reg/folder";
  ASSERT_EQ(SideKindOf(Base, Settings), skExternal);
  {
    TMemorySideRegistration Reg;
    const TSideRegistration* R = FindSide(skExternal);
    ASSERT_NE(R, nullptr);
    TFTPSettings S = Settings;
    std::unique_ptr<tQVFolderTraverse> T(R->Make(S, nullptr, true));
    ASSERT_NE(dynamic_cast<TMemorySide*>(T.get()), nullptr);
    EXPECT_FALSE(T->Capabilities().Local);
    const TSideCapabilities C = CapabilitiesOfSide(Base, Settings);
    EXPECT_FALSE(C.Local);
    EXPECT_TRUE(C.Hashes);
    EXPECT_EQ(C.RenameBits, 15u);
    // Another external protocol is not the memory side's.
    TFTPSettings Other = Settings;
    Other.sExternalProtocolName = "elsewhere";
    EXPECT_THROW(delete R->Make(Other, nullptr, true), ESideError);
  }
  EXPECT_EQ(FindSide(skExternal), nullptr);
}

TEST(MemorySide, StoresAreFoundByNameWhileTheyLive) {
  {
    auto S = TMemoryStore::Create(u"living");
    EXPECT_EQ(TMemoryStore::Find(u"living"), S);
    EXPECT_THROW(TMemoryStore::Create(u"living"), Exception);
    S->PutFile("a/b/c.txt", "abc");
    EXPECT_TRUE(S->IsFolder("a/b"));
    EXPECT_EQ(S->ReadFile("a/b/c.txt").value_or("-"), "abc");
    EXPECT_EQ(S->UsedBytes(), 3);
    TMemorySide T(S);
    EXPECT_TRUE(T.FileExists(u"ext://living/a/b/c.txt", false, 1));
  }
  EXPECT_EQ(TMemoryStore::Find(u"living"), nullptr);
  TMemorySide T;
  EXPECT_FALSE(T.DirectoryExists(u"ext://living/a", true));
  EXPECT_EQ(T.InOutRes(), 3);
}

// Relative paths are taken from the folder ChDir entered.
TEST(MemorySide, RelativePathsFollowChDir) {
  auto S = TMemoryStore::Create(u"rel");
  S->PutFile("top/in/f", "12");
  TMemorySide T(S);
  EXPECT_TRUE(T.DirectoryExists(u"top", true));
  EXPECT_EQ(T.ChDir(u"ext://rel/top"), 0);
  EXPECT_EQ(T.FileSize(u"in/f", true, 1), 2);
  EXPECT_EQ(T.ChDir(u"nope"), 3);
  EXPECT_EQ(T.ChDir(u"in/f"), 267);
  EXPECT_EQ(T.CurrentFolderPath(), u"ext://rel/top");
  // No way out of the base.
  EXPECT_FALSE(T.FileExists(u"../top/in/f", false, 1));
}

} // namespace
