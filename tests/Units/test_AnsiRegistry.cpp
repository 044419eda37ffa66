// The 8-bit registry accessor on the file-backed store.
#include "AnsiRegistry.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "RegistryTestSupport.h"

namespace {

// An empty subclass: it gives the suite its own name, and the set-up all comes from
// RegistryStoreTest.
class AnsiRegistry : public RegistryStoreTest {};

// Returned as std::string so that EXPECT_EQ compares the characters; two char pointers would be
// compared by address.
std::string MessageOf(const std::exception& E) {
  return E.what();
}

// A missing value is no error to ReadString and ReadBinaryData, which give "" and 0, but
// ReadInteger raises for it. A value of another type raises in each reader tried here.
TEST_F(AnsiRegistry, MissingValuesAndWrongTypes) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Quorvanta", true));
  EXPECT_EQ(reg.ReadString("Nothing"), "");
  try {
    reg.ReadInteger("Nothing");
    // Reached only when ReadInteger returns without raising, which would otherwise let the test
    // pass unnoticed.
    ADD_FAILURE();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(MessageOf(e), "Failed to get data for 'Nothing'");
  }
  reg.WriteString("Text", "abc");
  try {
    reg.ReadInteger("Text");
    ADD_FAILURE();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(MessageOf(e), "Invalid data type for 'Text'");
  }
  reg.WriteInteger("Num", 5);
  // A stored number is not converted to text or to a float on reading.
  EXPECT_THROW(reg.ReadString("Num"), ERegistryException);
  EXPECT_THROW(reg.ReadFloat("Num"), ERegistryException);
  char small[2];
  reg.WriteBinaryData("Blob", "12345", 5);
  // Five stored bytes do not fit the two of the buffer: the call raises instead of handing over
  // the first two.
  EXPECT_THROW(reg.ReadBinaryData("Blob", small, 2), ERegistryException);
  EXPECT_EQ(reg.ReadBinaryData("Missing", small, 2), 0);
}

