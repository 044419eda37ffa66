// "/IMPORT=" as a user types it: CSV, INI and XML sources, what the console
// says, the exit code, and the profiles the configuration holds afterwards.
// Commands before and after runs come along only from a file of the user's
// own.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "QVUtilsSettings.h"
#include "SyncProfileInfoClass.h"
#include "SyncProfileOptions.h"

namespace {

using TSettings = std::map<std::string, std::string>;

class ImportProfilesTest : public ProgramOnFoldersTest {
protected:
  // Some settings of a stored profile of configuration File; empty when
  // there is no such profile.
  TSettings Stored(const std::string& File, const std::string& Name) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(File));
    QVUseIniRead = nullptr;
    TSettings R;
    {
      tSyncProfileInfo P(UTF8Decode(Name));
      if (P.ReadFromRegistry(false, false)) {
        R["LeftPath"] = UTF8Encode(P.StoredLeftPath);
        R["RightPath"] = UTF8Encode(P.StoredRightPath);
        R["ExecuteBefore"] = UTF8Encode(P.ExecuteBefore);
        R["ExecuteAfter"] = UTF8Encode(P.ExecuteAfter);
        R["MaxVersions"] = std::to_string(P.MaxVersions);
      }
    }
    DoneQVUtilsSettings();
    return R;
  }
  // Stores a profile into configuration File with a command before runs.
  void StoreInto(const std::string& File, const std::string& Name, const std::string& Right) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(File));
    QVUseIniRead = nullptr;
    {
      tSyncProfileInfo P(UTF8Decode(Name));
      P.StoredLeftPath = UTF8Decode(Dir + "/L/");
      P.StoredRightPath = UTF8Decode(Dir + "/" + Right + "/");
      P.ExecuteBefore = u"echo before";
      // In force only with several versions.
      P.MultipleVersions = true;
      P.MaxVersions = 7;
      P.SaveToRegistry(true);
    }
    DoneQVUtilsSettings();
  }
  // The XML export of profiles stored into a scratch configuration.
  std::string XMLOf(const std::vector<std::string>& Names) {
    const std::string Scratch = Dir + "/scratch.ini";
    std::string X = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Profiles>\n";
    for (const auto& N : Names) {
      StoreInto(Scratch, N, "X");
      QVUseIniWrite = new TQVIniFile(UTF8Decode(Scratch));
      QVUseIniRead = nullptr;
      {
        tSyncProfileInfo P(UTF8Decode(N));
        EXPECT_TRUE(P.ReadFromRegistry(false, false));
        TExportText T;
        P.FillGlobalExportFieldsNeeded(false);
        P.ExportProfile(qvefXML, false, false, false, false, false, true, T, false);
        for (const auto& L : T.Lines)
          X += L + "\n";
        tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
      }
      DoneQVUtilsSettings();
    }
    return X + "</Profiles>\n";
  }
  void WriteSource(const std::string& File, const std::string& Text, mode_t Mode) {
    WriteFileText(File, Text);
    ASSERT_EQ(chmod(File.c_str(), Mode), 0);
  }
  const std::string A = Unique("Alpha"), B = Unique("Beta");
};

struct TCase {
  const char* What;
  std::string File;
  // Text of the source file, or empty: the file is made by Make.
  std::string Text;
  mode_t Mode;
  int Exit;
  std::vector<std::string> Says;
  // Profile name -> expected settings; an empty map: no such profile.
  std::vector<std::pair<std::string, TSettings>> After;
};

