/*
 * Checks the profile base class and its helpers by setting public fields, calling one method and
 * comparing the fields or result it leaves. Path tests preset the variable values, so results do
 * not depend on the machine. Folder selection tests that use a list call
 * PrepareFolderAndFileSelection, then PrepareFileMasks, and only then ask FolderSelected.
 * ProgramSettings and ShellParameters are shared by the whole process, so a test that changes them
 * puts the saved value back for the tests that follow.
 */
#include <gtest/gtest.h>

#include "QVFilenameTools.h"

#include "DateUtils.h"
#include "QVUtilsSystem.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"
#include "TestSupport.h"
#include "TestWords.h"
#include "WideMasks.h"

namespace {

// The preparation layer's base removal, enough for the selection tests.
class TestProfile : public tSyncProfileBase {
public:
  using tSyncProfileBase::tSyncProfileBase;
  // Cuts by length alone and does not compare the prefix, so Path must already be known to lie
  // below the base. With the base "/base/left", "/base/left/Docs" becomes "/Docs": the leading
  // delimiter stays.
  UnicodeString RemoveLeftBasePath(const UnicodeString& Path, bool) override {
    return Path.substr(ThisLeftPathNoCreds.size());
  }
  UnicodeString RemoveRightBasePath(const UnicodeString& Path, bool) override {
    return Path.substr(ThisRightPathNoCreds.size());
  }
};

TEST(ProfileBase, DefaultsOfANewProfile) {
  tSyncProfileBase P(U("Daily"));
  EXPECT_EQ(S(P.Name), "Daily");
  EXPECT_EQ(S(P.txtCopying), "Kopiere");
  // Seven bits set, one for each day of the week.
  EXPECT_EQ(P.TimeWindow.Weekdays, 0x7F);
  EXPECT_EQ(P.DCAction, dcaTakeNewest);
  EXPECT_EQ(P.MVAction, mvaSmartAdjust);
  // About a thousand years, which UpdateDateRange treats as no lower limit.
  EXPECT_EQ(P.FromDaysOld, 365000);
  EXPECT_EQ(P.FolderMappingMode, sfmWholePath);
  // This is 2 to the power of 40, which does not fit in 32 bits, hence the LL suffix.
  EXPECT_EQ(P.MaxPackageSize, 1099511627776LL);
  EXPECT_EQ(P.VolumeShadowMode, vsLocked);
  EXPECT_EQ(P.LeftFTPSettings.FTPFlags, 0x400411);
  EXPECT_EQ(P.RightFTPSettings.FTPMethod, 2);
  EXPECT_TRUE(P.RightFTPSettings.PassiveMode);
  EXPECT_EQ(P.EmailFilesOverride, cbGrayed);
  EXPECT_DOUBLE_EQ(P.DeletionDelay, 14.0);
  EXPECT_EQ(S(P.AppleDoublePrefix), "._");
  // The base class has no run of its own; calling it raises, so a derived class has to supply one.
  EXPECT_THROW(P.Run(itNormal, false, false, false, false, 0), EAbstractError);
}

TEST(ProfileBase, FreeStuffEmptiesRunAsAccount) {
  tSyncProfileBase P;
  // The test hands the object to the profile and never deletes it. FreeStuff must also reset the
  // pointer, or later code could reach a stale selection.
  P.Selection = new tSyncSelection();
  P.RunAsUser = U("u");
  P.RunAsPassword = U("secret");
  P.FreeStuff(false, false, false);
  EXPECT_EQ(P.Selection, nullptr);
  EXPECT_TRUE(P.RunAsPassword.empty());
  EXPECT_TRUE(P.RunAsUser.empty());
}

TEST(ProfileBase, SecurityPredicates) {
  tSyncProfileBase P;
  P.LeftToRight = true;
  // Bit 0x2 without bit 0x1 does not turn the owner comparison on; 0x3 does.
  P.SecurityFlag = 0x2;
  EXPECT_FALSE(P.CompareOwner(false));
  P.SecurityFlag = 0x3;
  EXPECT_TRUE(P.CompareOwner(false));
  EXPECT_TRUE(P.CompareSecurity(false, false));
  // With both directions on, the same flags no longer suffice: the owner is compared only when the
  // caller passes true.
  P.RightToLeft = true; // two-way
  EXPECT_FALSE(P.CompareOwner(false));
  EXPECT_TRUE(P.CompareOwner(true));
  P.SecurityFlag2 = 0x1;
  EXPECT_FALSE(P.CompareSecurity(true, false));
  EXPECT_TRUE(P.CompareSecurity(true, true));
  // Bit 0x40 asks for stripping unknown SIDs only and must not be taken for a request to copy
  // shares.
  P.SharesFlag = 0x40;
  EXPECT_TRUE(P.StripUnknownSIDs());
  EXPECT_FALSE(P.CopyShares());
}

// The two deletion flags make a profile dangerous only when the argument is true, and moving
// deleted files into a folder takes the danger away again.
TEST(ProfileBase, DangerousProfile) {
  tSyncProfileBase P;
  P.ExactMirrorDeletes = P.UA_DeleteFiles = true;
  EXPECT_FALSE(P.IsDangerousProfile(false));
  EXPECT_TRUE(P.IsDangerousProfile(true));
  P.DoMoveDeletedFilesIntoFolder = true;
  EXPECT_FALSE(P.IsDangerousProfile(true));
}

TEST(ProfileBase, UpdateDateRange) {
  // Hours are added as fractions of a day. Hours of -6 set the lower limit to 6/24 = 0.25 days ago
  // and leave the upper one open; +6 without day limits sets the upper one instead. With 10 and 2
  // days, +12 moves the lower limit to 10 + 0.5 = 10.5 days and opens the upper one; with only 3
  // as the upper day limit, it becomes 3.5.
  struct Case {
    int32_t From, To;
    double Hours;
    double MinAgo, MaxAgo; // days before now; -1: 0, -2: 31 Dec 2199
  } Cases[] = {
      {365000, 0, -6, 0.25, -2}, {365000, 0, 6, -1, 0.25}, {10, 2, 0, 10, 2},
      {10, 2, 12, 10.5, -2},     {365000, 3, 12, -1, 3.5},
  };
  for (const Case& C : Cases) {
    tSyncProfileBase P;
    P.FromDaysOld = C.From;
    P.ToDaysOld = C.To;
    P.HoursOld = C.Hours;
    // Taken before the call, which reads the clock a little later; the tolerance of 1/1440 day,
    // one minute, covers the gap.
    const TDateTime now = Now();
    P.UpdateDateRange();
    auto Expect = [&](TDateTime Got, double Ago) {
      if (Ago == -1)
        EXPECT_EQ(Got, 0);
      else if (Ago == -2)
        EXPECT_EQ(Got, 109574);
      else
        EXPECT_NEAR(Got, now - Ago, 1.0 / 1440);
    };
    Expect(P.MinDate, C.MinAgo);
    Expect(P.MaxDate, C.MaxAgo);
  }
  // A profile whose range fields still have their defaults keeps the dates it already holds, so
  // they are not overwritten with 0 and the far end date.
  tSyncProfileBase Fresh;
  Fresh.MinDate = 5;
  Fresh.MaxDate = 6;
  Fresh.UpdateDateRange();
  EXPECT_EQ(Fresh.MinDate, 5);
  EXPECT_EQ(Fresh.MaxDate, 6);
}

// Positions count from 1 and 0 means not found. An empty search text counts as found at 1. Both
// variants store their result in the same LastFoundPos, so it must be read before the next search.
TEST(ProfileBase, PosOrOne) {
  EXPECT_EQ(PosOrOne(U(""), U("abc")), 1);
  EXPECT_EQ(PosOrOne(U("x"), U("abc")), 0);
  EXPECT_EQ(PosOrOne(U("c"), U("abc")), 3);
  EXPECT_EQ(LastFoundPos, 3);
  EXPECT_EQ(PosOrOneAnsi("", "abc"), 1);
  EXPECT_EQ(PosOrOneAnsi("b", "abc"), 2);
  EXPECT_EQ(LastFoundPos, 2);
}

TEST(PathSubstitution, Table) {
  TestProfile P(U("My Job"));
  P.RealLeftPath = U("C:\\Data\\Docs\\");
  P.RealRightPath = U("D:\\");
  P.UserEnvVars = true;
  P._UserProfile = U("/home/bob");
  P._AppData = U("/home/bob/.config");
  P._UserName = U("bob");
  P._LocalAppData = U("/home/bob/.local/share");
  // An embedded path loses its drive colon and outer delimiters and takes the delimiter of the
  // text around it. Only the first $PROFILENAME is replaced. $LEFTPATH must be in capitals, while
  // $UserProfile is accepted in mixed case. A letter directly after a name prevents the match, as
  // in $APPDATAX, but a digit does not: $APPDATA2 gives the value followed by 2.
  struct Case {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"ftp://srv/backup/$LEFTPATH", "ftp://srv/backup/C/Data/Docs"},
      {"\\\\srv\\backup\\$LEFTPATH", "\\\\srv\\backup\\C\\Data\\Docs"},
      {"x/$RIGHTPATH/y", "x/D/y"},
      {"x/$leftpath", "x/$leftpath"},
      {"$PROFILENAME-$PROFILENAME", "My Job-$PROFILENAME"},
      {"$UserProfile/x", "/home/bob/x"},
      {"$APPDATAX", "$APPDATAX"},
      {"$APPDATA2", "/home/bob/.config2"},
      {"%USERNAME%:%LOCALAPPDATA%", "bob:/home/bob/.local/share"},
      {"$MAINUSERNAME", "bob"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(S(P.ReplaceEnvironmentVariables(U(C.In), 0, true)), C.Out) << C.In;
  // With the switch off the text stays as it is, although a value for the variable is set.
  P.UserEnvVars = false;
  EXPECT_EQ(S(P.ReplaceEnvironmentVariables(U("%USERPROFILE%"), 0, true)), "%USERPROFILE%");
}

// The second argument only decides the delimiter: "/x" gives slashes, and so does a text without
// any delimiter. A bare drive "D:\" shrinks to "D".
TEST(PathSubstitution, EmbeddablePath) {
  EXPECT_EQ(S(tSyncProfileBase::EmbeddablePath(U("C:\\A\\B"), U("/x"))), "C/A/B");
  EXPECT_EQ(S(tSyncProfileBase::EmbeddablePath(U("D:\\"), U("\\x"))), "D");
  EXPECT_EQ(S(tSyncProfileBase::EmbeddablePath(U("/home/u/data/"), U("$LEFTPATH"))), "home/u/data");
}

// The command is split into arguments before values are put in, so blanks, quotes and semicolons
// in a profile name cannot create further arguments. Within quotes, a doubled quote stands for one
// quote character.
TEST(PathSubstitution, ArgvKeepsSubstitutedValuesWhole) {
  TestProfile P(U("a b; rm -rf \"x\""));
  P.RealLeftPath = U("/data/my docs");
  const auto Argv = P.ReplaceEnvironmentVariablesArgv(
      U("/usr/bin/notify --name $PROFILENAME \"--dir=/m/$LEFTPATH\" \"say \"\"hi\"\"\""), 0, true);
  ASSERT_EQ(Argv.size(), 5u);
  EXPECT_EQ(S(Argv[0]), "/usr/bin/notify");
  EXPECT_EQ(S(Argv[2]), "a b; rm -rf \"x\"");
  EXPECT_EQ(S(Argv[3]), "--dir=/m/data/my docs");
  EXPECT_EQ(S(Argv[4]), "say \"hi\"");
}

// A null list gives an empty vector, so table rows can write {} for both; where the difference
// matters, the pointer needs its own check.
std::vector<std::string> Lines(const TStringList* L) {
  std::vector<std::string> R;
  if (L)
    for (int32_t i = 0; i < L->Count(); ++i)
      R.push_back(S(L->Get(i)));
  return R;
}

TEST(ProfileMasks, Table) {
  TempDir Dir;
  const std::string MaskFile = Dir.File("more.txt");
  ASSERT_TRUE(WriteFileText(MaskFile, "*.pdf\r\n  .tmp\r\n"));
  // An entry starting with a dot gets a star in front, after blanks are trimmed: "  .tmp" becomes
  // "*.tmp". A full file path goes to the additional or excluded items, relative to the base and
  // with backslashes, so "/base/left/Old/file.txt" becomes "Old\file.txt". A mask with a folder
  // part gets a leading backslash. "(all)" becomes "*", "(none)" adds nothing, and a colon names a
  // file with one mask per line.
  struct Case {
    std::string Incl, Excl;
    bool CaseSensitive;
    std::vector<std::string> Masks, ExclMasks, Additional, AdditionalUC, Excluded;
  } Cases[] = {
      {"*.doc;\\Reports\\2019\\summary.xls",
       "",
       false,
       {"*.doc"},
       {},
       {"Reports\\2019\\summary.xls"},
       {"REPORTS\\2019\\SUMMARY.XLS"},
       {}},
      {"(all)", "/base/left/Old/file.txt;(none)", true, {"*"}, {}, {}, {}, {"Old\\file.txt"}},
      {"", ".bak;~*;sub/*.o", false, {}, {"*.bak", "~*", "\\sub\\*.o"}, {}, {}, {}},
      {":" + MaskFile, "", true, {"*.pdf", "*.tmp"}, {}, {}, {}, {}},
  };
  for (const Case& C : Cases) {
    TestProfile P;
    // Otherwise the program's global masks could join the lists and the exact comparisons would
    // fail.
    P.UseGlobalExclusions = false;
    P.RealLeftPath = U("/base/left");
    P.CaseSensitiveMode = C.CaseSensitive;
    P.StoredFileMasks = UTF8Decode(C.Incl);
    P.StoredExcludeFileMasks = UTF8Decode(C.Excl);
    P.PrepareFileMasks(false);
    ASSERT_NE(P.Selection, nullptr);
    EXPECT_EQ(Lines(P.Selection->UseFileMaskList), C.Masks) << C.Incl;
    EXPECT_EQ(Lines(P.Selection->UseExcludeFileMaskList), C.ExclMasks) << C.Excl;
    EXPECT_EQ(Lines(P.Selection->AdditionalItems), C.Additional) << C.Incl;
    // The upper-case copy is only compared for profiles that ignore case.
    if (!C.CaseSensitive) {
      EXPECT_EQ(Lines(P.Selection->AdditionalItemsUC), C.AdditionalUC);
    }
    EXPECT_EQ(Lines(P.Selection->ExcludedItems), C.Excluded) << C.Excl;
    // Without include masks the list must be absent, not merely empty, which Lines cannot tell
    // apart.
    if (C.Incl.empty()) {
      EXPECT_EQ(P.Selection->UseFileMaskList, nullptr);
    }
  }
}

TEST(ProfileMasks, RealtimeExcludesAndGlobalMark) {
  TestProfile P;
  P.UseGlobalExclusions = true;
  const UnicodeString Saved = ProgramSettings.GlobalExcludeMasks;
  ProgramSettings.GlobalExcludeMasks = U("*.cache");
  P.PrepareFileMasks(true);
  // Restored before the first assertion, so an early return cannot leave the mask behind. The
  // selection keeps its own entry, as the next checks show.
  ProgramSettings.GlobalExcludeMasks = Saved;
  TStringList* L = P.Selection->UseExcludeFileMaskList;
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(S(L->Get(0)), "*.cache");
  // UserBool marks a mask that came from the global settings; these stand ahead of the others.
  EXPECT_TRUE(static_cast<TMaskObject*>(L->GetObject(0))->UserBool);
  EXPECT_FALSE(static_cast<TMaskObject*>(L->GetObject(1))->UserBool);
  bool Excluded = false;
  // The result false alone does not say why a name was refused; the last argument reports that an
  // exclude mask did it.
  EXPECT_FALSE(
      P.Selection->NameMatchesSelection(U("~$tmp.docx"), U("~$tmp.docx"), false, false, &Excluded));
  EXPECT_TRUE(Excluded);
}

// A mask file that cannot be read is passed over without an exception, and the masks after it
// still apply.
TEST(ProfileMasks, UnreadableMaskFileIsSkipped) {
  TestProfile P;
  P.UseGlobalExclusions = false;
  P.StoredFileMasks = U(":/nonexistent/qv-masks.txt;*.txt");
  P.PrepareFileMasks(false);
  EXPECT_EQ(Lines(P.Selection->UseFileMaskList), std::vector<std::string>{"*.txt"});
}

TEST(FolderSelection, WithProfileMasksAndSubfolderSelection) {
  TempDir Dir;
  const std::string Sel = Dir.File("folders.txt");
  // Selection entries are relative, backslash-delimited, with a leading backslash.
  ASSERT_TRUE(WriteFileText(Sel, "\\Docs\r\n"));
  TestProfile P;
  P.Subfolders = true;
  P.UseGlobalExclusions = false;
  P.RealLeftPath = U("/base/left");
  P.RealRightPath = U("/base/right");
  // The prefix ":+" names a file that lists folders, whereas ":" alone names a file of masks.
  P.StoredFileMasks = UTF8Decode(":+" + Sel);
  P.PrepareFolderAndFileSelection();
  P.PrepareFileMasks(false);
  EXPECT_TRUE(P.UseSubfolderSelection);
  EXPECT_TRUE(P.Selection->UseSubfolderSelection);
  // A listed folder brings everything below it. A sibling, or a folder of the same name outside
  // both bases, is not selected.
  EXPECT_TRUE(P.FolderSelected(U("/base/left/Docs"), false));
  EXPECT_TRUE(P.FolderSelected(U("/base/left/Docs/Sub"), false));
  EXPECT_FALSE(P.FolderSelected(U("/base/left/Other"), false));
  EXPECT_FALSE(P.FolderSelected(U("/elsewhere/Docs"), false));
  // With subfolders off, even a listed folder is refused.
  P.Subfolders = false;
  EXPECT_FALSE(P.FolderSelected(U("/base/left/Docs"), false));
}

// A profile with encrypted names whose folder selection is "\\Docs".
void PrepareEncryptedDocsSelection(TestProfile& P, const TempDir& Dir) {
  const std::string Sel = Dir.File("folders.txt");
  ASSERT_TRUE(WriteFileText(Sel, "\\Docs\r\n"));
  P.Subfolders = true;
  P.UseGlobalExclusions = false;
  P.RealLeftPath = U("/base/left");
  P.RealRightPath = U("/base/right");
  P.StoredFileMasks = UTF8Decode(":+" + Sel);
  P.FilenameEncryption = true;
  // Must be the password the tests pass to EncryptFileName, or the names would not decrypt to
  // those in the list.
  P.EncryptionPassword = U("secret");
  P.PrepareFolderAndFileSelection();
  P.PrepareFileMasks(false);
}

TEST(FolderSelection, EncryptedFolderNamesAreDecryptedFirst) {
  TempDir Dir;
  TestProfile P;
  PrepareEncryptedDocsSelection(P, Dir);
  const UnicodeString Enc = EncryptFileName(U("Docs"), "secret", false, nullptr, UnicodeString());
  // If encryption returned the name unchanged, the checks below would prove nothing.
  ASSERT_NE(Enc, U("Docs"));
  EXPECT_TRUE(P.FolderSelected(U("/base/right/") + Enc, true));
  // With false the name is compared as it stands, and the encrypted form is not in the list.
  EXPECT_FALSE(P.FolderSelected(U("/base/right/") + Enc, false));
  const UnicodeString Other =
      EncryptFileName(U("Other"), "secret", false, nullptr, UnicodeString());
  EXPECT_FALSE(P.FolderSelected(U("/base/right/") + Other, true));
}

// A backslash in an encrypted Linux folder name is a character of the name:
// asking about the folder must not raise.
TEST(FolderSelection, EncryptedNamesWithBackslashesAreAsked) {
  TempDir Dir;
  TestProfile P;
  PrepareEncryptedDocsSelection(P, Dir);
  const UnicodeString Enc = EncryptFileName(u"a\\b", "secret", false, nullptr, u"/");
  // Starts as true, so the false expected below must come from the call.
  bool Selected = true;
  EXPECT_NO_THROW(Selected = P.FolderSelected(U("/base/right/") + Enc, true));
  EXPECT_FALSE(Selected);
  // This name was not made by EncryptFileName; it too must give a plain no instead of an
  // exception.
  EXPECT_NO_THROW(Selected = P.FolderSelected(U("/base/right/x\\y"), true));
  EXPECT_FALSE(Selected);
}

// No preparation call is made here: without a selection, lying inside the side's base is enough.
// "/base/other" shares only the parent folder and is refused.
TEST(FolderSelection, WithoutSelectionEverythingInsideTheBases) {
  TestProfile P;
  P.Subfolders = true;
  P.RealLeftPath = U("/base/left");
  P.RealRightPath = U("/base/right");
  EXPECT_TRUE(P.FolderSelected(U("/base/right/a"), false));
  EXPECT_FALSE(P.FolderSelected(U("/base/other/a"), false));
}

TEST(UrlLogins, ProtectAndUnprotect) {
  const UnicodeString Url = UrlWithLogin(U("ftp://host.example/dir"), U("bob"), U("p,w"));
  EXPECT_TRUE(UrlHasLogin(Url));
  EXPECT_EQ(S(UrlWithoutLogin(Url)), "ftp://host.example/dir");
  // The protected form must not show the password, and undoing it must give back the very same
  // URL, comma included. A path without a login passes through unchanged.
  const UnicodeString Prot = ProtectLoginInUrl(Url, true);
  EXPECT_EQ(Prot.find(U("p,w")), UnicodeString::npos);
  EXPECT_NE(Prot.find(U("{CRDB}")), UnicodeString::npos);
  EXPECT_EQ(S(UnprotectLoginInUrl(Prot)), S(Url));
  EXPECT_EQ(S(ProtectLoginInUrl(U("/local/path"), true)), "/local/path");
  EXPECT_FALSE(UrlHasLogin(U("ftp://host/dir")));
}

TEST(ProfileBase, OptionPredicates) {
  // Levels 3 to 6 are the ZIP ones and their type is the level minus 3. Type 0 is also returned
  // for every other level here, so ZIPEncryption has to be asked first.
  struct Case {
    int32_t Level;
    bool Zip;
    int32_t Type;
  } Levels[] = {{0, false, 0}, {1, false, 0}, {2, false, 0}, {3, true, 0},
                {4, true, 1},  {5, true, 2},  {6, true, 3},  {7, false, 0}};
  for (const Case& C : Levels) {
    tSyncProfileBase P;
    P.EncryptionLevel = C.Level;
    EXPECT_EQ(C.Zip, P.ZIPEncryption()) << C.Level;
    EXPECT_EQ(C.Type, P.ZIPEncryptionType()) << C.Level;
  }

  tSyncProfileBase P;
  EXPECT_FALSE(P.AssumeUnreadableSecurityDifferent());
  EXPECT_FALSE(P.ProfileNeedsAdmin());
  P.SecurityFlag2 = 0x80;
  EXPECT_FALSE(P.AssumeUnreadableSecurityDifferent()); // security not processed
  P.SecurityFlag = 0x10;
  EXPECT_TRUE(P.AssumeUnreadableSecurityDifferent());
  EXPECT_TRUE(P.ProfileNeedsAdmin());
  // Every low bit except 0x80, which shows that this one bit decides.
  P.SecurityFlag2 = 0x7F;
  EXPECT_FALSE(P.AssumeUnreadableSecurityDifferent());
  P.SecurityFlag = 0;
  P.SharesFlag = 0x2;
  // Compared with the system flag instead of a fixed value, so the expectation holds on every
  // platform.
  EXPECT_EQ(IsWin2000OrLater, P.ProfileNeedsAdmin());

  // SCAction counts only together with a reference list: the last row has scaDelete without one
  // and cannot delete. Overwriting newer files makes a generic mirror but deletes nothing, and a
  // reference list never makes a generic mirror by itself.
  struct Mirror {
    bool Deletes, OverwritesNewer, RefList;
    TSCActions SC;
    bool MightDelete, Generic;
  } Mirrors[] = {
      {false, false, false, scaNothing, false, false},
      {true, false, false, scaNothing, true, true},
      {false, true, false, scaNothing, false, true},
      {false, false, true, scaNothing, false, false},
      {false, false, true, scaDelete, true, false},
      {false, false, true, scaOldDelete, true, false},
      {false, false, true, scaDeletePermanently, true, false},
      {false, false, true, scaCopyAsUsual, false, false},
      {false, false, false, scaDelete, false, false},
  };
  for (const Mirror& M : Mirrors) {
    tSyncProfileBase Q;
    Q.ExactMirrorDeletes = M.Deletes;
    Q.ExactMirrorOverwritesNewerFiles = M.OverwritesNewer;
    Q.UseReferenceList = M.RefList;
    Q.SCAction = M.SC;
    EXPECT_EQ(M.MightDelete, Q.ProfileMightDeleteOnDestination()) << int(M.SC) << M.RefList;
    EXPECT_EQ(M.Generic, Q.GenericExactMirror()) << M.Deletes << M.OverwritesNewer;
  }
}

TEST(ProfileBase, InternetDefaultsFromTheCommandLinePaths) {
  struct Case {
    const char* Path;
    int32_t MethodBefore;
    int32_t Method, Port, SSL, Cmd, Security;
  } Cases[] = {
      // Untouched fields keep the values set before (port 2121, SSL 1, cmd 5, mode 1).
      {"https://dav.example/f", 2, 4, 2121, 3, 5, 1},
      // A web protocol the side names already is kept.
      {"http://dav.example/f", 10, 10, 2121, 3, 5, 1},
      {"http://dav.example/f", 5, 5, 2121, 3, 5, 1},
      {"http://web.example/folder/", 7, 7, 2121, 3, 5, 1},
      {"http://dav.example/f", 0, 4, 2121, 3, 5, 1},
      {"sftp://h/p", 2, 3, 22, 1, 5, 1},
      {"sftp://h/p", 3, 3, 2121, 1, 5, 1}, // already SFTP: port kept
      // The SSH shell kinds (SCP, base64 through the shell) the side names stand.
      {"sftp://h/p", 11, 11, 2121, 1, 5, 1},
      {"sftp://h/p", 12, 12, 2121, 1, 5, 1},
      {"S3:bucket/p", 2, 6, 2121, 1, 2, 2},
      {"S3:bucket/p", 6, 6, 2121, 1, 5, 1},
      {"AZ:box/p", 2, 9, 2121, 1, 2, 2},
      {"GL:vault", 2, 15, 2121, 1, 2, 2},
      {"ext:Google Drive/p", 0, 16, 2121, 1, 2, 2},
      {"s3:bucket/p", 2, 2, 2121, 1, 5, 1}, // prefixes compare exactly
      {"/home/u/data", 2, 2, 2121, 1, 5, 1},
      {"", 2, 2, 2121, 1, 5, 1},
  };
  TShellParameters Saved = ShellParameters();
  for (const Case& C : Cases)
    for (int Side = 0; Side < 2; ++Side) {
      tSyncProfileBase P;
      // Both sides start out equal, so the last check of the loop shows that the side with the
      // local path was left alone.
      for (TFTPSettings* F : {&P.LeftFTPSettings, &P.RightFTPSettings}) {
        F->FTPMethod = C.MethodBefore;
        F->FTPPort = 2121;
        F->NewSSLVersion = 1;
        F->FTPCommandNumber = 5;
        F->SecurityMode = 1;
      }
      ShellParameters().LeftParam = Side == 0 ? UTF8Decode(C.Path) : U("/local/left");
      ShellParameters().RightParam = Side == 1 ? UTF8Decode(C.Path) : U("/local/right");
      P.SetInternetDefaultsForProtocols();
      const TFTPSettings& F = Side == 0 ? P.LeftFTPSettings : P.RightFTPSettings;
      const TFTPSettings& Other = Side == 0 ? P.RightFTPSettings : P.LeftFTPSettings;
      const std::string Where = std::string(C.Path) + (Side == 0 ? " left" : " right");
      EXPECT_EQ(C.Method, F.FTPMethod) << Where;
      EXPECT_EQ(C.Port, F.FTPPort) << Where;
      EXPECT_EQ(C.SSL, F.NewSSLVersion) << Where;
      EXPECT_EQ(C.Cmd, F.FTPCommandNumber) << Where;
      EXPECT_EQ(C.Security, F.SecurityMode) << Where;
      EXPECT_EQ(C.MethodBefore, Other.FTPMethod) << Where;
    }
  ShellParameters() = Saved;
}

// A side given as "@file" or "-" (its URL may hold a password) gets the
// defaults of the URL read from there, as one given on the command line.
TEST(ProfileBase, InternetDefaultsFromASideReadFromAFile) {
  TShellParameters Saved = ShellParameters();
  // No such file is created: the test puts the URL into StoredRightPath itself, as if it had been
  // read already. The method must go from 2 to 3 on the right side only.
  for (const char* Given : {"@/home/u/side.txt", "-"}) {
    tSyncProfileBase P;
    P.LeftFTPSettings.FTPMethod = P.RightFTPSettings.FTPMethod = 2;
    P.LeftFTPSettings.FTPPort = P.RightFTPSettings.FTPPort = 2121;
    P.StoredLeftPath = U("/local/left");
    P.StoredRightPath = U("sftp://u:secret@h/p");
    ShellParameters().LeftParam = U("/local/left");
    ShellParameters().RightParam = UTF8Decode(Given);
    P.SetInternetDefaultsForProtocols();
    EXPECT_EQ(3, P.RightFTPSettings.FTPMethod) << Given;
    EXPECT_EQ(22, P.RightFTPSettings.FTPPort) << Given;
    EXPECT_EQ(2, P.LeftFTPSettings.FTPMethod) << Given;
  }
  ShellParameters() = Saved;
}

} // namespace