TEST_F(AnsiRegistry, TypedValuesRoundTripAfterReopening) {
  {
    // This accessor lives in a block of its own, so it is gone before the cache is dropped and a
    // second one reads the values back.
    TAnsiRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Quorvanta\\Values", true));
    // The literal is split because a hex escape takes every hex digit that follows: with the e
    // joined on, it would be read as part of \x9F.
    reg.WriteString("S", "Gr\xC3\xBC\xC3\x9F"
                         "e");
    reg.WriteExpandString("E", "%HOME%/x");
    reg.WriteInteger("I", -7);
    reg.WriteBool("B", true);
    reg.WriteFloat("F", 2.5);
    reg.WriteCurrency("C", 12.3456);
    reg.WriteDateTime("D", 45000.75);
    reg.WriteBinaryData("X", "\x01\xAB", 2);
  }
  // Without this the reads below could be answered from memory and would prove nothing about the
  // file.
  RegStoreDropCache();
  TAnsiRegistry reg;
  // Written with a leading backslash and opened without one: on an accessor with no open key both
  // forms name the same key.
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quorvanta\\Values"));
  // Stored as "S" and asked for as "s": value names are found regardless of case.
  EXPECT_EQ(reg.ReadString("s"), "Gr\xC3\xBC\xC3\x9F"
                                 "e");
  // ReadString hands over the text with %HOME% still in it; only the data type tells it from a
  // plain string.
  EXPECT_EQ(reg.ReadString("E"), "%HOME%/x");
  EXPECT_EQ(reg.GetDataType("E"), rdExpandString);
  EXPECT_EQ(reg.ReadInteger("I"), -7);
  EXPECT_TRUE(reg.ReadBool("B"));
  EXPECT_DOUBLE_EQ(reg.ReadFloat("F"), 2.5);
  EXPECT_DOUBLE_EQ(reg.ReadCurrency("C"), 12.3456);
  // ReadDate keeps the fraction: 45000.75 comes back whole, not cut to 45000.
  EXPECT_DOUBLE_EQ(reg.ReadDate("D"), 45000.75);
  char buf[8] = {};
  // The result is the number of bytes stored, 2, not the size of the buffer, 8.
  EXPECT_EQ(reg.ReadBinaryData("X", buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "\x01\xAB");
  // The text has seven bytes, since each of its two non-ASCII letters takes two, so 7 + 1 = 8.
  EXPECT_EQ(reg.GetDataSize("S"), 8); // the text and its terminating zero
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  TAnsiStringList names;
  reg.GetValueNames(&names);
  EXPECT_EQ(names.Count(), 8);
  // Names come in the order they were written; sorted, "B" would stand first.
  EXPECT_EQ(names[0], "S");
}

// OpenKeyReadOnly changes the accessor's own mask, not just the handle of one key, so an ordinary
// OpenKey afterwards is read-only too.
TEST_F(AnsiRegistry, ReadOnlyOpenKeepsItsMask) {
  TAnsiRegistry reg;
  reg.CreateKey("Software\\A");
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\A"));
  EXPECT_EQ(reg.Access(), KEY_READ);
  // The later open asks for that mask only: writing is refused.
  ASSERT_TRUE(reg.OpenKey("\\Software\\A", false));
  EXPECT_THROW(reg.WriteString("V", "x"), ERegistryException);
  // The refused write both raises and leaves its code behind for LastError.
  EXPECT_EQ(reg.LastError(), RegResultAccessDenied);
  EXPECT_FALSE(reg.LastErrorMsg().empty());
}

TEST_F(AnsiRegistry, CurrentPathOfRelativeAndAbsoluteNames) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\A", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\A");
  // A name without a leading backslash is looked up below the open key; one with it starts again
  // at the root.
  ASSERT_TRUE(reg.OpenKey("Sub", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\A\\Sub");
  ASSERT_TRUE(reg.OpenKey("\\Software\\B", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\B");
  EXPECT_FALSE(reg.OpenKey("\\Software\\Missing", false));
  EXPECT_EQ(reg.LastError(), RegResultFileNotFound);
  EXPECT_EQ(reg.CurrentPath(), "Software\\B"); // a failed open keeps the key
  EXPECT_TRUE(reg.KeyExists("\\Software\\A\\Sub"));
  // Neither the failed open nor the KeyExists lookup has narrowed the mask.
  EXPECT_EQ(reg.Access(), KEY_ALL_ACCESS);
  reg.CloseKey();
  EXPECT_EQ(reg.CurrentKey(), 0u);
  EXPECT_EQ(reg.CurrentPath(), "");
}

// One row of DataAsString. Prefix asks for the type tag, and for a number it also changes the
// notation: 255 gives dword:000000FF with it and plain 255 without.
struct TAsStringCase {
  const char* Name;
  bool Prefix;
  const char* Expected;
};

TEST_F(AnsiRegistry, DataAsString) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteInteger("Dw", 255);
  reg.WriteBinaryData("Bin", "\x01\xAB", 2);
  reg.WriteString("Txt", "hello");
  const TAsStringCase cases[] = {
      {"Dw", true, "dword:000000FF"}, {"Dw", false, "255"},   {"Bin", true, "hex:01,AB"},
      {"Bin", false, "01,AB"},        {"Txt", true, "hello"}, {"Missing", true, ""},
  };
  // Text never gets a tag in these rows, and a missing value gives "" instead of raising.
  for (const auto& c : cases)
    EXPECT_EQ(reg.GetDataAsString(c.Name, c.Prefix), c.Expected) << c.Name << c.Prefix;
}

TEST_F(AnsiRegistry, DeleteKeyRemovesTheWholeTree) {
  TAnsiRegistry reg;
  reg.CreateKey("Top\\a\\b\\c");
  reg.CreateKey("Top\\a\\d");
  reg.CreateKey("Top\\e");
  ASSERT_TRUE(reg.OpenKey("Top\\a", false));
  // A value inside the tree, so that the deletion meets values as well as nested subkeys.
  reg.WriteString("V", "x");
  reg.CloseKey();
  EXPECT_TRUE(reg.DeleteKey("Top"));
  EXPECT_FALSE(reg.KeyExists("Top"));
  // Deleting a key that is already gone returns false and sets the error code; it does not raise.
  EXPECT_FALSE(reg.DeleteKey("Top"));
  EXPECT_EQ(reg.LastError(), RegResultFileNotFound);
}

// The last argument of MoveKey decides whether the source goes: true moves the tree, false copies
// it.
TEST_F(AnsiRegistry, MoveKey) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Old\\Sub", true));
  reg.WriteString("Inner", "1");
  // The leading backslash is needed because Old\Sub is open, and a plain "Old" would be looked for
  // below it.
  ASSERT_TRUE(reg.OpenKey("\\Old", false));
  // The empty name is the key's default value, which has to travel with the others.
  reg.WriteString("", "default");
  reg.WriteInteger("N", 3);
  // Without the backslash the key would be made inside Old, and the clash tried below would not
  // exist.
  reg.CreateKey("\\Taken");
  reg.CloseKey();

  // The flag asks for the source to be deleted, so this also shows that a refused move loses
  // nothing.
  reg.MoveKey("Old", "Taken", true); // onto an existing name: nothing
  EXPECT_TRUE(reg.KeyExists("Old\\Sub"));
  EXPECT_FALSE(reg.KeyExists("Taken\\Sub"));

  reg.MoveKey("Old", "Copy", false);
  EXPECT_TRUE(reg.KeyExists("Old\\Sub"));
  ASSERT_TRUE(reg.OpenKey("Copy", false));
  EXPECT_EQ(reg.ReadString(""), "default");
  EXPECT_EQ(reg.ReadInteger("N"), 3);
  ASSERT_TRUE(reg.OpenKey("Sub", false));
  EXPECT_EQ(reg.ReadString("Inner"), "1");
  reg.CloseKey();

  reg.MoveKey("Copy", "Moved", true);
  EXPECT_FALSE(reg.KeyExists("Copy"));
  EXPECT_TRUE(reg.KeyExists("Moved\\Sub"));
}

TEST_F(AnsiRegistry, RenameValueAndKeyInfo) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteInteger("Old", 9);
  reg.WriteString("Other", "x");
  // Neither value is overwritten or removed when the target name is taken.
  reg.RenameValue("Old", "Other"); // the new name exists: nothing
  EXPECT_TRUE(reg.ValueExists("Old"));
  reg.RenameValue("Old", "New");
  EXPECT_FALSE(reg.ValueExists("Old"));
  EXPECT_EQ(reg.ReadInteger("New"), 9);
  reg.CreateKey("Child");
  TRegKeyInfo info;
  ASSERT_TRUE(reg.GetKeyInfo(info));
  EXPECT_EQ(info.NumSubKeys, 1u);
  EXPECT_EQ(info.NumValues, 2u);
  // The length counted is that of the names: "Other" has five characters, "New" three.
  EXPECT_EQ(info.MaxValueLen, 5u);
  EXPECT_GT(info.FileTime, 0);
  EXPECT_TRUE(reg.HasSubKeys());
  TAnsiStringList keys;
  reg.GetKeyNames(&keys);
  ASSERT_EQ(keys.Count(), 1);
  EXPECT_EQ(keys[0], "Child");
  EXPECT_TRUE(reg.DeleteValue("New"));
  // A second deletion reports false instead of raising.
  EXPECT_FALSE(reg.DeleteValue("New"));
}