TEST_F(ImportProfilesTest, SourcesAsAUserImportsThem) {
  const std::string L = Dir + "/L/", R1 = Dir + "/R1/", R2 = Dir + "/R2/";
  const std::string Header = "Name,LeftPath,RightPath,ExecuteBefore,MaxVersions\r\n";
  const std::string Rows = "\"" + A + "\"," + L + "," + R1 + ",\"echo hi\",3\r\n\"" + B + "\"," +
                           L + "," + R2 + ",,4\r\n";
  const std::string CSV = "\xEF\xBB\xBF" + Header + "Types,String,String,String,Integer\r\n" + Rows;
  const TSettings AWith{
      {"LeftPath", L}, {"RightPath", R1}, {"ExecuteBefore", "echo hi"}, {"MaxVersions", "3"}};
  TSettings AWithout = AWith;
  AWithout["ExecuteBefore"] = "";
  const TSettings BFromCSV{{"RightPath", R2}, {"ExecuteBefore", ""}, {"MaxVersions", "4"}};
  const TSettings FromFile{
      {"RightPath", Dir + "/X/"}, {"ExecuteBefore", "echo before"}, {"MaxVersions", "7"}};
  TSettings FromFileWithout = FromFile;
  FromFileWithout["ExecuteBefore"] = "";
  const std::string Src = Dir + "/src.ini";
  const std::vector<TCase> Cases = {
      {"CSV with a mark, a names row and a types row",
       Dir + "/p.csv",
       CSV,
       0600,
       ecSuccess,
       {"Importing from CSV format. Number of profiles found: 2", "Imported profile " + A,
        "Imported profile " + B, "Number of profiles imported: 2"},
       {{A, AWith}, {B, BFromCSV}}},
      {"CSV that other users may write: no commands",
       Dir + "/open.csv",
       CSV,
       0664,
       ecSuccess,
       {"may be written by other users", "Command setting not imported: ExecuteBefore",
        "Number of profiles imported: 2"},
       {{A, AWithout}}},
      {"CSV without a names row",
       Dir + "/nohead.csv",
       Rows,
       0600,
       ecProgramFailed,
       {"No column headers found in CSV file", "Number of profiles imported: 0"},
       {{A, {}}, {B, {}}}},
      {"CSV row longer than its header: the import stops",
       Dir + "/long.csv",
       Header + "\"" + A + "\"," + L + "," + R1 + ",echo hi,3\r\n",
       0600,
       ecProgramFailed,
       {"contains more column than the column headers"},
       {{A, {}}}},
      {"empty CSV",
       Dir + "/empty.csv",
       "",
       0600,
       ecProgramFailed,
       {"Importing failed to prepare."},
       {}},
      {"INI source of the user's own",
       Src,
       "",
       0600,
       ecSuccess,
       {"Imported profile " + A, "Imported profile " + B, "Number of profiles imported: 2"},
       {{A, FromFile}, {B, FromFile}}},
      {"INI source that other users may write: no commands",
       Src,
       "",
       0666,
       ecSuccess,
       {"Command setting not imported: ExecuteBefore", "Number of profiles imported: 2"},
       {{A, FromFileWithout}}},
      {"XML export of the user's own",
       Dir + "/p.xml",
       XMLOf({A, B}),
       0600,
       ecSuccess,
       {"Importing from XML format. Number of profiles found: 2", "Number of profiles imported: 2"},
       {{A, FromFile}, {B, FromFile}}},
      {"XML export that other users may write: no commands",
       Dir + "/open.xml",
       XMLOf({A}),
       0666,
       ecSuccess,
       {"Command setting not imported: ExecuteBefore"},
       {{A, FromFileWithout}}},
      {"no such file",
       Dir + "/missing.xml",
       "",
       0600,
       ecProgramFailed,
       {"Importing failed to prepare."},
       {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case on a configuration of its own.
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
    if (C.File == Src) {
      unlink(Src.c_str());
      StoreInto(Src, A, "X");
      StoreInto(Src, B, "X");
      ASSERT_EQ(chmod(Src.c_str(), C.Mode), 0);
    } else if (C.File.find("missing") == std::string::npos) {
      WriteSource(C.File, C.Text, C.Mode);
    }
    const TAppRun Got = Run({"/IMPORT=" + C.File, "/INI=" + Ini});
    EXPECT_EQ(Got.Exit, C.Exit) << Got.Output;
    for (const auto& S : C.Says)
      EXPECT_NE(Got.Output.find(S), std::string::npos) << S << "\n" << Got.Output;
    for (const auto& [Name, Want] : C.After) {
      const TSettings Have = Stored(Ini, Name);
      if (Want.empty()) {
        EXPECT_TRUE(Have.empty()) << Name;
        continue;
      }
      for (const auto& [K, V] : Want)
        EXPECT_EQ(Have.count(K) ? Have.at(K) : "(none)", V) << Name << " " << K;
    }
  }
}

// A file that names no date form reads as it was written: under the user's
// locale by older versions (en_GB: day first), in the program's fixed form
// now; both the same day.
// A value of the source that cannot be read (a date, a number) fails the
// import with a message naming the file, the profile, the key and the value,
// and no profile of the file is imported, the good one beside it neither.
TEST_F(ImportProfilesTest, AValueThatCannotBeReadImportsNothing) {
  const std::string L = Dir + "/L/", R = Dir + "/R/";
  const struct {
    const char* Key;
    const char* Value;
    const char* Ext;
  } Cases[] = {
      {"NextDateTime", "30/13/2031 03:00:00", "csv"},
      {"NextDateTime", "soon", "csv"},
      {"MaxVersions", "abc", "csv"},
      {"MaxVersions", "abc", "xml"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Key) + "=" + C.Value + " " + C.Ext);
    const std::string Src = Dir + "/bad." + C.Ext;
    if (std::string(C.Ext) == "csv")
      WriteSource(Src,
                  "Name,LeftPath,RightPath," + std::string(C.Key) + "\r\n\"" + A + "\"," + L + "," +
                      R + ",\r\n\"" + B + "\"," + L + "," + R + ",\"" + C.Value + "\"\r\n",
                  0600);
    else {
      // The export of both, B's value replaced.
      std::string X = XMLOf({A, B});
      const std::string Tag = "<" + std::string(C.Key) + ">";
      const size_t At = X.find(Tag, X.find("\"" + B + "\""));
      ASSERT_NE(At, std::string::npos) << X;
      const size_t End = X.find('<', At + Tag.size());
      X.replace(At + Tag.size(), End - At - Tag.size(), C.Value);
      WriteSource(Src, X, 0600);
    }
    TRunExtras Env;
    Env.Env = {"LANG=en_GB.UTF-8", "LC_ALL=en_GB.UTF-8"};
    const TAppRun Got =
        RunApp({"/IMPORT=" + Src, "/INI=" + Ini}, Home, Dir, std::string(), 60, Env);
    EXPECT_EQ(Got.Exit, ecProgramFailed) << Got.Output;
    for (const std::string& Part :
         {Src, "profile " + B, std::string(C.Key), "\"" + std::string(C.Value) + "\""})
      EXPECT_NE(Got.Output.find(Part), std::string::npos) << Part << "\n" << Got.Output;
    EXPECT_TRUE(Stored(Ini, A).empty()) << Got.Output;
    EXPECT_TRUE(Stored(Ini, B).empty()) << Got.Output;
  }
}

TEST_F(ImportProfilesTest, DatesReadInTheLocalesFormAndInTheFixedOne) {
  const std::string L = Dir + "/L/", R = Dir + "/R/", Src = Dir + "/dates.csv";
  WriteSource(Src,
              "Name,LeftPath,RightPath,NextDateTime\r\n\"" + A + "\"," + L + "," + R +
                  ",\"30/12/2031 03:00:00\"\r\n\"" + B + "\"," + L + "," + R +
                  ",\"2031-12-30 03:00:00\"\r\n",
              0600);
  TRunExtras Env;
  Env.Env = {"LANG=en_GB.UTF-8", "LC_ALL=en_GB.UTF-8"};
  const TAppRun Got = RunApp({"/IMPORT=" + Src, "/INI=" + Ini}, Home, Dir, std::string(), 60, Env);
  EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
  for (const std::string& Name : {A, B}) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    {
      tSyncProfileInfo P(UTF8Decode(Name));
      EXPECT_TRUE(P.ReadFromRegistry(false, false)) << Name;
      EXPECT_EQ(P.NextDateTime, EncodeDateTime(2031, 12, 30, 3, 0, 0, 0)) << Name << "\n"
                                                                          << Got.Output;
    }
    DoneQVUtilsSettings();
  }
}

