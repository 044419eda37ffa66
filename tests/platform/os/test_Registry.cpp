// The file-backed registry store: typed values on disk, names without case,
// several writing processes, damaged files and the machine store's rights.
#include "Registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RegistryTestSupport.h"

namespace {

// The path is put together here rather than asked from the store, so tests can read and overwrite
// the file behind the store's back. UserStoreIsPrivate checks that the store reports the same
// path.
class RegistryStore : public RegistryStoreTest {
protected:
  std::string UserFile() const { return Dir + "/user/HKEY_CURRENT_USER.qvreg"; }
};

// The caller owns the handle and must close it. A failure is only recorded, since ASSERT_ needs a
// void function, and the test goes on with whatever h holds.
HKEY CreateKey(HKEY Root, const char* Path) {
  HKEY h = 0;
  EXPECT_EQ(RegStoreCreateKey(Root, Path, KEY_ALL_ACCESS, h), RegResultSuccess)
      << UTF8Encode(RegStoreLastErrorText());
  return h;
}

// Data is the exact byte string handed in and expected back. The store neither adds nor strips a
// terminator, so the text cases carry their own NUL.
struct TTypedCase {
  const char* Name;
  uint32_t Type;
  std::string Data;
};

TEST_F(RegistryStore, TypedValuesSurviveReopening) {
  // The lengths are given because a std::string made from a bare literal would stop at its first
  // NUL. This one, little-endian, is 0x8000002A, with the top bit set.
  const std::string dword("\x2A\x00\x00\x80", 4);
  const std::string qword("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // Bytes that a line-based text file must escape: NUL, percent, line breaks, a blank and a byte
  // that is no UTF-8. The ninth byte is the literal's own terminator.
  const std::string binary("\x00%\n\r \xFF=:", 9);
  // Three strings with a NUL each, then one more NUL to end the list: 4 + 10 + 3 + 1 = 18 bytes.
  const std::string multi("one\0two words\0\xC3\xA4\0\0", 18);
  const TTypedCase cases[] = {
      {"Text", REG_SZ, std::string("plain text with blanks\0", 23)},
      {"Expand", REG_EXPAND_SZ, std::string("%HOME%/x\0", 9)},
      {"Number", REG_DWORD, dword},
      {"Big", REG_QWORD, qword},
      {"Bytes", REG_BINARY, binary},
      {"List", REG_MULTI_SZ, multi},
      {"", REG_SZ, std::string("default value\0", 14)},
      {"name with blanks % and =", REG_SZ, std::string("v\0", 2)},
      {"Empty", REG_BINARY, std::string()},
  };
  HKEY h = CreateKey(HKEY_CURRENT_USER, "Software\\Quorvanta\\Typed");
  for (const auto& c : cases)
    ASSERT_EQ(RegStoreSetValue(h, c.Name, c.Type, c.Data.data(), c.Data.size()), RegResultSuccess)
        << c.Name;
  RegStoreCloseKey(h);

  RegStoreDropCache(); // read the file again, as another start would
  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "Software\\Quorvanta\\Typed", KEY_READ, h),
            RegResultSuccess);
  for (const auto& c : cases) {
    uint32_t type = 0, size = 0;
    AnsiString data;
    ASSERT_EQ(RegStoreQueryValue(h, c.Name, &type, &data, &size), RegResultSuccess) << c.Name;
    EXPECT_EQ(type, c.Type) << c.Name;
    EXPECT_EQ(data, c.Data) << c.Name;
    EXPECT_EQ(size, c.Data.size()) << c.Name;
  }
  // Values enumerate in the order they were created.
  AnsiString name;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(RegStoreEnumValue(h, i, name), RegResultSuccess);
    EXPECT_EQ(name, cases[i].Name);
  }
  // The nine values have the indexes 0 to 8, so index 9 ends the enumeration with its own result
  // code, not a general failure.
  EXPECT_EQ(RegStoreEnumValue(h, std::size(cases), name), RegResultNoMoreItems);
  RegStoreCloseKey(h);
}

