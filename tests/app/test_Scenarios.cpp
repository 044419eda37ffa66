// Whole runs kept as data: each folder below fixtures/scenarios is one case,
// run by the program as a user runs it. A case folder holds
//   profile    the ADD parameters of its profile, one per line
//   before     the trees of both sides before the first run
//   runN       what run N must end with ("exit N", "says TEXT" on standard
//              output, "warns TEXT" on standard error, "not TEXT" on neither)
//   afterN     the trees of both sides after run N (every entry, nothing more)
//   changeN    the changes made before run N (N > 1)
// Tree lines: "left/a.txt = bytes @time", "left/sub/", "left/ln -> target",
// and in changes "- left/a.txt" to remove an entry and "left/a => left/b" to
// rename one (it keeps its inode and time). Names and bytes take the
// escapes \n \t \\ \xHH; an expected name may hold * and ?, an expected
// file "= *" any bytes. A time is
// "@2021-03-04T05:06:07" (UTC; a file's may end in a fraction ".25"), "@now"
// (the coming second), "@now-60"; files made without one get
// 2020-01-01T00:00:00 plus an hour per run before them. " %0640" after an
// entry gives its mode. Expected entries without a time or mode are
// compared without them.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "AppTestSupport.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

// The checkout's scenario folder: ctest names the fixtures; a listing of
// the tests (at build time) has the checkout CMake named.
std::string ScenarioRoot() {
  if (const char* Dir = std::getenv("QV_FIXTURES"); Dir && *Dir)
    return std::string(Dir) + "/scenarios";
  return std::string(TestSourceDir()) + "/tests/app/fixtures/scenarios";
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> R;
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(ScenarioRoot(), Ec))
    if (E.is_directory()) R.push_back(E.path().filename().string());
  std::sort(R.begin(), R.end());
  return R;
}

std::vector<std::string> Lines(const std::string& File) {
  std::vector<std::string> R;
  std::ifstream In(File);
  for (std::string L; std::getline(In, L);) {
    while (!L.empty() && L.back() == '\r')
      L.pop_back();
    const size_t First = L.find_first_not_of(' ');
    if (First == std::string::npos || L[First] == '#') continue;
    R.push_back(L.substr(First));
  }
  return R;
}

std::string Unescape(std::string_view S) {
  std::string R;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] != '\\' || I + 1 == S.size()) {
      R += S[I];
      continue;
    }
    const char C = S[++I];
    if (C == 'n')
      R += '\n';
    else if (C == 't')
      R += '\t';
    else if (C == 'x' && I + 2 < S.size()) {
      R += char(std::stoi(std::string(S.substr(I + 1, 2)), nullptr, 16));
      I += 2;
    } else
      R += C;
  }
  return R;
}

std::string Escape(std::string_view S) {
  std::string R;
  for (const unsigned char C : S) {
    if (C == '\n')
      R += "\\n";
    else if (C == '\\')
      R += "\\\\";
    else if (C < 0x20 || C >= 0x7f) {
      char B[5];
      std::snprintf(B, sizeof B, "\\x%02x", C);
      R += B;
    } else
      R += char(C);
  }
  return R;
}

enum class TKind { File, Folder, Link, Remove, Rename };

struct TEntry {
  TKind Kind = TKind::File;
  std::string Side, Path; // Side "left" or "right", Path below it
  std::string Bytes;      // a file's bytes, a link's target
  std::optional<time_t> Time;
  long TimeNs = 0; // a written file's fraction of its second; not compared
  std::optional<mode_t> Mode;
};

// "@..." as seconds since the epoch.
time_t ParseTime(const std::string& T, const std::string& Where) {
  // "now" is the coming whole second: a time cut to the second could lie
  // before the end of a run that ended in this second.
  if (T.rfind("now", 0) == 0)
    return std::time(nullptr) + 1 + (T.size() > 3 ? std::stol(T.substr(3)) : 0);
  std::tm Tm{};
  if (!strptime(T.c_str(), "%Y-%m-%dT%H:%M:%S", &Tm)) throw std::runtime_error("bad time " + Where);
  return timegm(&Tm);
}