// The profiles of an INI source are offered in the order of their sorted
// names, and a profile that runs by itself gets its next run when the list
// is rebuilt after the import.
// Only a regular file of a sane size is read: a FIFO nobody writes to
// hung the import, and a device or a huge file was read until memory ran
// out.
TEST_F(ImportProfilesTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const std::string Fifo = Dir + "/pipe.csv", Huge = Dir + "/huge.csv";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  {
    std::ofstream Out(Huge);
    Out << "Name,LeftPath,RightPath\r\n";
  }
  ASSERT_EQ(truncate(Huge.c_str(), MaxImportFileSize + 1), 0);
  const struct {
    std::string File, Says;
  } Cases[] = {{Fifo, "not a regular file"}, {Huge, "larger than 64 MiB"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File);
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun Got = RunApp({"/INI=" + Ini, "/IMPORT=" + C.File}, Home, Dir, {}, 30);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
    EXPECT_EQ(Got.Exit, ecProgramFailed) << Got.Output;
    EXPECT_NE(Got.Output.find(C.Says), std::string::npos) << Got.Output;
  }
}

// The private copy an INI source is read from goes with the import, also
// when reading it mended the copy (which leaves a backup and a lock file
// beside it): a folder per import stayed in the temporary folder.
TEST_F(ImportProfilesTest, INISourceLeavesNothingInTheTemporaryFolder) {
  const std::string Src = Dir + "/mended.ini", Tmp = Dir + "/tmp";
  ASSERT_EQ(mkdir(Tmp.c_str(), 0700), 0);
  StoreInto(Src, A, "X");
  {
    std::ofstream Out(Src, std::ios::app);
    Out << "[\r\nno line of an INI file\r\n";
  }
  ASSERT_EQ(chmod(Src.c_str(), 0600), 0);
  const char* Old = getenv("TMPDIR");
  const std::string Previous = Old ? Old : "";
  setenv("TMPDIR", Tmp.c_str(), 1);
  const TAppRun Got = Run({"/IMPORT=" + Src, "/INI=" + Ini});
  if (Old)
    setenv("TMPDIR", Previous.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
  EXPECT_NE(Got.Output.find("Imported profile " + A), std::string::npos) << Got.Output;
  std::vector<std::string> Left;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Tmp))
    Left.push_back(E.path().string());
  EXPECT_TRUE(Left.empty()) << Left.front();
}