TEST_F(RegistryStore, NamesCompareWithoutCaseAndKeepTheirCase) {
  HKEY h = CreateKey(HKEY_CURRENT_USER, "Software\\Quorvanta");
  ASSERT_EQ(RegStoreSetValue(h, "LogPath", REG_SZ, "a", 2), RegResultSuccess);
  // Hits the value made one line above: the data becomes "b", but the spelling of the first write
  // stays, so index 0 below gives "LogPath" and index 1 gives nothing. The size 2 counts the NUL.
  ASSERT_EQ(RegStoreSetValue(h, "LOGPATH", REG_SZ, "b", 2), RegResultSuccess);
  RegStoreCloseKey(h);
  // Non-ASCII names fold too.
  HKEY u = CreateKey(HKEY_CURRENT_USER, "SOFTWARE\\QUORVANTA\\\xC3\x84rger");
  RegStoreCloseKey(u);

  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "software\\quorvanta", KEY_READ, h),
            RegResultSuccess);
  AnsiString data;
  ASSERT_EQ(RegStoreQueryValue(h, "logpath", nullptr, &data), RegResultSuccess);
  EXPECT_EQ(data, std::string("b\0", 2));
  AnsiString name;
  ASSERT_EQ(RegStoreEnumValue(h, 0, name), RegResultSuccess);
  EXPECT_EQ(name, "LogPath");
  EXPECT_EQ(RegStoreEnumValue(h, 1, name), RegResultNoMoreItems);
  ASSERT_EQ(RegStoreEnumKey(h, 0, name), RegResultSuccess);
  EXPECT_EQ(name, "\xC3\x84rger");
  RegStoreCloseKey(h);
  // Here the umlaut is small and the rest is in capitals, the reverse of the created name, so
  // folding bytes of ASCII alone would not find the key.
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "Software\\Quorvanta\\\xC3\xA4RGER", KEY_READ, h),
            RegResultSuccess);
  RegStoreCloseKey(h);
  // One key at the top, not two.
  ASSERT_EQ(RegStoreEnumKey(HKEY_CURRENT_USER, 0, name), RegResultSuccess);
  EXPECT_EQ(name, "Software");
  EXPECT_EQ(RegStoreEnumKey(HKEY_CURRENT_USER, 1, name), RegResultNoMoreItems);
}

TEST_F(RegistryStore, DeletesValuesAndKeys) {
  // Creating the deepest key also makes the missing parents A and A\B. They are keys of their own,
  // so they have to be deleted from the bottom up, and A is still there at the end.
  HKEY h = CreateKey(HKEY_CURRENT_USER, "A\\B\\C");
  ASSERT_EQ(RegStoreSetValue(h, "V", REG_SZ, "x", 2), RegResultSuccess);
  EXPECT_EQ(RegStoreDeleteValue(h, "v"), RegResultSuccess);
  EXPECT_EQ(RegStoreQueryValue(h, "V", nullptr, nullptr), RegResultFileNotFound);
  EXPECT_EQ(RegStoreDeleteValue(h, "V"), RegResultFileNotFound);
  RegStoreCloseKey(h);
  // A key with sub-keys is not deleted by the plain call.
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "A\\B"), RegResultAccessDenied);
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "A\\B\\C"), RegResultSuccess);
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "A\\B"), RegResultSuccess);
  RegStoreDropCache();
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "A\\B", KEY_READ, h), RegResultFileNotFound);
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "A", KEY_READ, h), RegResultSuccess);
  RegStoreCloseKey(h);
  // The class deletes a whole tree.
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "T\\x\\y\\z"));
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "T\\w"));
  // No root is set: the object works under HKEY_CURRENT_USER from the start, where T was made.
  // With no key open, the path means the same with and without the leading backslash.
  TRegistry reg;
  EXPECT_TRUE(reg.DeleteKey(u"\\T"));
  EXPECT_FALSE(reg.KeyExists(u"T"));
}

TEST_F(RegistryStore, AnOpenKeyDeletedMeanwhileSaysSo) {
  HKEY h = CreateKey(HKEY_CURRENT_USER, "Gone");
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "Gone"), RegResultSuccess);
  // The handle outlives its key. Writing through it must neither succeed nor bring the key back,
  // and it still has to be closed once; only the second close finds the handle invalid.
  EXPECT_EQ(RegStoreSetValue(h, "V", REG_SZ, "x", 2), RegResultKeyDeleted);
  RegStoreCloseKey(h);
  EXPECT_EQ(RegStoreCloseKey(h), RegResultInvalidHandle);
}