TEntry ParseLine(const std::string& L, const std::string& Where) {
  TEntry E;
  std::string Rest = L;
  if (Rest.rfind("- ", 0) == 0) {
    E.Kind = TKind::Remove;
    Rest = Rest.substr(2);
  }
  // Trailing " @time" and " %mode" belong to the entry, not to its bytes.
  for (size_t Sp; (Sp = Rest.rfind(' ')) != std::string::npos && Sp + 1 < Rest.size();) {
    const std::string Tok = Rest.substr(Sp + 1);
    if (Tok[0] == '@') {
      // "@2021-03-04T05:06:07.25": a fraction of the second for the file.
      std::string T = Tok.substr(1);
      if (const size_t Dot = T.find('.'); Dot != std::string::npos) {
        const std::string F = (T.substr(Dot + 1) + "000000000").substr(0, 9);
        if (F.find_first_not_of("0123456789") != std::string::npos)
          throw std::runtime_error("bad time " + Where);
        E.TimeNs = std::stol(F);
        T.erase(Dot);
      }
      E.Time = ParseTime(T, Where);
    } else if (Tok[0] == '%' && Tok.size() >= 4 &&
               Tok.find_first_not_of("01234567", 1) == std::string::npos)
      E.Mode = mode_t(std::stoul(Tok.substr(1), nullptr, 8));
    else
      break;
    Rest.erase(Sp);
  }
  std::string Name = Rest;
  if (const size_t To = Rest.find(" => "); To != std::string::npos && E.Kind != TKind::Remove) {
    E.Kind = TKind::Rename;
    Name = Rest.substr(0, To);
    E.Bytes = Unescape(Rest.substr(To + 4));
  } else if (const size_t Eq = Rest.find(" = ");
             Eq != std::string::npos && E.Kind != TKind::Remove) {
    Name = Rest.substr(0, Eq);
    const std::string Value = Rest.substr(Eq + 3);
    E.Bytes = Unescape(Value == "\"\"" ? std::string() : Value);
  } else if (Rest.size() > 2 && Rest.compare(Rest.size() - 2, 2, " =") == 0 &&
             E.Kind != TKind::Remove) {
    Name = Rest.substr(0, Rest.size() - 2); // "= @time": empty bytes
  } else if (const size_t Arrow = Rest.find(" -> "); Arrow != std::string::npos) {
    E.Kind = TKind::Link;
    Name = Rest.substr(0, Arrow);
    E.Bytes = Unescape(Rest.substr(Arrow + 4));
  } else if (E.Kind != TKind::Remove) {
    if (Rest.back() != '/') throw std::runtime_error("no entry in " + Where + ": " + L);
    E.Kind = TKind::Folder;
  }
  while (!Name.empty() && Name.back() == '/')
    Name.pop_back();
  const size_t Slash = Name.find('/');
  E.Side = Name.substr(0, Slash);
  if ((E.Side != "left" && E.Side != "right") || Slash == std::string::npos)
    throw std::runtime_error("a tree line begins with left/ or right/ in " + Where + ": " + L);
  E.Path = Unescape(Name.substr(Slash + 1));
  return E;
}

std::vector<TEntry> ReadTree(const std::string& File) {
  std::vector<TEntry> R;
  const auto Ls = Lines(File);
  for (size_t I = 0; I < Ls.size(); ++I)
    R.push_back(ParseLine(Ls[I], File + ":" + std::to_string(I + 1)));
  return R;
}

