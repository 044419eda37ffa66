// The program's own manual: "--help" and the man page, both made from one
// text, name every verb and switch the parser knows and every exit code; the
// manual's settings reference names every setting of the profile table and
// every program setting "SET" stores.
#include <fstream>
#include <set>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "ExitCodes.h"
#include "SyncProfileInfoClass.h"
#include "SyncProfileSharedClass.h"

namespace {

// The words of Text as a reader sees them: split at blanks and punctuation
// that never stands in a switch.
std::set<std::string> Words(const std::string& Text) {
  std::set<std::string> W;
  std::string Cur;
  for (const char C : Text + " ") {
    if (C == ' ' || C == '\n' || C == ',' || C == ';' || C == '(' || C == ')' || C == '[' ||
        C == ']' || C == '|' || C == '"') {
      if (!Cur.empty()) W.insert(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  return W;
}

// A switch with a value ("/RUN=") stands as the start of a word
// ("/RUN=<profile>"), any other as a whole word.
bool Names(const std::set<std::string>& W, const std::string& Switch) {
  if (Switch.back() != '=') return W.count(Switch) > 0;
  for (const std::string& Word : W)
    if (Word.compare(0, Switch.size(), Switch) == 0) return true;
  return false;
}

// The man page's text without roff's escapes of "-" and "\".
std::string ManText(const std::string& Roff) {
  std::string T;
  for (size_t I = 0; I < Roff.size(); ++I) {
    if (Roff[I] == '\\' && I + 1 < Roff.size() && Roff[I + 1] == '-') {
      T += '-';
      ++I;
    } else if (Roff[I] == '\\' && I + 1 < Roff.size() && Roff[I + 1] == 'e') {
      T += '\\';
      ++I;
    } else {
      T += Roff[I];
    }
  }
  return T;
}

// The lines of Text's section Heading (a line of its own) up to the next
// blank line.
std::vector<std::string> SectionLines(const std::string& Text, const std::string& Heading) {
  std::vector<std::string> L;
  const size_t At = Text.find("\n" + Heading + "\n");
  if (At == std::string::npos) return L;
  for (size_t From = At + Heading.size() + 2; From < Text.size();) {
    const size_t End = Text.find('\n', From);
    const std::string Line = Text.substr(From, End - From);
    if (Line.empty()) break;
    L.push_back(Line);
    if (End == std::string::npos) break;
    From = End + 1;
  }
  return L;
}

std::string Utf8(const char16_t* S) {
  return UTF8Encode(UnicodeString(S));
}

TEST(ProgramManual, HelpAndManPageNameEveryVerbSwitchAndExitCode) {
  TempDir Tmp{"qvmanual"};
  const TAppRun Help = RunApp({"--help"}, Tmp.path(), Tmp.path());
  ASSERT_EQ(Help.Exit, ecSuccess) << Help.Output;
  const std::string Prog = ProgramUnderTestPath();
  const std::string Man = ReadFileText(Prog.substr(0, Prog.find_last_of('/')) + "/QuorvantaCL.1");
  ASSERT_FALSE(Man.empty()) << "no man page beside " << Prog;
  EXPECT_EQ(Man.compare(0, 4, ".TH "), 0) << Man.substr(0, 200);
  const std::set<std::string> InHelp = Words(Help.Output), InMan = Words(ManText(Man));
  for (const TSwitchInfo& S : KnownSwitches()) {
    const std::string Switch = Utf8(S.Text);
    EXPECT_TRUE(Names(InHelp, Switch)) << Switch << " is not in --help:\n" << Help.Output;
    EXPECT_TRUE(Names(InMan, Switch)) << Switch << " is not in the man page";
  }
  // Each exit code has a line of its own in the list.
  const std::vector<std::string> Codes = SectionLines(Help.Output, "Exit codes:");
  for (int Code = ecSuccess; Code <= ecSourceEmpty; ++Code) {
    const std::string Start = "  " + std::to_string(Code) + " ";
    bool Listed = false;
    for (const std::string& L : Codes)
      Listed = Listed || L.compare(0, Start.size(), Start) == 0;
    EXPECT_TRUE(Listed) << "exit code " << Code << " is not in --help:\n" << Help.Output;
    EXPECT_NE(Man.find("\n.B " + std::to_string(Code) + "\n"), std::string::npos)
        << "exit code " << Code << " is not in the man page";
  }
  // Each line fits a terminal of 80 columns.
  std::istringstream Lines(Help.Output);
  for (std::string L; std::getline(Lines, L);)
    EXPECT_LE(L.size(), 80u) << L;
}

// The names in the first column of the manual's settings reference.
std::set<std::string> ReferenceNames(const std::string& Readme, std::string& Why) {
  std::set<std::string> Names;
  const std::string Begin = "<!-- settings reference: begin -->";
  const std::string End = "<!-- settings reference: end -->";
  const size_t From = Readme.find(Begin), To = Readme.find(End);
  if (From == std::string::npos || To == std::string::npos || To < From) {
    Why = "docs/settings-reference.md has no settings reference between " + Begin + " and " + End;
    return Names;
  }
  std::istringstream In(Readme.substr(From, To - From));
  for (std::string Line; std::getline(In, Line);) {
    if (Line.compare(0, 3, "| `") != 0) continue;
    const size_t Close = Line.find('`', 3);
    if (Close != std::string::npos) Names.insert(Line.substr(3, Close - 3));
  }
  return Names;
}

// The reference as the tables make it: a row per setting.
std::string GeneratedReference() {
  std::string R = "### Profile settings\n\n"
                  "| setting | short name | default | what it is | group |\n"
                  "|---|---|---|---|---|\n";
  auto Cell = [](const char16_t* S) {
    std::string T = S ? Utf8(S) : std::string();
    std::string Out;
    for (const char C : T)
      Out += C == '|' ? std::string("\\|") : std::string(1, C);
    return Out;
  };
  for (const tSettingRow& Row : ProfileSettingRows()) {
    if (!Row.Name) continue;
    const std::string Short = Cell(Row.ShortName);
    const std::string Default = Cell(Row.Default);
    R += "| `" + Cell(Row.Name) + "` | " + (Short.empty() ? "" : "`" + Short + "`") + " | " +
         (Default.empty() ? "" : "`" + Default + "`") + " | " + Cell(Row.Description) + " | " +
         Cell(Row.Category) + " |\n";
  }
  R += "\n### Program settings (SET, section Main)\n\n"
       "| setting | what it is |\n"
       "|---|---|\n";
  for (const char16_t* N : ProgramSettingNames())
    R += "| `" + Utf8(N) + "` | |\n";
  return R;
}

TEST(ProgramManual, TheReferenceNamesEverySetting) {
  const std::string Readme = ReadFileText(SourceFolder() + "/docs/settings-reference.md");
  ASSERT_FALSE(Readme.empty()) << SourceFolder();
  // The reference as the tables make it, for a new setting's row.
  const std::string Prog = ProgramUnderTestPath();
  const std::string Made = Prog.substr(0, Prog.find_last_of('/')) + "/settings-reference.md";
  {
    std::ofstream Out(Made);
    Out << GeneratedReference();
  }
  std::string Why;
  const std::set<std::string> Listed = ReferenceNames(Readme, Why);
  ASSERT_TRUE(Why.empty()) << Why;
  std::set<std::string> Known;
  for (const tSettingRow& Row : ProfileSettingRows())
    if (Row.Name) Known.insert(Utf8(Row.Name));
  for (const char16_t* N : ProgramSettingNames())
    Known.insert(Utf8(N));
  for (const std::string& Name : Known)
    EXPECT_EQ(Listed.count(Name), 1u)
        << Name << " is missing from docs/settings-reference.md; " << Made << " has its row";
  // The passwords "SET" takes and the remote service's numbered settings are
  // rows of their own.
  for (const std::string& Name : Listed) {
    std::string Upper = Name;
    for (char& C : Upper)
      C = char(toupper(static_cast<unsigned char>(C)));
    EXPECT_TRUE(Known.count(Name) > 0 || Upper.find("PASS") != std::string::npos ||
                Upper.rfind("REMOTESERVICE", 0) == 0 || Upper.rfind("WEB", 0) == 0 ||
                Upper == "CERT")
        << Name << " is in docs/settings-reference.md but the program has no such "
        << "setting";
  }
}

} // namespace