TEST_F(RegistryStore, AccessIsCheckedPerHandle) {
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "K"));
  HKEY h = 0;
  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "K", KEY_READ, h), RegResultSuccess);
  EXPECT_EQ(RegStoreSetValue(h, "V", REG_SZ, "x", 2), RegResultAccessDenied);
  RegStoreCloseKey(h);
  // The rights asked for at opening bind the handle, even for the owner of the store. The right to
  // write does not include the right to read, so the query below is refused although the value was
  // just written.
  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "K", KEY_SET_VALUE, h), RegResultSuccess);
  EXPECT_EQ(RegStoreSetValue(h, "V", REG_SZ, "x", 2), RegResultSuccess);
  EXPECT_EQ(RegStoreQueryValue(h, "V", nullptr, nullptr), RegResultAccessDenied);
  RegStoreCloseKey(h);
}

TEST_F(RegistryStore, UserStoreIsPrivate) {
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "K"));
  struct stat st;
  ASSERT_EQ(stat(UserFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The folder needs the x bit to be
  // entered, hence 0700 there.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((Dir + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(UTF8Encode(RegStoreFileName(HKEY_CURRENT_USER)), UserFile());
  EXPECT_EQ(UTF8Encode(RegStoreFileName(HKEY_LOCAL_MACHINE)),
            Dir + "/machine/HKEY_LOCAL_MACHINE.qvreg");
  // This root has no file behind it, which shows as an empty name instead of an error.
  EXPECT_TRUE(RegStoreFileName(HKEY_DYN_DATA).empty());
}

TEST_F(RegistryStore, DefaultUserFolderFollowsXdgConfigHome) {
  // Empty names put the default folders back in place of the fixture's own, so the environment
  // decides the user path below. Only names are asked for here; no key is opened under /etc.
  RegStoreSetFolders(UnicodeString(), UnicodeString());
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied, since setenv may invalidate the pointer that getenv returned. Afterwards old only
  // tells whether the variable was set at all, so that an unset one is not restored as empty.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (Dir + "/xdg").c_str(), 1);
  EXPECT_EQ(UTF8Encode(RegStoreFileName(HKEY_CURRENT_USER)),
            Dir + "/xdg/quorvanta/HKEY_CURRENT_USER.qvreg");
  EXPECT_EQ(UTF8Encode(RegStoreFileName(HKEY_LOCAL_MACHINE)),
            "/etc/quorvanta/HKEY_LOCAL_MACHINE.qvreg");
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(RegistryStore, TwoWritingProcessesKeepEachOthersValues) {
  // Made before the fork, so both children find the key and only their value writes compete.
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "Shared"));
  constexpr int PerChild = 150;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      int bad = 0;
      for (int i = 0; i < PerChild; ++i) {
        HKEY h = 0;
        if (RegStoreOpenKey(HKEY_CURRENT_USER, "Shared", KEY_ALL_ACCESS, h) != 0) {
          ++bad;
          continue;
        }
        const std::string name = "p" + std::to_string(k) + "_" + std::to_string(i);
        // Stores the four bytes of i as they lie in memory; the parent copies them back into an
        // int the same way.
        if (RegStoreSetValue(h, name, REG_DWORD, &i, 4) != 0) ++bad;
        RegStoreCloseKey(h);
      }
      // _exit leaves without running the fixture's teardown or the remaining tests in the child.
      // The status carries the outcome, because a failure recorded in the child's memory would not
      // reach the parent.
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The parent's cached copy is older than the file: it must notice.
  HKEY h = 0;
  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "Shared", KEY_READ, h), RegResultSuccess);
  TRegKeyInfo info;
  ASSERT_EQ(RegStoreQueryInfoKey(h, info), RegResultSuccess);
  // 2 * 150 = 300. A process that wrote back its cached copy without first taking in the other's
  // changes would erase values, and the count would be lower.
  EXPECT_EQ(info.NumValues, 2u * PerChild);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < PerChild; ++i) {
      AnsiString data;
      const std::string name = "p" + std::to_string(k) + "_" + std::to_string(i);
      ASSERT_EQ(RegStoreQueryValue(h, name, nullptr, &data), RegResultSuccess) << name;
      int v = -1;
      std::memcpy(&v, data.data(), 4);
      EXPECT_EQ(v, i);
    }
  RegStoreCloseKey(h);
}

// Text replaces the whole content of the store file; What names the case in failure messages.
struct TDamageCase {
  const char* What;
  std::string Text;
};