void SetTime(const std::string& P, time_t T, long Ns = 0) {
  const timespec Ts[2] = {{T, Ns}, {T, Ns}};
  if (utimensat(AT_FDCWD, P.c_str(), Ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + P);
}

// Makes the entries below Dir; files without a time get Default. Folder
// times are set after their contents.
void Apply(const std::string& Dir, const std::vector<TEntry>& Tree, time_t Default) {
  std::vector<std::pair<std::string, time_t>> FolderTimes;
  std::vector<std::pair<std::string, mode_t>> Modes;
  for (const TEntry& E : Tree) {
    const fs::path P = fs::path(Dir) / E.Side / E.Path;
    std::error_code Ec;
    if (E.Kind == TKind::Rename) {
      const fs::path To = fs::path(Dir) / E.Bytes;
      fs::create_directories(To.parent_path(), Ec);
      if (::rename(P.c_str(), To.c_str()) != 0)
        throw std::runtime_error("cannot rename " + P.string());
      continue;
    }
    if (E.Kind == TKind::Remove) {
      if (fs::remove_all(P, Ec) == 0 || Ec)
        throw std::runtime_error("nothing to remove at " + P.string());
      continue;
    }
    fs::create_directories(P.parent_path(), Ec);
    if (E.Kind == TKind::Folder) {
      fs::create_directories(P, Ec);
      if (E.Time) FolderTimes.emplace_back(P, *E.Time);
      if (E.Mode) Modes.emplace_back(P, *E.Mode);
    } else if (E.Kind == TKind::Link) {
      fs::remove(P, Ec);
      if (symlink(E.Bytes.c_str(), P.c_str()) != 0)
        throw std::runtime_error("cannot link " + P.string());
    } else {
      if (!WriteFileText(P, E.Bytes)) throw std::runtime_error("cannot write " + P.string());
      SetTime(P, E.Time.value_or(Default), E.Time ? E.TimeNs : 0);
      if (E.Mode) Modes.emplace_back(P, *E.Mode);
    }
  }
  for (const auto& [P, T] : FolderTimes)
    SetTime(P, T);
  // Modes last: a read-only folder takes no more entries.
  for (auto It = Modes.rbegin(); It != Modes.rend(); ++It)
    if (chmod(It->first.c_str(), It->second) != 0)
      throw std::runtime_error("cannot set the mode of " + It->first);
}

// Every entry below Dir/Side, links not followed.
void List(const std::string& Base, const std::string& Side, const std::string& Rel,
          std::vector<TEntry>& Out) {
  const std::string Dir = Base + "/" + Side + (Rel.empty() ? "" : "/" + Rel);
  DIR* D = opendir(Dir.c_str());
  if (!D) throw std::runtime_error("cannot list " + Dir);
  std::vector<std::string> Names;
  while (const dirent* De = readdir(D))
    if (std::string_view(De->d_name) != "." && std::string_view(De->d_name) != "..")
      Names.emplace_back(De->d_name);
  closedir(D);
  std::sort(Names.begin(), Names.end());
  for (const std::string& N : Names) {
    TEntry E;
    E.Side = Side;
    E.Path = Rel.empty() ? N : Rel + "/" + N;
    const std::string Full = Dir + "/" + N;
    struct stat St {};
    if (lstat(Full.c_str(), &St) != 0) throw std::runtime_error("cannot stat " + Full);
    E.Time = St.st_mtime;
    E.Mode = St.st_mode & 07777;
    if (S_ISDIR(St.st_mode)) {
      E.Kind = TKind::Folder;
      Out.push_back(E);
      List(Base, Side, E.Path, Out);
      continue;
    }
    if (S_ISLNK(St.st_mode)) {
      E.Kind = TKind::Link;
      E.Bytes = fs::read_symlink(Full).string();
    } else {
      E.Bytes = ReadFileText(Full);
    }
    Out.push_back(E);
  }
}

std::string Show(const TEntry& E) {
  std::string R = E.Side + "/" + Escape(E.Path);
  if (E.Kind == TKind::Folder)
    R += "/";
  else if (E.Kind == TKind::Link)
    return R + " -> " + Escape(E.Bytes);
  else
    R += " = " + Escape(E.Bytes);
  char B[40];
  if (E.Mode) {
    std::snprintf(B, sizeof B, " %%%04o", unsigned(*E.Mode));
    R += B;
  }
  if (E.Time) {
    std::tm Tm{};
    gmtime_r(&*E.Time, &Tm);
    std::strftime(B, sizeof B, " @%Y-%m-%dT%H:%M:%S", &Tm);
    R += B;
  }
  return R;
}

bool Matches(const TEntry& Want, const TEntry& Have) {
  if (Want.Side != Have.Side || Want.Kind != Have.Kind) return false;
  if (Want.Bytes != Have.Bytes && !(Want.Kind == TKind::File && Want.Bytes == "*")) return false;
  if (Want.Time && Want.Time != Have.Time) return false;
  if (Want.Mode && Want.Kind != TKind::Link && Want.Mode != Have.Mode) return false;
  return Want.Path == Have.Path || fnmatch(Want.Path.c_str(), Have.Path.c_str(), FNM_PATHNAME) == 0;
}

// The differences between the expected and the actual trees, one per line.
std::string CompareTrees(const std::vector<TEntry>& Want, std::vector<TEntry> Have) {
  std::string R;
  // Exact names first, so that a pattern takes only what is left.
  std::vector<const TEntry*> Order;
  for (const TEntry& W : Want)
    Order.push_back(&W);
  std::stable_partition(Order.begin(), Order.end(), [](const TEntry* W) {
    return W->Path.find_first_of("*?") == std::string::npos;
  });
  for (const TEntry* W : Order) {
    const auto It =
        std::find_if(Have.begin(), Have.end(), [W](const TEntry& H) { return Matches(*W, H); });
    if (It == Have.end()) {
      R += "  missing: " + Show(*W) + "\n";
      continue;
    }
    Have.erase(It);
  }
  for (const TEntry& H : Have)
    R += "  not expected: " + Show(H) + "\n";
  return R;
}

// Each case runs as the test's user and, where the test is root, as uid
// 65534 over folders of that user.
constexpr std::string_view NobodySuffix = "_as_65534";

std::vector<std::string> CaseVariants() {
  std::vector<std::string> R;
  for (const std::string& C : CaseNames()) {
    R.push_back(C);
    R.push_back(C + std::string(NobodySuffix));
  }
  return R;
}

void ChownTree(const std::string& Dir, uid_t Id) {
  if (lchown(Dir.c_str(), Id, Id) != 0) throw std::runtime_error("cannot chown " + Dir);
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    if (lchown(E.path().c_str(), Id, Id) != 0)
      throw std::runtime_error("cannot chown " + E.path().string());
}

class Scenario : public ::testing::TestWithParam<std::string> {
protected:
  TempDir Tmp{"qvscen"};
};

QV_DATABASE_SUITE(Scenario);

TEST_P(Scenario, RunsAsItsFilesSay) {
  std::string CaseName = GetParam();
  const bool AsNobody = CaseName.size() > NobodySuffix.size() &&
                        CaseName.compare(CaseName.size() - NobodySuffix.size(), NobodySuffix.size(),
                                         NobodySuffix) == 0;
  if (AsNobody) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as uid 65534";
    CaseName.resize(CaseName.size() - NobodySuffix.size());
  }
  const std::string Case = ScenarioRoot() + "/" + CaseName;
  std::string Dir = Tmp.path();
  if (AsNobody) {
    Dir = NobodyFolder() + "/" + CaseName;
    ASSERT_EQ(mkdir(Dir.c_str(), 0700), 0) << Dir;
  }
  const std::string Ini = Dir + "/q.ini", Home = Dir + "/home";
  for (const char* D : {"left", "right", "logs", "db", "home"})
    mkdir((Dir + "/" + D).c_str(), 0700);
  WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
  const time_t Base = 1577836800; // 2020-01-01T00:00:00Z
  Apply(Dir, ReadTree(Case + "/before"), Base);
  // The program as the case's user, over folders of that user.
  // Standard error apart: warnings go there, progress and summary do not.
  TRunExtras Apart;
  Apart.SeparateErrors = true;
  const auto Program = [&](const std::vector<std::string>& Args) {
    if (!AsNobody) return RunApp(Args, Home, Dir, std::string(), 60, Apart);
    ChownTree(Dir, 65534);
    std::vector<std::string> A{"--reuid=65534", "--regid=65534", "--clear-groups",
                               ProgramUnderTestPath()};
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram("/usr/bin/setpriv", A, Home, Dir, std::string(), 60, Apart);
  };

  // A profile name of this process: profile locks are machine-wide.
  const std::string Name = GetParam() + " " + std::to_string(getpid());
  std::vector<std::string> Add{"ADD", "/NEWNAME=" + Name, "/LEFT=" + Dir + "/left/",
                               "/RIGHT=" + Dir + "/right/", "/INI=" + Ini};
  for (const std::string& L : Lines(Case + "/profile"))
    Add.push_back(L);
  const TAppRun Made = Program(Add);
  ASSERT_EQ(Made.Exit, 0) << "ADD: " << Made.Output;

  int Runs = 0;
  for (int N = 1; fs::exists(Case + "/run" + std::to_string(N)); ++N, ++Runs) {
    const std::string K = std::to_string(N);
    SCOPED_TRACE("run " + K);
    if (N > 1 && fs::exists(Case + "/change" + K))
      Apply(Dir, ReadTree(Case + "/change" + K), Base + 3600 * (N - 1));
    const TAppRun R = Program({"/INI=" + Ini, "/RUN=" + Name});
    const std::string Both = "standard output:\n" + R.Output + "standard error:\n" + R.Errors;
    for (const std::string& L : Lines(Case + "/run" + K)) {
      if (L.rfind("exit ", 0) == 0)
        EXPECT_EQ(R.Exit, std::stoi(L.substr(5))) << Both;
      else if (L.rfind("says ", 0) == 0)
        EXPECT_NE(R.Output.find(L.substr(5)), std::string::npos) << L << "\n" << Both;
      else if (L.rfind("warns ", 0) == 0)
        EXPECT_NE(R.Errors.find(L.substr(6)), std::string::npos) << L << "\n" << Both;
      else if (L.rfind("not ", 0) == 0)
        EXPECT_EQ((R.Output + R.Errors).find(L.substr(4)), std::string::npos) << L << "\n" << Both;
      else
        ADD_FAILURE() << "unknown line in run" << K << ": " << L;
    }
    if (!fs::exists(Case + "/after" + K)) continue;
    std::vector<TEntry> Have;
    List(Dir, "left", "", Have);
    List(Dir, "right", "", Have);
    const std::string Diff = CompareTrees(ReadTree(Case + "/after" + K), Have);
    EXPECT_TRUE(Diff.empty()) << "trees after run " << K << ":\n" << Diff << Both;
  }
  EXPECT_GT(Runs, 0) << "a case needs run1";
}