TEST_F(AnsiRegistry, RootKeyNames) {
  const std::pair<HKEY, const char*> cases[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
      {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
      {0x80000007u, ""},
  };
  TAnsiRegistry reg;
  // The last row is none of the named roots: SetRootKey takes it, and its name is empty.
  for (const auto& [root, name] : cases) {
    reg.SetRootKey(root);
    EXPECT_EQ(reg.RootKeyName(), name);
  }
}

TEST_F(AnsiRegistry, RootChangeClosesTheKeyAndRootsAreSeparateStores) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Quorvanta", true));
  reg.WriteString("Where", "user");
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // The open key belonged to the former root, so changing the root closes it and a new OpenKey is
  // needed.
  EXPECT_EQ(reg.CurrentKey(), 0u);
  EXPECT_FALSE(reg.KeyExists("Software\\Quorvanta"));
  ASSERT_TRUE(reg.OpenKey("Software\\Quorvanta", true));
  reg.WriteString("Where", "machine");
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quorvanta"));
  // The same path and value name were written under both roots; reading "user" shows that the
  // later "machine" went elsewhere.
  EXPECT_EQ(reg.ReadString("Where"), "user");
  EXPECT_TRUE(reg.RegistryConnect(""));
  // The empty computer name is accepted, while a remote one fails with a network path error.
  EXPECT_FALSE(reg.RegistryConnect("\\\\elsewhere.invalid"));
  EXPECT_EQ(reg.LastError(), RegResultBadNetPath);
}