TEST_F(RegistryStore, DamagedFileRaisesNamingTheFileAndIsKept) {
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "K"));
  const std::string whole = ReadFileText(UserFile());
  // An empty file counts as damage, not as an empty store. The cut case loses just "END\n": the
  // remaining lines are whole, so only the missing end mark shows that something is gone. In "%G1"
  // the G is no hex digit, and "one" stands where a type number belongs.
  const TDamageCase cases[] = {
      {"garbage", "this is not a store\n"},
      {"empty", ""},
      {"cut before the end mark", whole.substr(0, whole.size() - 4)},
      {"bad escape", "QUORVANTA-REGISTRY 1\nK 0 :\nK 0 :A%G1\nEND\n"},
      {"value before key", "QUORVANTA-REGISTRY 1\nV :x 1 :y\nEND\n"},
      {"bad type", "QUORVANTA-REGISTRY 1\nK 0 :\nV :x one :y\nEND\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileText(UserFile(), c.Text));
    // Without this the store could answer from the good copy it still has in memory and not read
    // the damaged text.
    RegStoreDropCache();
    HKEY h = 0;
    try {
      RegStoreOpenKey(HKEY_CURRENT_USER, "K", KEY_READ, h);
      // Reached only if the call returns: damage has to arrive as an exception, not as a result
      // code that a caller could take for a missing key.
      ADD_FAILURE() << c.What << ": no error";
    } catch (const ERegistryStoreDamaged& e) {
      EXPECT_NE(UTF8Encode(e.Message()).find(UserFile()), std::string::npos) << c.What;
    }
    // A write neither succeeds nor replaces the damaged file.
    EXPECT_THROW(RegStoreCreateKey(HKEY_CURRENT_USER, "New", KEY_ALL_ACCESS, h),
                 ERegistryStoreDamaged)
        << c.What;
    // Compared byte for byte, so that whatever can still be read in the file is left for a repair
    // by hand.
    EXPECT_EQ(ReadFileText(UserFile()), c.Text) << c.What;
  }
}

TEST_F(RegistryStore, SaveAndRestoreAKeyTree) {
  HKEY h = CreateKey(HKEY_CURRENT_USER, "Src\\Sub");
  ASSERT_EQ(RegStoreSetValue(h, "V", REG_SZ, "1", 2), RegResultSuccess);
  RegStoreCloseKey(h);
  h = CreateKey(HKEY_CURRENT_USER, "Src");
  const UnicodeString saved = UTF8Decode(Dir + "/saved.qvreg");
  ASSERT_EQ(RegStoreSaveKey(h, saved), RegResultSuccess);
  EXPECT_EQ(RegStoreSaveKey(h, saved), 183); // never over an existing file
  RegStoreCloseKey(h);
  h = CreateKey(HKEY_CURRENT_USER, "Dest\\Old");
  RegStoreCloseKey(h);
  h = CreateKey(HKEY_CURRENT_USER, "Dest");
  // Restoring replaces what is below the key instead of merging: Old disappears. Names in the
  // saved file count from the saved key, so Src\Sub comes back as Dest\Sub.
  ASSERT_EQ(RegStoreRestoreKey(h, saved), RegResultSuccess);
  RegStoreCloseKey(h);
  AnsiString data;
  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "Dest\\Sub", KEY_READ, h), RegResultSuccess);
  EXPECT_EQ(RegStoreQueryValue(h, "V", nullptr, &data), RegResultSuccess);
  RegStoreCloseKey(h);
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "Dest\\Old", KEY_READ, h), RegResultFileNotFound);
}

TEST_F(RegistryStore, OnlyThisComputerConnectsAndHivesAreRefused) {
  HKEY h = 0;
  // An empty computer name means this one. The result is the predefined root itself and no new
  // handle, so there is nothing to close.
  EXPECT_EQ(RegStoreConnect("", HKEY_LOCAL_MACHINE, h), RegResultSuccess);
  EXPECT_EQ(h, HKEY_LOCAL_MACHINE);
  // The top-level name .invalid is reserved and never resolves, so the result does not depend on
  // the network.
  EXPECT_EQ(RegStoreConnect("\\\\some-other-host.invalid", HKEY_LOCAL_MACHINE, h),
            RegResultBadNetPath);
  EXPECT_EQ(RegStoreLoadKey(HKEY_LOCAL_MACHINE, "X", u"/tmp/x"), RegResultNotSupported);
  EXPECT_EQ(RegStoreOpenKey(HKEY_DYN_DATA, "", KEY_READ, h), RegResultInvalidHandle);
}