INSTANTIATE_TEST_SUITE_P(Cases, Scenario, ::testing::ValuesIn(CaseVariants()),
                         [](const ::testing::TestParamInfo<std::string>& I) { return I.param; });

// The format itself: escapes, times, patterns and what a comparison names;
// and the cases were found at all.
TEST(ScenarioFormat, LinesEscapesAndComparisons) {
  EXPECT_FALSE(CaseNames().empty()) << ScenarioRoot();
  const TEntry F = ParseLine("left/caf\\xc3\\xa9.txt = a\\nb @2021-03-04T05:06:07", "t");
  EXPECT_EQ(F.Path, "caf\xc3\xa9.txt");
  EXPECT_EQ(F.Bytes, "a\nb");
  EXPECT_EQ(F.Time, time_t(1614834367));
  EXPECT_EQ(ParseLine("right/sub/", "t").Kind, TKind::Folder);
  const TEntry D = ParseLine("right/sub/ %0750 @2021-03-04T05:06:07", "t");
  EXPECT_EQ(D.Kind, TKind::Folder);
  EXPECT_EQ(D.Path, "sub");
  EXPECT_EQ(D.Mode, mode_t(0750));
  EXPECT_EQ(D.Time, time_t(1614834367));
  EXPECT_EQ(ParseLine("left/e = @now", "t").Bytes, "");
  EXPECT_EQ(ParseLine("right/ln -> ../x", "t").Bytes, "../x");
  EXPECT_EQ(ParseLine("- left/a", "t").Kind, TKind::Remove);
  EXPECT_EQ(ParseLine("left/a => left/b/c", "t").Bytes, "left/b/c");
  EXPECT_EQ(ParseLine("left/e = \"\"", "t").Bytes, "");
  EXPECT_THROW(ParseLine("middle/a = x", "t"), std::runtime_error);
  const std::vector<TEntry> Want{ParseLine("right/a*.txt = x", "t"),
                                 ParseLine("right/a.txt = y", "t")};
  std::vector<TEntry> Have{ParseLine("right/a.txt = y", "t"),
                           ParseLine("right/a (1).txt = x", "t")};
  EXPECT_EQ(CompareTrees(Want, Have), "");
  Have.push_back(ParseLine("right/b = z", "t"));
  EXPECT_EQ(CompareTrees(Want, Have), "  not expected: right/b = z\n");
  EXPECT_EQ(CompareTrees(Want, {}), "  missing: right/a.txt = y\n  missing: right/a*.txt = x\n");
}

} // namespace