TEST_F(ImportProfilesTest, INIImportRebuildsTheNextRuns) {
  const std::string Src = Dir + "/sched.ini";
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Src));
  QVUseIniRead = nullptr;
  {
    tSyncProfileInfo P(UTF8Decode(B));
    P.StoredLeftPath = UTF8Decode(Dir + "/L/");
    P.StoredRightPath = UTF8Decode(Dir + "/R/");
    P.ScheduledNormally = true;
    P.NextDateTime = 2.0; // long past
    P.SaveToRegistry(true);
    tSyncProfileInfo Q(UTF8Decode(A));
    Q.StoredLeftPath = P.StoredLeftPath;
    Q.StoredRightPath = P.StoredRightPath;
    Q.SaveToRegistry(true);
  }
  DoneQVUtilsSettings();
  chmod(Src.c_str(), 0600);
  const TDateTime Before = Now();
  const TAppRun Got = Run({"/IMPORT=" + Src, "/INI=" + Ini});
  ASSERT_EQ(Got.Exit, ecSuccess) << Got.Output;
  const size_t PA = Got.Output.find("Imported profile " + A),
               PB = Got.Output.find("Imported profile " + B);
  ASSERT_NE(PA, std::string::npos) << Got.Output;
  ASSERT_NE(PB, std::string::npos) << Got.Output;
  EXPECT_LT(PA, PB) << "in the order of the names";
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  {
    tSyncProfileInfo P(UTF8Decode(B));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_GE(P.NextDateTime, Before - 1.0 / 1440) << "the next run was computed again";
  }
  DoneQVUtilsSettings();
}

} // namespace