TEST_F(RegistryStore, MachineStoreIsWritableOnlyAsRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  RegStoreCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "Software\\Quorvanta"));
  // The other user must be able to pass through the test folder, or the read-only open below would
  // fail for the wrong reason.
  chmod(Dir.c_str(), 0755);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // The group goes first: after setuid the process is no longer root and could not change it.
    // The exit codes differ so that the parent's failure message tells which step went wrong.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (reg.OpenKey(u"Software\\Quorvanta", false)) _exit(11);
    if (reg.LastError() != RegResultAccessDenied) _exit(12);
    if (!reg.OpenKeyReadOnly(u"Software\\Quorvanta")) _exit(13);
    // The object was made with KEY_ALL_ACCESS; after the read-only open it must report the rights
    // it really has.
    if (reg.Access() != KEY_READ) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryStore, WideClassReadsAndWritesTexts) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(u"Software\\Quorvanta", true));
  reg.WriteString(u"Name", U("Grüße"));
  reg.WriteInteger(u"Count", 7);
  EXPECT_EQ(reg.ReadString(u"name"), U("Grüße"));
  // A missing text reads as empty, while a value of the wrong type throws, as the integer read of
  // Name below shows. Neither read creates a value: the list further down still has two names.
  EXPECT_EQ(reg.ReadString(u"Missing"), u"");
  EXPECT_EQ(reg.ReadInteger(u"Count"), 7);
  EXPECT_THROW(reg.ReadInteger(u"Name"), ERegistryException);
  EXPECT_TRUE(reg.ValueExists(u"COUNT"));
  TStringList names;
  reg.GetValueNames(names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Strings(0), u"Name");
  EXPECT_EQ(reg.CurrentPath(), u"Software\\Quorvanta");
}

} // namespace

// Keys nest at most 512 levels: a store file with deeper keys (a million
// levels on one line, or one level per line) is damaged, found without
// recursion over its depth, and left as it is; creating a deeper key fails
// before the store is touched.
TEST_F(RegistryStore, DeeplyNestedKeysAreDamagedNotAStackOverflow) {
  // Makes the store's folder and file, so that the texts below have a place to go.
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, "K"));
  std::string million = "QUORVANTA-REGISTRY 1\nK 0 :\nK 0 :a";
  million.reserve(2100000);
  // One "a" and 999,999 times "\a" give a million levels in about 2 MB, which the reserve covers
  // without growing the string again.
  for (int i = 1; i < 1000000; ++i)
    million += "\\a";
  million += "\nEND\n";
  std::string perLine = "QUORVANTA-REGISTRY 1\nK 0 :\n", path;
  for (int i = 0; i < 600; ++i) {
    path += i ? "\\b" : "b";
    perLine += "K 0 :" + path + "\n";
  }
  perLine += "END\n";
  for (const std::string* text : {&million, &perLine}) {
    ASSERT_TRUE(WriteFileText(UserFile(), *text));
    RegStoreDropCache();
    HKEY h = 0;
    try {
      RegStoreOpenKey(HKEY_CURRENT_USER, "K", KEY_READ, h);
      ADD_FAILURE() << "no error";
    } catch (const ERegistryStoreDamaged& e) {
      EXPECT_NE(UTF8Encode(e.Message()).find("nested too deeply"), std::string::npos);
      EXPECT_NE(UTF8Encode(e.Message()).find(UserFile()), std::string::npos);
    }
    EXPECT_EQ(ReadFileText(UserFile()), *text);
  }
  // Removed by hand, because the store refuses to write over a damaged file. Dropping the cache as
  // well makes it start again from nothing.
  std::remove(UserFile().c_str());
  RegStoreDropCache();
  // One "d" and 511 times "\d" make exactly 512 levels, the deepest key allowed; the "\e" added
  // below would be level 513.
  std::string deepest = "d";
  for (int i = 1; i < 512; ++i)
    deepest += "\\d";
  RegStoreCloseKey(CreateKey(HKEY_CURRENT_USER, deepest.c_str()));
  const std::string before = ReadFileText(UserFile());
  HKEY h = 0;
  EXPECT_EQ(RegStoreCreateKey(HKEY_CURRENT_USER, (deepest + "\\e").c_str(), KEY_ALL_ACCESS, h),
            RegResultInvalidParameter);
  EXPECT_EQ(ReadFileText(UserFile()), before);
  RegStoreDropCache();
  // Read from disk again: the reader must accept the same depth as the writer, or a key just made
  // would turn its own store into a damaged one.
  ASSERT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, deepest.c_str(), KEY_READ, h), RegResultSuccess);
  RegStoreCloseKey(h);
}