TEST_F(AnsiRegistry, SaveAndRestoreKey) {
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKey("A\\B", true));
  reg.WriteString("V", "1");
  reg.CloseKey();
  const std::string file = Dir + "/a.qvreg";
  // The file holds what lies below A, not the name A itself, which is why it can be restored under
  // C and then shows up as C\B.
  EXPECT_TRUE(reg.SaveKey("A", file));
  EXPECT_FALSE(reg.SaveKey("Missing", Dir + "/m.qvreg"));
  reg.CreateKey("C");
  EXPECT_TRUE(reg.RestoreKey("C", file));
  ASSERT_TRUE(reg.OpenKey("C\\B", false));
  EXPECT_EQ(reg.ReadString("V"), "1");
  // LoadKey is refused even for a file that RestoreKey has just accepted.
  EXPECT_FALSE(reg.LoadKey("H", file));
  EXPECT_EQ(reg.LastError(), RegResultNotSupported);
}

} // namespace

// Non-ASCII key and value names read back as they were written, from a new
// process's view of the file too; 8-bit names of another code page (not
// UTF-8) stay apart even where they differ only in their upper bytes.
TEST_F(AnsiRegistry, NonAsciiNamesReadBackAndStayApart) {
  // Three UTF-8 names, one of them the beginning of another, and three that are not valid UTF-8.
  // The fourth and fifth differ in a single byte, F6 against E4, so replacing bad bytes by a
  // common character would make them one key.
  const AnsiString Names[] = {"Größe",
                              "日本",
                              "日本語",
                              "Gr\xF6\xDF"
                              "e",
                              "Gr\xE4\xDF"
                              "e",
                              "\xFF"};
  {
    TAnsiRegistry reg;
    for (size_t i = 0; i < std::size(Names); ++i) {
      ASSERT_TRUE(reg.OpenKey("\\Software\\" + Names[i], true)) << i;
      reg.WriteString(Names[i], "v" + std::to_string(i));
      reg.CloseKey();
    }
  }
  RegStoreDropCache();
  TAnsiRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software"));
  TAnsiStringList Keys;
  reg.GetKeyNames(&Keys);
  // Two names falling together would leave fewer than six keys.
  EXPECT_EQ(Keys.Count(), static_cast<int>(std::size(Names)));
  reg.CloseKey();
  for (size_t i = 0; i < std::size(Names); ++i) {
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\" + Names[i])) << i;
    EXPECT_TRUE(reg.ValueExists(Names[i])) << i;
    EXPECT_EQ(reg.ReadString(Names[i]), "v" + std::to_string(i)) << i;
    TAnsiStringList Values;
    reg.GetValueNames(&Values);
    // Every key got one value named like itself; a second one here would mean that two names had
    // shared the key.
    ASSERT_EQ(Values.Count(), 1) << i;
    EXPECT_EQ(Values.Get(0), Names[i]);
    reg.CloseKey();
  }
  // Case is still folded for UTF-8 names.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\gRÖßE"));
  // Row 0 wrote "v0" under the capitalised name, and both the key and the value are found in
  // another case.
  EXPECT_EQ(reg.ReadString("größe"), "v0");
}
