/*
 * Runs both INI classes on real files in a temporary folder. TQVIniFile puts a change in the file
 * at once unless writes are held; TQVMemIniFile loads and repairs the file when it is built,
 * changes lines in memory and writes them in UpdateFile. Tests mostly change something through one
 * object and then look at the bytes on disk or load a second object, so that a result is not just
 * what the first one remembers. Forked writers are killed or waited for, to show that the file
 * stays whole and that no key gets lost.
 */
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "Basics.h"
#include "Classes.h"
#include "DateUtils.h"
#include "QVIniFiles.h"
#include "UnitsTestSupport.h"

namespace fs = std::filesystem;

namespace {

class IniFiles : public TempDirTest {
protected:
  IniFiles() : TempDirTest("qv_inifiles") {}
  // The maintenance times outlive a test, and they decide whether an update moves the backups on.
  // Each test starts with them cleared.
  void SetUp() override { ResetIniMaintenanceTimes(); }
};

std::vector<std::string> Lines(TQVMemIniFile& Ini) {
  TAnsiStringList L;
  Ini.GetStrings(&L);
  std::vector<std::string> R;
  for (int i = 0; i < L.Count(); ++i)
    R.push_back(L.Get(i));
  return R;
}

TEST_F(IniFiles, DirectFileReadWriteAndLayout) {
  TQVIniFile Ini(W("a.ini"));
  EXPECT_EQ(Ini.ReadString("Main", "X", "dflt"), "dflt");
  Ini.WriteString("Main", "X", "1");
  Ini.WriteString("Main", "Y", "two  ");
  Ini.WriteString("Other", "Z", "3");
  // The names match without case. The section header keeps its first spelling, the key line takes
  // the new one, and the trailing blanks written after "two" are gone from the file.
  Ini.WriteString("main", "x", "one");
  EXPECT_EQ(ReadFileText(P("a.ini")), "[Main]\r\nx=one\r\nY=two\r\n\r\n[Other]\r\nZ=3\r\n");
  EXPECT_EQ(Ini.ReadString("MAIN", "X", ""), "one");
  EXPECT_EQ(Ini.ReadString("Main", "Y", ""), "two");
  EXPECT_TRUE(Ini.ValueExists("main", "y"));
  EXPECT_FALSE(Ini.ValueExists("Main", "Q"));
  EXPECT_TRUE(Ini.SectionExists("Other"));

  // A file edited by someone else is read again.
  ASSERT_TRUE(WriteFileText(P("a.ini"), "; note\r\n[Main]\r\n  X =  \"  quoted \"  \r\n"));
  // Blanks round the key, the equals sign and the quoted text are dropped; those inside the quotes
  // belong to the value.
  EXPECT_EQ(Ini.ReadString("Main", "X", ""), "  quoted ");
  Ini.DeleteKey("Main", "X");
  Ini.WriteString("Main", "New", "v");
  // Lines the reader does not use are kept.
  EXPECT_EQ(ReadFileText(P("a.ini")), "; note\r\n[Main]\r\nNew=v\r\n");
  Ini.EraseSection("Main");
  EXPECT_FALSE(Ini.SectionExists("Main"));
}

// Held writes: readable at once, in the file only after the last release,
// in one write that keeps what another writer put there meanwhile.
TEST_F(IniFiles, HeldChangesAreWrittenOnceOnTheFileAsItIsThen) {
  const std::string Start = "[Main]\r\nKeep=1\r\nGone=x\r\n\r\n[Old]\r\nA=1\r\n";
  for (bool Mem : {false, true}) {
    SCOPED_TRACE(Mem ? "memory copy" : "file");
    ASSERT_TRUE(WriteFileText(P("h.ini"), Start));
    std::unique_ptr<TQVCustomINIFile> Ini;
    if (Mem)
      Ini = std::make_unique<TQVMemIniFile>(W("h.ini"), true, false);
    else
      Ini = std::make_unique<TQVIniFile>(W("h.ini"));
    // Holds are counted. After two of them the first release still leaves the file alone, as
    // checked further down, and only the second lets the changes through.
    Ini->HoldWrites();
    Ini->HoldWrites();
    Ini->WriteString("Main", "New", "2");
    Ini->WriteString("Main", "New", "3");
    Ini->DeleteKey("Main", "Gone");
    Ini->EraseSection("Old");
    Ini->UpdateFile();
    EXPECT_EQ(Ini->ReadString("Main", "New", ""), "3");
    EXPECT_FALSE(Ini->ValueExists("Main", "Gone"));
    EXPECT_EQ(ReadFileText(P("h.ini")), Start);
    Ini->ReleaseWrites();
    Ini->UpdateFile();
    EXPECT_EQ(ReadFileText(P("h.ini")), Start);
    if (!Mem) {
      // Another writer's key arrives meanwhile; held values still read.
      ASSERT_TRUE(WriteFileText(P("h.ini"), Start + "\r\n[Theirs]\r\nT=9\r\n"));
      EXPECT_EQ(Ini->ReadString("Main", "New", ""), "3");
    }
    Ini->ReleaseWrites();
    Ini->UpdateFile();
    const std::string Text = ReadFileText(P("h.ini"));
    EXPECT_NE(Text.find("New=3\r\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("Keep=1\r\n"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("Gone="), std::string::npos) << Text;
    EXPECT_EQ(Text.find("[Old]"), std::string::npos) << Text;
    if (!Mem) {
      EXPECT_NE(Text.find("T=9"), std::string::npos) << Text;
    }
  }
}

TEST_F(IniFiles, LineBreaksInValuesCannotAddEntries) {
  for (int Mem = 0; Mem < 2; ++Mem) {
    const std::string F = Mem ? "m.ini" : "d.ini";
    {
      std::unique_ptr<TQVIniFile> Ini(Mem ? new TQVMemIniFile(W(F), true, false)
                                          : new TQVIniFile(W(F)));
      Ini->WriteString("S", "K", "a\r\n[Evil]\nX=1");
      Ini->UpdateFile();
    }
    TQVMemIniFile Back(W(F));
    // Each CR and each LF became one blank: two after the a, one after the closing bracket.
    // Written as they were, they would have started a section Evil with a key X.
    EXPECT_EQ(Back.ReadString("S", "K", ""), "a  [Evil] X=1") << F;
    EXPECT_FALSE(Back.SectionExists("Evil")) << F;
  }
}

TEST_F(IniFiles, UnicodeSectionsKeysAndValues) {
  const AnsiString Sec = U8(u"Prüfung 日本"), Key = U8(u"Schlüssel 😀"), Val = U8(u"wert ÄÖÜ €");
  {
    TQVIniFile Ini(W("u.ini"));
    Ini.WriteString(Sec, Key, Val);
    // Names compare without case beyond ASCII too.
    EXPECT_EQ(Ini.ReadString(U8(u"PRÜFUNG 日本"), U8(u"SCHLÜSSEL 😀"), ""), Val);
  }
  TQVMemIniFile Mem(W("u.ini"), true, false);
  EXPECT_EQ(Mem.ReadString(U8(u"prüfung 日本"), Key, ""), Val);
  TStringList Names;
  Mem.ReadSection(Sec, &Names);
  ASSERT_EQ(Names.Count(), 1);
  EXPECT_EQ(Names.Get(0), u"Schlüssel 😀");
  Mem.WriteString(U8(u"Ωmega"), U8(u"ключ"), U8(u"значение"));
  Mem.UpdateFile();
  TQVIniFile Again(W("u.ini"));
  EXPECT_EQ(Again.ReadString(U8(u"ΩMEGA"), U8(u"КЛЮЧ"), ""), U8(u"значение"));
  // Case-sensitive mode keeps them apart.
  Mem.SetCaseSensitive(true);
  EXPECT_EQ(Mem.ReadString(U8(u"prüfung 日本"), Key, "none"), "none");
  EXPECT_EQ(Mem.ReadString(Sec, Key, "none"), Val);
}

// One list of lines before and after repair. Removed holds the positions of the dropped lines in
// the input, counted from 1, so they fit the file as it was.
struct RepairCase {
  const char* Name;
  std::vector<std::string> In, Out;
  const char* Report;
  std::vector<int32_t> Removed;
};

TEST_F(IniFiles, RepairStringListTable) {
  const char* Done1 =
      "Minor configuration file maintenance was done and 1 invalid lines have been removed.";
  const char* Performed = "Minor configuration file maintenance was performed.";
  // Entries that come before the first header get a [Main] in front. A line is dropped if it is a
  // comment, a single character, or a header that is empty, has a second opening bracket or has
  // text after the closing one. If lines are only added or trimmed, the report gives no count.
  const std::vector<RepairCase> Cases = {
      {"clean", {"[A]", "x=1", "", "[B]", "y=2"}, {"[A]", "x=1", "", "[B]", "y=2"}, "", {}},
      {"entry before header",
       {"x=1", "[B]", "y=2"},
       {"[Main]", "x=1", "[B]", "y=2"},
       Performed,
       {}},
      {"comment then entry", {"; hello", "x=1", "[B]"}, {"[Main]", "x=1", "[B]"}, Done1, {1}},
      {"bad headers",
       {"[A]", "[a[b]", "[]", "[c]x", "[d e]", "k=v"},
       {"[A]", "[d e]", "k=v"},
       "Minor configuration file maintenance was done and 3 invalid lines have been removed.",
       {2, 3, 4}},
      {"one character", {"[A]", "x", "k=v"}, {"[A]", "k=v"}, Done1, {2}},
      // An indented or padded header stays a header.
      {"indented header",
       {"[A]", "a=1", "  [B]", "b=2", "\t[C]  ", "c=3"},
       {"[A]", "a=1", "[B]", "b=2", "[C]", "c=3"},
       Performed,
       {}},
  };
  TQVIniFile Ini(W("r.ini"));
  for (const RepairCase& C : Cases) {
    TAnsiStringList L;
    for (const std::string& S : C.In)
      L.Add(S);
    std::vector<int32_t> Removed;
    EXPECT_EQ(Ini.RepairStringList(&L, &Removed), C.Report) << C.Name;
    std::vector<std::string> Got;
    for (int i = 0; i < L.Count(); ++i)
      Got.push_back(L.Get(i));
    EXPECT_EQ(Got, C.Out) << C.Name;
    EXPECT_EQ(Removed, C.Removed) << C.Name;
  }
}

TEST_F(IniFiles, DamagedFixtureIsRepairedWithoutLosingGoodLines) {
  // Counted from 1, the bad lines are 4 (no equals sign), 7 (two opening brackets) and 9 (one
  // control character). Version stands before any header and so lands in [Main]; the byte order
  // mark in front must not become part of its name.
  const std::string Fixture = "\xEF\xBB\xBF"
                              "Version=7\r\n"
                              "[Profiles]\r\n"
                              "opt_A=AAAA\r\n"
                              "garbage without equals\r\n"
                              "  [Settings]\r\n"
                              "Speed=fast\r\n"
                              "[bro[ken]\r\n"
                              "Color = blue\r\n"
                              "\x01\r\n"
                              "[Last]\r\n"
                              "z=26\r\n";
  ASSERT_TRUE(WriteFileText(P("cfg.ini"), Fixture));
  // Has to be set up before the object, because repair and its messages happen while the object is
  // being built.
  ConsoleCapture Console(P("console.txt"));
  TQVMemIniFile Ini(W("cfg.ini"), true, false);
  EXPECT_EQ(Ini.ReadString("Main", "Version", ""), "7");
  EXPECT_EQ(Ini.ReadString("Profiles", "opt_A", ""), "AAAA");
  // The entries under the indented header stay in their own section.
  EXPECT_EQ(Ini.ReadString("Settings", "Speed", ""), "fast");
  // The header above Color was dropped as broken, so the entry goes to the section before it. The
  // blank after the equals sign stays in the value here.
  EXPECT_EQ(Ini.ReadString("Settings", "Color", ""), " blue");
  EXPECT_EQ(Ini.ReadString("Profiles", "Speed", ""), "");
  EXPECT_EQ(Ini.ReadString("Last", "z", ""), "26");
  const std::string Out = Console.Text();
  EXPECT_NE(Out.find("cfg.ini, line 4: invalid line left out"), std::string::npos) << Out;
  EXPECT_NE(Out.find("cfg.ini, line 7: invalid line left out"), std::string::npos) << Out;
  EXPECT_NE(Out.find("cfg.ini, line 9: invalid line left out"), std::string::npos) << Out;
  EXPECT_NE(Out.find("3 invalid lines have been removed."), std::string::npos) << Out;
  // The file on disk is the repaired one; the damaged one is the backup.
  EXPECT_EQ(ReadFileText(P("cfg.ini.bak")), Fixture);
  TQVIniFile Disk(W("cfg.ini"));
  EXPECT_EQ(Disk.ReadString("Settings", "Speed", ""), "fast");
  EXPECT_EQ(Disk.ReadString("Main", "Version", ""), "7");
  const std::string Repaired = ReadFileText(P("cfg.ini"));
  EXPECT_EQ(Repaired.find("garbage"), std::string::npos);
  EXPECT_EQ(Repaired.rfind("[Main]\r\n", 0), 0u) << Repaired;
}

TEST_F(IniFiles, WhollyDamagedFileFallsBackToItsBackup) {
  // The file exists and has a size, so a test for a missing or empty file would not lead to the
  // backup; only the lack of usable lines does.
  ASSERT_TRUE(WriteFileText(P("z.ini"), std::string(4096, '\0')));
  ASSERT_TRUE(WriteFileText(P("z.ini.bak"), "[Main]\r\nK=good\r\n"));
  ConsoleCapture Console(P("console.txt"));
  TQVMemIniFile Ini(W("z.ini"), true, false);
  EXPECT_EQ(Ini.ReadString("Main", "K", ""), "good");
  EXPECT_NE(Console.Text().find("z.ini holds no readable lines"), std::string::npos);
}

TEST_F(IniFiles, MemoryObjectLineRules) {
  ASSERT_TRUE(WriteFileText(P("m.ini"), "[S]\r\n  Key  = value\r\n[T]\r\na=1\r\n[S]\r\nb=2\r\n"));
  TQVMemIniFile Ini(W("m.ini"), true, false);
  // The default comes back although the first [S] has a Key: the lookup goes to the second [S],
  // which holds only b.
  EXPECT_EQ(Ini.ReadString("S", "Key", ""), "");
  EXPECT_EQ(Ini.ReadString("S", "b", ""), "2"); // the later section of the name
  // The first [S] is not lost, only hidden from lookups. Loading trims the name on both sides,
  // keeps the blank before the value and puts an empty line after each section.
  EXPECT_EQ((Lines(Ini)), (std::vector<std::string>{"[S]", "Key= value", "", "[T]", "a=1", "",
                                                    "[S]", "b=2", ""}));
  TAnsiStringList Sections;
  Ini.ReadSections(&Sections);
  EXPECT_EQ(Sections.Count(), 3);
  TQVMemIniFile First(W("m.ini"), true, false);
  TAnsiStringList L;
  First.ReadSectionValues("T", &L);
  ASSERT_EQ(L.Count(), 1);
  EXPECT_EQ(L.Get(0), "a=1");
}

TEST_F(IniFiles, TypedAccessors) {
  TQVMemIniFile Ini(W("t.ini"), true, false);
  // The default used below, -7, is the value of no text in the table, so it shows that a text was
  // not accepted: 0x without digits and abc fall back to it.
  const struct {
    const char* Text;
    int32_t Expected;
  } Ints[] = {{"0x1F", 31}, {"0x", -7}, {"12", 12}, {" -5 ", -5}, {"abc", -7}, {"0XfF", 255}};
  for (const auto& C : Ints) {
    Ini.WriteString("N", "v", C.Text);
    EXPECT_EQ(Ini.ReadInteger("N", "v", -7), C.Expected) << C.Text;
  }
  Ini.WriteBool("N", "b", true);
  EXPECT_EQ(Ini.ReadString("N", "b", ""), "1");
  EXPECT_TRUE(Ini.ReadBool("N", "b", false));
  EXPECT_TRUE(Ini.ReadBool("N", "missing", true));
  Ini.WriteFloat("N", "f", 2.5);
  EXPECT_DOUBLE_EQ(Ini.ReadFloat("N", "f", 0), 2.5);
  EXPECT_DOUBLE_EQ(Ini.ReadFloat("N", "missing", 9.0), 9.0);
  Ini.WriteDateTime("N", "d", EncodeDateTime(2024, 2, 29, 13, 45, 10, 0));
  EXPECT_NEAR(Ini.ReadDateTime("N", "d", 0), EncodeDateTime(2024, 2, 29, 13, 45, 10, 0), 1e-6);
  TMemoryStream In;
  In.WriteBuffer("\x01\xAB\xFF", 3);
  In.SetPosition(0);
  Ini.WriteBinaryStream("N", "bin", &In);
  EXPECT_EQ(Ini.ReadString("N", "bin", ""), "01ABFF");
  TMemoryStream Out;
  EXPECT_EQ(Ini.ReadBinaryStream("N", "bin", &Out), 3);
}

TEST_F(IniFiles, QuestionMarkInNameBecomesX) {
  TQVIniFile Ini(W("a?b.ini"));
  EXPECT_EQ(Ini.FileName(), W("axb.ini"));
}

TEST_F(IniFiles, MissingFileTakesTheFirstBackup) {
  // There is no .bak and no .bak3, so the search has to pass over a gap and then stop at the first
  // hit.
  ASSERT_TRUE(WriteFileText(P("b.ini.bak2"), "[Main]\r\nFrom=bak2\r\n"));
  ASSERT_TRUE(WriteFileText(P("b.ini.bak4"), "[Main]\r\nFrom=bak4\r\n"));
  TQVMemIniFile Ini(W("b.ini"), true, false);
  EXPECT_EQ(Ini.ReadString("Main", "From", ""), "bak2");
  TQVMemIniFile None(W("none.ini"), true, false);
  TAnsiStringList S;
  None.ReadSections(&S);
  EXPECT_EQ(S.Count(), 0);
}

TEST_F(IniFiles, BackupGenerations) {
  // A new object for every generation, so each one loads what the last one wrote. Changed is false
  // again once the write has worked.
  auto Write = [&](const char* V) {
    TQVMemIniFile Ini(W("g.ini"), true, false);
    Ini.WriteString("Main", "Gen", V);
    Ini.UpdateFile();
    EXPECT_FALSE(Ini.Changed());
  };
  auto Gen = [&](const char* Suffix) {
    TQVMemIniFile R(UTF8Decode(P("g.ini") + Suffix), true, false);
    return R.ReadString("Main", "Gen", "-");
  };
  Write("0");
  EXPECT_FALSE(fs::exists(P("g.ini.bak")));
  Write("1");
  EXPECT_EQ(Gen(".bak"), "0");
  // Within a minute the backup is replaced, F.bak2 is not touched.
  Write("2");
  EXPECT_EQ(Gen(""), "2");
  EXPECT_EQ(Gen(".bak"), "1");
  EXPECT_FALSE(fs::exists(P("g.ini.bak2")));
  // More than a minute later F.bak moves to F.bak2.
  ResetIniMaintenanceTimes();
  // Clearing the times has the effect of waiting out the minute. The .bak with 1 moves to .bak2,
  // the file with 2 becomes .bak, and 3 is the new file.
  Write("3");
  EXPECT_EQ(Gen(".bak2"), "1");
  EXPECT_EQ(Gen(".bak"), "2");
  // A much larger F.bak2 is kept; F.bak is replaced.
  ASSERT_TRUE(WriteFileText(P("g.ini.bak2"),
                            "[Main]\r\nGen=big\r\nPad=" + std::string(1500, 'x') + "\r\n"));
  ResetIniMaintenanceTimes();
  // The padded .bak2 has over 1500 bytes against a few dozen in the others. The .bak with 2 would
  // otherwise move there; it is replaced by 3 instead.
  Write("4");
  EXPECT_EQ(Gen(".bak2"), "big");
  EXPECT_EQ(Gen(".bak"), "3");
  // No temporary files are left.
  for (const auto& E : fs::directory_iterator(Tmp.path()))
    EXPECT_EQ(E.path().string().find(".$$$"), std::string::npos) << E.path();
}

TEST_F(IniFiles, UpdateKeepsModeAndSymbolicLink) {
  ASSERT_TRUE(WriteFileText(P("real.ini"), "[Main]\r\nA=1\r\n"));
  // 0640 differs from the 0600 that new files get, so a rewrite that made a fresh file without
  // copying the mode would show.
  ASSERT_EQ(::chmod(P("real.ini").c_str(), 0640), 0);
  fs::create_symlink(P("real.ini"), P("link.ini"));
  TQVMemIniFile Ini(W("link.ini"), true, false);
  Ini.WriteString("Main", "A", "2");
  Ini.UpdateFile();
  // If the new text were put under the link's own name, the link would turn into a plain file and
  // real.ini would still hold A=1.
  EXPECT_TRUE(fs::is_symlink(P("link.ini")));
  struct stat St;
  ASSERT_EQ(::stat(P("real.ini").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0640u);
  EXPECT_NE(ReadFileText(P("real.ini")).find("A=2"), std::string::npos);
}

TEST_F(IniFiles, NewFilesAreTheOwnersAlone) {
  // Configuration files carry scrambled passwords.
  for (const char* Name : {"new-mem.ini", "new-direct.ini"}) {
    if (std::string(Name) == "new-mem.ini") {
      TQVMemIniFile Ini(W(Name), true, false);
      Ini.WriteString("Main", "EmailSMTPPassword", "x");
      Ini.UpdateFile();
    } else {
      TQVIniFile Ini(W(Name));
      Ini.WriteString("Main", "EmailSMTPPassword", "x");
    }
    struct stat St;
    ASSERT_EQ(::stat(P(Name).c_str(), &St), 0) << Name;
    EXPECT_EQ(St.st_mode & 07777, 0600u) << Name;
  }
}

TEST_F(IniFiles, UnreadableFileRaisesNamingIt) {
  fs::create_directory(P("dir.ini")); // exists but cannot be read as a file
  try {
    TQVMemIniFile Ini(W("dir.ini"), true, false);
    FAIL() << "no exception";
  } catch (const EQVIniFileException& E) {
    EXPECT_NE(U8(E.Message()).find(P("dir.ini")), std::string::npos) << U8(E.Message());
  }
  // The memory object failed while being built; this one reads nothing until asked, so its
  // constructor passes and the first read raises.
  TQVIniFile Direct(W("dir.ini"));
  EXPECT_THROW(Direct.ReadString("A", "B", ""), EQVIniFileException);
}

TEST_F(IniFiles, UnwritableFileIsReported) {
  ASSERT_TRUE(WriteFileText(P("plain"), "x"));
  const std::string Bad = P("plain/sub.ini"); // parent is a file: nothing can be created
  TQVIniFile Direct(UTF8Decode(Bad));
  try {
    Direct.WriteString("S", "K", "V");
    FAIL() << "no exception";
  } catch (const EQVIniFileException& E) {
    const std::string M = U8(E.Message());
    EXPECT_NE(M.find("writing to INI file"), std::string::npos) << M;
    EXPECT_NE(M.find("plain/sub.ini"), std::string::npos) << M;
  }
  // In memory the write works, and UpdateFile is the step that fails. Changed stays true, so the
  // change is still held and the update can be tried again.
  TQVMemIniFile Mem(UTF8Decode(Bad), true, false);
  Mem.WriteString("S", "K", "V");
  EXPECT_THROW(Mem.UpdateFile(), EQVIniFileException);
  EXPECT_TRUE(Mem.Changed());
  // A write-through object reports a failed delete on the console.
  ASSERT_TRUE(WriteFileText(P("ro.ini"), "[S]\r\nK=V\r\n"));
  if (::geteuid() != 0) {
    // Mode 0500 forbids new entries in the folder while ro.ini itself stays writable, so the write
    // fails for want of a new file beside it. Root would not be stopped by the mode, hence the
    // condition. The full mode is put back below, as the folder could not be emptied otherwise.
    ASSERT_EQ(::chmod(Tmp.path().c_str(), 0500), 0);
    ConsoleCapture Console("/dev/null");
    TQVIniFile Ro(W("ro.ini"));
    EXPECT_THROW(Ro.WriteString("S", "K", "W"), EQVIniFileException);
    ::chmod(Tmp.path().c_str(), 0700);
  }
}

TEST_F(IniFiles, FailedDeleteIsPrinted) {
  ConsoleCapture Console(P("console.txt"));
  ASSERT_TRUE(WriteFileText(P("k.ini"), "[S]\r\nK=V\r\n"));
  TQVIniFile Ini(W("k.ini"));
  EXPECT_EQ(Ini.ReadString("S", "K", ""), "V");
  // Replace the file by a folder: the rewrite fails.
  fs::remove(P("k.ini"));
  fs::create_directory(P("k.ini"));
  // Unlike WriteString, a delete that fails does not raise; it prints the key, the section and the
  // path.
  Ini.DeleteKey("S", "K");
  EXPECT_NE(Console.Text().find("Could not delete key K in section S of " + P("k.ini")),
            std::string::npos)
      << Console.Text();
}

TEST_F(IniFiles, HashedListFindsLastOccurrence) {
  TQVHashedStringList L;
  L.Add("a=1");
  L.Add("B=2");
  L.Add("A=3");
  // Without case, a=1 and A=3 share a name and the last one wins, index 2. With case they are two
  // names, and a is found at 0.
  EXPECT_EQ(L.IndexOfName("a"), 2);
  EXPECT_EQ(L.IndexOf("b=2"), 1);
  EXPECT_EQ(L.IndexOfName("zz"), -1);
  L.SetCaseSensitive(true);
  EXPECT_EQ(L.IndexOfName("a"), 0);
  EXPECT_EQ(L.IndexOf("b=2"), -1);
  L.Delete(0);
  // Deleting the first line moved A=3 from 2 to 1, so positions kept in the hash must be renewed
  // after a deletion.
  EXPECT_EQ(L.IndexOfName("A"), 1);
  TQVStringHash H(4);
  H.Add("k", 1);
  H.Add("k", 2);
  // The newest entry of a key hides the older one. Modify turns that 2 into 5, and Remove takes
  // only it away, so the 1 shows again.
  EXPECT_EQ(H.ValueOf("k"), 2);
  EXPECT_TRUE(H.Modify("k", 5));
  H.Remove("k");
  EXPECT_EQ(H.ValueOf("k"), 1);
}

// A writer killed at any moment leaves a file that loads whole: F is always
// either the old or the new version, never missing or half-written.
TEST_F(IniFiles, WriterKilledAtRandomNeverLeavesABrokenFile) {
  const UnicodeString F = W("kill.ini");
  constexpr int Keys = 40;
  std::mt19937 Rng(12345);
  int Rounds = 0, LastSeen = 0;
  {
    TQVMemIniFile First(F, true, false);
    First.WriteInteger("Main", "Gen", 0);
    First.UpdateFile();
  }
  for (int Round = 0; Round < 60; ++Round) {
    const bool Direct = Round % 3 == 2;
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    // The child must not return into the test framework or run the destructors of the fixture,
    // which belong to the parent. It loops until killed, and _exit with 3 is reached only if an
    // exception ends the loop.
    if (Pid == 0) {
      ConsoleCapture Quiet("/dev/null");
      try {
        int Gen = 0;
        {
          TQVMemIniFile Start(F, true, false);
          // Goes on from the generation in the file, so the number never falls from one round to
          // the next.
          Gen = Start.ReadInteger("Main", "Gen", 0);
        }
        for (;;) {
          ++Gen;
          // The number comes first and 200 letters follow, so the shortest whole value has 201
          // characters, and std::stoi can read the number and stop at the v.
          const AnsiString V = IntToAnsiStr(Gen) + std::string(200, 'v');
          if (Direct) {
            // One key per write: the generation is written last.
            TQVIniFile Ini(F);
            for (int k = 0; k < Keys; ++k)
              Ini.WriteString("Data", "k" + std::to_string(k), V);
            Ini.WriteInteger("Main", "Gen", Gen);
          } else {
            TQVMemIniFile Ini(F, true, false);
            for (int k = 0; k < Keys; ++k)
              Ini.WriteString("Data", "k" + std::to_string(k), V);
            Ini.WriteInteger("Main", "Gen", Gen);
            Ini.UpdateFile();
          }
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    if (LastSeen == 0) {
      // A slow writer (a sanitizer build) may need longer than the random
      // delay for its first whole write; wait for it, bounded, once.
      for (int Wait = 0; Wait < 1000 && TQVIniFile(F).ReadInteger("Main", "Gen", 0) == 0; ++Wait)
        ::usleep(10000);
    }
    ::usleep(std::uniform_int_distribution<int>(2000, 40000)(Rng));
    ::kill(Pid, SIGKILL);
    int Status = 0;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "writer ended by itself in round " << Round;
    ++Rounds;
    // The file itself is there and whole.
    AnsiString Data = ReadFileText(P("kill.ini"));
    // The raw file is looked at before a TQVMemIniFile loads it, because that would fill in a
    // missing file from a backup.
    ASSERT_FALSE(Data.empty()) << "round " << Round;
    ASSERT_EQ(Data.substr(Data.size() - 2), "\r\n") << "round " << Round;
    TQVIniFile Ini(F);
    const int Gen = Ini.ReadInteger("Main", "Gen", 0);
    EXPECT_GE(Gen, LastSeen) << "round " << Round;
    LastSeen = Gen;
    TQVMemIniFile Mem(F, true, false);
    EXPECT_EQ(Mem.ReadInteger("Main", "Gen", -1), Gen);
    if (Gen > 0) {
      // Whole-file writes keep all keys of one generation together; direct
      // writes may stop between keys, but every key holds a whole value.
      for (int k = 0; k < Keys; ++k) {
        const AnsiString V = Mem.ReadString("Data", "k" + std::to_string(k), "");
        ASSERT_GE(V.size(), 201u) << "round " << Round << " key " << k;
        EXPECT_EQ(V.substr(V.size() - 200), std::string(200, 'v'));
        // Say a direct writer is killed in generation 8 after key k9: Gen still reads 7, k0 to k9
        // begin with 8 and the other keys with 7.
        EXPECT_GE(std::stoi(V), Gen);
        EXPECT_LE(std::stoi(V), Gen + 1);
      }
    }
  }
  EXPECT_GE(Rounds, 50);
  EXPECT_GT(LastSeen, 0);
}

} // namespace

// A rewrite keeps the file's ACL entry for entry; with an ACL the group bits
// of the mode are the mask, and copying them as the mode would open the file
// to its owning group.
TEST_F(IniFiles, RewritesKeepTheWholeAclAndNeverWidenAccess) {
  struct TCase {
    const char* Name;
    bool Mem;
  };
  for (const TCase& C : {TCase{"direct.ini", false}, TCase{"mem.ini", true}}) {
    SCOPED_TRACE(C.Name);
    const std::string F = P(C.Name);
    ASSERT_TRUE(WriteFileText(F, "[S]\r\nOld=1\r\n"));
    if (!SetAcl(F, ACL_TYPE_ACCESS, "user::rw-,user:nobody:rw-,group::---,mask::rw-,other::---"))
      GTEST_SKIP() << "no POSIX ACLs in " << Tmp.path();
    const std::string Before = AclText(F, ACL_TYPE_ACCESS, /*NumericIds=*/false);
    ASSERT_NE(Before.find("user:nobody:rw-"), std::string::npos) << Before;
    if (C.Mem) {
      TQVMemIniFile Ini(UTF8Decode(F), true, false);
      Ini.WriteString("S", "New", "2");
      Ini.UpdateFile();
    } else {
      TQVIniFile Ini(UTF8Decode(F));
      Ini.WriteString("S", "New", "2");
    }
    EXPECT_NE(ReadFileText(F).find("New=2"), std::string::npos);
    EXPECT_EQ(AclText(F, ACL_TYPE_ACCESS, /*NumericIds=*/false), Before);
    struct stat St;
    ASSERT_EQ(::stat(F.c_str(), &St), 0);
    // 6 for the owner, 6 for the mask, 0 for others. The mode alone would look the same if the
    // owning group had been let in, which is why the ACL text is compared too.
    EXPECT_EQ(St.st_mode & 07777, 0660u); // the mask, as before
  }
}

// Writers in several processes never lose each other's keys: every write
// reads the file again under the lock beside it before changing it.
TEST_F(IniFiles, WritersInSeveralProcessesKeepEachOthersKeys) {
  constexpr int Writers = 3, Keys = 100;
  const UnicodeString F = W("shared.ini");
  std::vector<pid_t> Pids;
  for (int w = 0; w < Writers; ++w) {
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      int Rc = 0;
      try {
        // Built after the fork, so each process has its own object and takes over no state of
        // another writer's.
        TQVIniFile Ini(F);
        for (int k = 0; k < Keys; ++k)
          Ini.WriteString("W" + std::to_string(w), "K" + std::to_string(k), std::to_string(k));
      } catch (...) {
        Rc = 1;
      }
      ::_exit(Rc);
    }
    Pids.push_back(Pid);
  }
  // Bounded: a writer that hangs is killed and fails the test.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pid_t Pid : Pids) {
    int Status = 0;
    pid_t R;
    while ((R = ::waitpid(Pid, &Status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < Deadline)
      ::usleep(10000);
    // R is 0 only when the deadline ran out with the child still running. The kill shows in Status
    // as a signal and not as an exit, so the expectation below fails.
    if (R == 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Status, 0);
    }
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "writer " << Pid;
  }
  TQVMemIniFile Mem(F, true, false);
  // A lost key reads as the empty default, which equals no number, and adds 0. With all keys kept
  // the sum is 3 * 100 = 300.
  int Found = 0;
  for (int w = 0; w < Writers; ++w)
    for (int k = 0; k < Keys; ++k)
      Found +=
          Mem.ReadString("W" + std::to_string(w), "K" + std::to_string(k), "") == std::to_string(k);
  EXPECT_EQ(Found, Writers * Keys);
}
