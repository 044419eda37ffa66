// The program's own manual: "--help" and the man page, both made from one
// text, name every verb and switch the parser knows and every exit code; the
// manual's settings reference names every setting of the profile table and
// every program setting "SET" stores.
#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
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
  // Characters collect in Cur until a separator closes the word. "=", "<", ">", "/" and "-" are no
  // separators, so "[/RUN=<profile>]" gives the one word "/RUN=<profile>". A "." or ":" stays
  // attached too, so a switch written right before one is not found as a whole word.
  std::set<std::string> W;
  std::string Cur;
  // The added blank closes the last word, which would otherwise be lost when Text ends without a
  // separator.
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
  // Switch must not be empty, as back() needs a character. Matching the whole word keeps a longer
  // switch that merely begins with this one from counting as its mention.
  if (Switch.back() != '=') return W.count(Switch) > 0;
  // compare() looks at no more characters than Word has, so a word shorter than Switch is simply
  // unequal.
  for (const std::string& Word : W)
    if (Word.compare(0, Switch.size(), Switch) == 0) return true;
  return false;
}

// The man page's text without roff's escapes of "-" and "\".
std::string ManText(const std::string& Roff) {
  // Turns "\-\-help" into "--help" so that Words finds the switches as the parser spells them.
  // Other escapes, such as font changes, stay as they are, and so does a backslash at the very
  // end.
  std::string T;
  for (size_t I = 0; I < Roff.size(); ++I) {
    if (Roff[I] == '\\' && I + 1 < Roff.size() && Roff[I + 1] == '-') {
      T += '-';
      // Steps over the second character of the escape, which would otherwise be added once more by
      // the next round.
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
  // The line break in front means that a heading on the very first line of Text is not found. The
  // 2 added to From below counts both line breaks, so the section starts at the line after the
  // heading.
  const size_t At = Text.find("\n" + Heading + "\n");
  if (At == std::string::npos) return L;
  for (size_t From = At + Heading.size() + 2; From < Text.size();) {
    const size_t End = Text.find('\n', From);
    // On a last line without a line break End is npos; the length is then huge and substr cuts it
    // to what is left.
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
  // Stops the test here, because the help text of a failed run would only produce one misleading
  // failure for each switch and code.
  ASSERT_EQ(Help.Exit, ecSuccess) << Help.Output;
  const std::string Prog = ProgramUnderTestPath();
  const std::string Man = ReadFileText(Prog.substr(0, Prog.find_last_of('/')) + "/QuorvantaCL.1");
  ASSERT_FALSE(Man.empty()) << "no man page beside " << Prog;
  EXPECT_EQ(Man.compare(0, 4, ".TH "), 0) << Man.substr(0, 200);
  // Only the words for the switches come from the unescaped man page; the exit codes below are
  // looked up in the raw roff text, where their ".B" lines stand.
  const std::set<std::string> InHelp = Words(Help.Output), InMan = Words(ManText(Man));
  for (const TSwitchInfo& S : KnownSwitches()) {
    const std::string Switch = Utf8(S.Text);
    EXPECT_TRUE(Names(InHelp, Switch)) << Switch << " is not in --help:\n" << Help.Output;
    EXPECT_TRUE(Names(InMan, Switch)) << Switch << " is not in the man page";
  }
  // Each exit code has a line of its own in the list.
  const std::vector<std::string> Codes = SectionLines(Help.Output, "Exit codes:");
  // Counts through the numbers from ecSuccess to ecSourceEmpty, so it relies on the codes having
  // no gaps. A code added after ecSourceEmpty is checked only once this bound is moved to it.
  for (int Code = ecSuccess; Code <= ecSourceEmpty; ++Code) {
    // The blank after the number keeps code 1 from being satisfied by the line of code 10: "  1 "
    // does not begin "  10 ".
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
  // size() counts bytes, so a letter stored in several bytes uses up more than one of the 80.
  for (std::string L; std::getline(Lines, L);)
    EXPECT_LE(L.size(), 80u) << L;
}

// The type of a setting as the reference names it.
std::string TypeWords(TQVTypes T) {
  // Types that differ only in how they are stored share a word, as the three whole-number types
  // do. A new type that is not a choice needs a case here, or its type cell comes out empty.
  switch (T) {
  case qvtypeBoolean:
    return "yes/no";
  case qvtypeInteger:
  case qvtypeInt64:
  case qvtypeByte:
    return "number";
  case qvtypeFloat:
    return "decimal number";
  case qvtypeTDateTime:
    return "date and time";
  case qvTypeTimeDuration:
    return "duration";
  case qvtypeTime:
    return "time of day";
  case qvTypeDate:
    return "date";
  case qvtypeString:
  case qvtypeansistring:
    return "text";
  case qvtypePasswordString:
    return "password";
  case qvtypePathString:
    return "path";
  case qvtypestringlist:
    return "list of texts";
  case qvtypeTristate:
    return "yes/no/mixed";
  case qvtypeTFTPSettings:
    return "side settings";
  case qvtypeTSSHOptions:
    return "SSH settings";
  case qvtypeTNetworkConnections:
    return "network connection";
  case qvtypeAdditionalTimesArray:
    return "five times";
  case qvtypeAdditionalTimesBooleanArray:
    return "five yes/no";
  case qvtypeWeekdays:
    return "weekdays";
  default:
    // A type with a list of value names is a choice; its values are spelled out by ValueWords and
    // explained in the choices table.
    return QVEnumNames(T).empty() ? std::string() : "choice";
  }
}

// The values a setting takes, as the reference names them.
std::string ValueWords(const tSettingRow& Row) {
  // The order of the tests matters: a range known for the setting wins over the general words for
  // its type. An integer with Min 1, Max 60 and Also 0 reads "1 to 60 or 0", while one without a
  // range reads "a whole number". A negative Also adds nothing.
  int64_t Min = 0, Max = 0, Also = -1;
  if (SettingRangeOf(Row.Name, Min, Max, Also)) {
    // INT64_MAX stands for no upper limit, so Min 0 gives "0 to any larger" instead of a 19-digit
    // number.
    std::string V = std::to_string(Min) + " to " +
                    (Max == INT64_MAX ? std::string("any larger") : std::to_string(Max));
    if (Also >= 0) V += " or " + std::to_string(Also);
    return V;
  }
  // Answered before the name lists are asked, so the words for a yes/no setting do not depend on
  // them.
  if (Row.Type == qvtypeBoolean) return "`Yes`, `No`";
  const std::vector<UnicodeString>& Names = QVEnumNames(Row.Type);
  if (!Names.empty()) {
    // An empty V marks the first name, so the comma goes only between names: "`A`, `B`".
    std::string V;
    for (const UnicodeString& N : Names)
      V += (V.empty() ? "" : ", ") + ("`" + UTF8Encode(N) + "`");
    return V;
  }
  switch (Row.Type) {
  case qvtypeInteger:
    return "a whole number";
  case qvtypeInt64:
    return "a whole number (64 bits)";
  case qvtypeByte:
    return "0 to 255";
  case qvtypeFloat:
    return "a number";
  case qvtypeTDateTime:
    return "\"yyyy-mm-dd hh:nn:ss\"";
  case qvTypeTimeDuration:
  case qvtypeTime:
    return "\"hh:nn:ss\"";
  case qvTypeDate:
    return "\"yyyy-mm-dd\"";
  case qvtypePasswordString:
    return "only as `-` or `@file`";
  case qvtypePathString:
    return "an absolute path or a URL";
  case qvtypestringlist:
    return "texts, one a line";
  // Types with no words of their own end here, among them the compound ones such as the side
  // settings and the weekdays.
  default:
    return "a text";
  }
}

// Escapes "|" so that a value cannot open a new column: "a|b" becomes "a\|b". RowCells leaves the
// escape in place, so a cell read back from a table equals what was written and must not be passed
// through here again.
std::string Cell(const std::string& S) {
  std::string Out;
  for (const char C : S)
    Out += C == '|' ? std::string("\\|") : std::string(1, C);
  return Out;
}

// The cells of a table row "| a | b |", without their blanks ("\|" stays
// in its cell).
std::vector<std::string> RowCells(const std::string& Row) {
  // Starts at 1 to skip the leading bar; from there each bar closes a cell, so "| `A` | - |" gives
  // "`A`" and "-". Text after the last bar belongs to no cell, which is why a row has to end with
  // one.
  std::vector<std::string> C;
  std::string Cur;
  for (size_t I = 1; I < Row.size(); ++I) {
    // Tested before the plain bar, as otherwise the bar of "\|" would split the cell.
    if (Row[I] == '\\' && I + 1 < Row.size() && Row[I + 1] == '|') {
      Cur += "\\|";
      ++I;
    } else if (Row[I] == '|') {
      // A cell of blanks only has no first character to find and becomes an empty string, so it
      // still counts as a column and the later cells keep their index.
      const size_t B = Cur.find_first_not_of(' '), E = Cur.find_last_not_of(' ');
      C.push_back(B == std::string::npos ? std::string() : Cur.substr(B, E - B + 1));
      Cur.clear();
    } else {
      Cur += Row[I];
    }
  }
  return C;
}

// The rows of the table under Heading (a line "## Heading") of Text: the
// first cell's name without its backticks -> the cells.
std::map<std::string, std::vector<std::string>> TableRows(const std::string& Text,
                                                          const std::string& Heading) {
  std::map<std::string, std::vector<std::string>> Rows;
  // The line break put in front lets the heading be found on the first line of the page as well.
  const std::string All = "\n" + Text;
  const size_t At = All.find("\n" + Heading + "\n");
  if (At == std::string::npos) return Rows;
  std::istringstream In(All.substr(At + Heading.size() + 2));
  bool Table = false;
  for (std::string Line; std::getline(In, Line);) {
    // Prose between the heading and the table is skipped; once the table has begun, the first line
    // without a bar ends it. A blank line inside a table therefore hides the rows below it.
    if (Line.compare(0, 1, "|") != 0) {
      if (Table) break;
      continue;
    }
    Table = true;
    // Only rows whose first cell starts with a backtick hold a name. The column titles and the
    // "|---|" line are passed over here, though they already count as the start of the table.
    if (Line.compare(0, 3, "| `") != 0) continue;
    std::vector<std::string> C = RowCells(Line);
    std::string Name = C[0];
    Name.erase(std::remove(Name.begin(), Name.end(), '`'), Name.end());
    // If a name stands in two rows, the later one replaces the earlier.
    Rows[Name] = C;
  }
  return Rows;
}

// GeneratedReference writes these headings and TableRows looks for them as whole lines, so a
// heading changed here has to change in docs/settings-reference.md too, or its table reads as
// empty.
const std::string ProfileHeading = "## Profile settings", ChoiceHeading = "## The choices",
                  ProgramHeading = "## Program settings (SET, section Main)";

// The choice types of the profile table, each once, in the table's order.
std::vector<TQVTypes> ChoiceTypes() {
  // A vector searched before each insertion keeps the order of the profile table, which a set
  // would lose. Rows without a name are not settings and are skipped.
  std::vector<TQVTypes> Types;
  for (const tSettingRow& Row : ProfileSettingRows())
    if (Row.Name && !QVEnumNames(Row.Type).empty() &&
        std::find(Types.begin(), Types.end(), Row.Type) == Types.end())
      Types.push_back(Row.Type);
  return Types;
}

// The reference as the tables make it, a row per setting, with the
// descriptions of Page where it has them (else the table's caption).
std::string GeneratedReference(const std::string& Page) {
  // Page supplies only the handwritten last column of each table; the other cells come from the
  // program's own tables. Descriptions already written thus survive when the reference is made
  // anew.
  const auto Profile = TableRows(Page, ProfileHeading), Choices = TableRows(Page, ChoiceHeading),
             Program = TableRows(Page, ProgramHeading);
  std::string R = ProfileHeading +
                  "\n\n| setting | short name | type | default | values | what it does |\n"
                  "|---|---|---|---|---|---|\n";
  for (const tSettingRow& Row : ProfileSettingRows()) {
    if (!Row.Name) continue;
    // ShortName, Default and Description may be null, so each is tested before it is converted.
    const std::string Name = Utf8(Row.Name), Short = Row.ShortName ? Utf8(Row.ShortName) : "";
    const std::string Default = Row.Default ? Utf8(Row.Default) : "";
    auto Doc = Profile.find(Name);
    // A row of Page that does not have exactly six cells counts as undocumented, because its cell
    // 5 might be missing or belong to another column. Text from Page is already escaped; only the
    // caption from the table has to go through Cell.
    const std::string What = Doc != Profile.end() && Doc->second.size() == 6
                                 ? Doc->second[5]
                                 : Cell(Row.Description ? Utf8(Row.Description) : "");
    // The cells are, from 0: name, short name, type, default, values, description. The test below
    // compares them by these indexes. A missing short name is written "-", and a null or empty
    // default reads "empty".
    R += "| `" + Name + "` | " + (Short.empty() ? "-" : "`" + Short + "`") + " | " +
         TypeWords(Row.Type) + " | " + (Default.empty() ? "empty" : "`" + Cell(Default) + "`") +
         " | " + ValueWords(Row) + " | " + What + " |\n";
  }
  R += "\n" + ChoiceHeading + "\n\n| value | choice | meaning |\n|---|---|---|\n";
  for (const TQVTypes T : ChoiceTypes())
    for (const UnicodeString& N : QVEnumNames(T)) {
      const std::string Value = UTF8Encode(N);
      // The lookup goes by the value alone, so a value name used by two choice types gets the same
      // meaning in both rows.
      auto Doc = Choices.find(Value);
      R += "| `" + Value + "` | " + UTF8Encode(QVTypeName(T)) + " | " +
           (Doc != Choices.end() && Doc->second.size() == 3 ? Doc->second[2] : "") + " |\n";
    }
  R += "\n" + ProgramHeading + "\n\n| setting | what it is |\n|---|---|\n";
  for (const char16_t* N : ProgramSettingNames()) {
    auto Doc = Program.find(Utf8(N));
    // A setting that Page does not describe gets an empty cell, to be filled in by hand; the test
    // does not accept it left empty.
    R += "| `" + Utf8(N) + "` | " +
         (Doc != Program.end() && Doc->second.size() == 2 ? Doc->second[1] : "") + " |\n";
  }
  return R;
}

TEST(ProgramManual, TheReferenceAnswersEverySetting) {
  const std::string Page = ReadFileText(SourceFolder() + "/docs/settings-reference.md");
  ASSERT_FALSE(Page.empty()) << SourceFolder();
  // The reference as the tables make it, for a new setting's row.
  const std::string Prog = ProgramUnderTestPath();
  const std::string Made = Prog.substr(0, Prog.find_last_of('/')) + "/settings-reference.md";
  // Written beside the program before any comparison, so the file is there for the failure
  // messages to point to. The page in the source folder is only read.
  const std::string Generated = GeneratedReference(Page);
  {
    // The block closes the stream, so the whole file is on disk before the checks begin.
    std::ofstream Out(Made);
    Out << Generated;
  }
  const auto Profile = TableRows(Page, ProfileHeading), Choices = TableRows(Page, ChoiceHeading),
             Program = TableRows(Page, ProgramHeading);
  ASSERT_FALSE(Profile.empty()) << "docs/settings-reference.md has no table under "
                                << ProfileHeading;
  // The generated text is read back with the same function as the page, so both sides have gone
  // through the same trimming and escaping and can be compared cell by cell.
  const auto Wanted = TableRows(Generated, ProfileHeading);
  for (const auto& [Name, Want] : Wanted) {
    const auto Got = Profile.find(Name);
    if (Got == Profile.end()) {
      // Records the failure and goes on, so that one run lists every missing setting.
      ADD_FAILURE() << Name << " is missing from docs/settings-reference.md; " << Made
                    << " has its row";
      continue;
    }
    // Has to stop the test: the lines below use the indexes up to 5 and would read past the end of
    // a shorter row.
    ASSERT_EQ(Got->second.size(), 6u) << Name;
    // Cells 1 to 4 have to match the program's tables exactly. Cell 0 is the key already looked
    // up, and cell 5 is free text that only must not be empty.
    for (size_t C = 1; C < 5; ++C)
      EXPECT_EQ(Got->second[C], Want[C])
          << Name << ": the reference's cell is not the table's; " << Made << " has the row";
    EXPECT_FALSE(Got->second[5].empty()) << Name << " says nothing of what it does";
  }
  // The opposite direction finds rows left behind by a setting that was renamed or removed.
  for (const auto& Row : Profile)
    EXPECT_EQ(Wanted.count(Row.first), 1u)
        << Row.first << " is in docs/settings-reference.md but the program has no such setting";
  // Each value of a choice means something.
  for (const TQVTypes T : ChoiceTypes())
    for (const UnicodeString& N : QVEnumNames(T)) {
      const auto Got = Choices.find(UTF8Encode(N));
      EXPECT_TRUE(Got != Choices.end() && Got->second.size() == 3 && !Got->second[2].empty())
          << UTF8Encode(N) << " has no meaning under " << ChoiceHeading;
    }
  // Each program setting says what it is; the passwords "SET" takes and the
  // remote service's numbered settings have rows of their own below.
  for (const char16_t* N : ProgramSettingNames()) {
    const auto Got = Program.find(Utf8(N));
    EXPECT_TRUE(Got != Program.end() && Got->second.size() == 2 && !Got->second[1].empty())
        << Utf8(N) << " says nothing of what it is under " << ProgramHeading << "; " << Made
        << " has its row";
  }
  // Collected as UTF-8 so that the names of the page's rows can be looked up directly.
  std::set<std::string> Known;
  for (const char16_t* N : ProgramSettingNames())
    Known.insert(Utf8(N));
  for (const auto& Row : Program)
    EXPECT_EQ(Known.count(Row.first), 1u)
        << Row.first << " is in docs/settings-reference.md but the program has no such setting";
}

// The literals u"..." of Code, neighbours joined as the compiler joins them.
std::vector<std::string> Literals(const std::string& Code) {
  // Scans source text without parsing it. Escapes are kept as they are written, so a line break in
  // a literal comes out as a backslash and an "n".
  std::vector<std::string> Out;
  for (size_t I = Code.find("u\""); I != std::string::npos; I = Code.find("u\"", I)) {
    // A letter, digit or "_" before the "u" means it is the end of a longer word and not the
    // prefix of a literal; the scan moves past it and its quote.
    if (I > 0 && (isalnum(static_cast<unsigned char>(Code[I - 1])) || Code[I - 1] == '_')) {
      I += 2;
      continue;
    }
    std::string Text;
    size_t J = I + 2;
    for (;;) {
      for (; J < Code.size() && Code[J] != '"'; ++J) {
        // Copies the backslash and moves on, so that the next line takes the escaped character
        // with it. A \" inside the text therefore does not end the literal.
        if (Code[J] == '\\') Text += Code[J++];
        if (J < Code.size()) Text += Code[J];
      }
      // Looks past blanks and line breaks for a neighbour: u"Es gab " u"nichts" gives "Es gab
      // nichts". Anything else between two literals, a "+" for instance, keeps them apart.
      size_t K = J + 1;
      while (K < Code.size() && (Code[K] == ' ' || Code[K] == '\n'))
        ++K;
      if (K < Code.size() && Code.compare(K, 2, "u\"") == 0) {
        J = K + 2;
      } else if (K < Code.size() && Code[K] == '"') {
        J = K + 1;
      } else {
        // The search resumes behind the closing quote, never inside a text already read. K may lie
        // past the end of Code; find() then returns npos and the outer loop ends.
        I = K;
        break;
      }
    }
    Out.push_back(Text);
  }
  return Out;
}

// A text in German: a letter of its own or one of its common words.
bool IsGerman(const std::string& Text) {
  // Whole words are compared with their case, so each form needs its own entry, as "Konflikt" and
  // "Konflikte" show.
  static const std::set<std::string> Words{"der",
                                           "die",
                                           "das",
                                           "den",
                                           "des",
                                           "dem",
                                           "und",
                                           "ist",
                                           "nicht",
                                           "von",
                                           "bei",
                                           "beim",
                                           "auf",
                                           "zu",
                                           "mit",
                                           "Es",
                                           "gab",
                                           "Fehler",
                                           "FEHLER",
                                           "Datei",
                                           "Dateien",
                                           "Ordner",
                                           "Seite",
                                           "kopiert",
                                           "erstellt",
                                           "entf",
                                           "Konflikt",
                                           "Konflikte",
                                           "Profil",
                                           "Nur",
                                           "Ende",
                                           "Abbruch",
                                           "abgebrochen",
                                           "abgeschlossen",
                                           "warte",
                                           "Warten",
                                           "Neuversuch",
                                           "Vorbereitung",
                                           "Vorbereitungen",
                                           "Schritt",
                                           "Einlesen",
                                           "Konnte",
                                           "Falsche",
                                           "rechts",
                                           "links",
                                           "siehe",
                                           "Logdatei",
                                           "deaktiviert",
                                           "Schreibprobleme",
                                           "ABGEBROCHEN",
                                           "PFADE",
                                           "Datenbank",
                                           "Berechtigungen",
                                           "Erstellen",
                                           "Statistik",
                                           "Dateiliste",
                                           "verschoben",
                                           "umbenannt"};
  // Any byte outside ASCII decides for German, which covers the umlauts but also other special
  // signs. The cast is needed because char may be signed, and such bytes would then be negative.
  for (const char C : Text)
    if (static_cast<unsigned char>(C) >= 0x80) return true;
  std::string W;
  for (const char C : Text + " ") {
    // "_" counts as part of a word, so a name like "die_x" does not pass for the word "die".
    if (isalnum(static_cast<unsigned char>(C)) || C == '_') {
      W += C;
    } else {
      if (Words.count(W)) return true;
      W.clear();
    }
  }
  return false;
}

// Every German text of the code that a run's result or status line holds:
// the summary's words and what the run, its preparation and its steps
// report, with the file that says it.
std::map<std::string, std::string> ResultTexts() {
  std::map<std::string, std::string> Texts;
  // These are matched literally, down to the single blank before "=". Text reported through
  // another variable or function is found only once its anchor is added here.
  const char* Anchors[] = {"LastRunReport =",       "LastRunReport +=",    "SpecialErrorReport =",
                           "SpecialErrorReport +=", "NotStartedMsg =",     "NotifyPreparatoryStep(",
                           "EPrepException(",       "ProgressPrefix + u\""};
  namespace fs = std::filesystem;
  for (const char* Room : {"sync", "app"})
    for (const auto& E : fs::recursive_directory_iterator(SourceFolder() + "/" + Room)) {
      const std::string Ext = E.path().extension().string();
      if (Ext != ".cpp" && Ext != ".h") continue;
      const std::string Code = ReadFileText(E.path());
      std::vector<std::string> Parts;
      // Each part runs from the anchor to the next ";", so the literals of a statement over
      // several lines are all covered. Without a ";" it runs to the end of the file.
      for (const char* A : Anchors)
        for (size_t P = Code.find(A); P != std::string::npos; P = Code.find(A, P + 1))
          Parts.push_back(Code.substr(P, Code.find(';', P) - P));
      // The summary puts its text together in many statements, so its whole body is taken: from
      // its definition to that of AsText, which has to follow it in the same file.
      const std::string Summary = "UnicodeString tSyncResults::GetResultReportString";
      if (const size_t B = Code.find(Summary); B != std::string::npos)
        Parts.push_back(Code.substr(B, Code.find("UnicodeString tSyncResults::AsText", B) - B));
      for (const std::string& Part : Parts)
        for (std::string L : Literals(Part)) {
          // Strips the punctuation that only joins pieces of a message: " (Es gab: " becomes "Es
          // gab". A literal made of nothing else is skipped.
          const size_t First = L.find_first_not_of(" ,:(");
          if (First == std::string::npos) continue;
          L = L.substr(First, L.find_last_not_of(" ,:(") + 1 - First);
          // Two letters are required so that a lone sign does not count as text. An escape such as
          // "\n" brings only one, its "n".
          int Letters = 0;
          for (const char C : L)
            Letters += isalpha(static_cast<unsigned char>(C)) ? 1 : 0;
          // emplace keeps the first entry, so a text used in several files is reported with just
          // one of them.
          if (Letters >= 2 && IsGerman(L))
            Texts.emplace(L, fs::relative(E.path(), SourceFolder()).string());
        }
    }
  return Texts;
}

// The glossary holds every result text of the code, each inside a quoted
// text of its first column.
TEST(ProgramManual, TheGlossaryNamesEveryResultText) {
  const std::string Page = ReadFileText(SourceFolder() + "/docs/result-words.md");
  ASSERT_FALSE(Page.empty());
  std::vector<std::string> Quoted;
  std::istringstream Rows(Page);
  for (std::string Row; std::getline(Rows, Row);) {
    if (Row.compare(0, 3, "| \"") != 0) continue;
    // Only the first column counts; a text quoted in a later column does not make it an entry of
    // the glossary.
    const std::string First = Row.substr(2, Row.find(" | ", 2) - 2);
    // Quotes are taken in pairs. Setting Q to the closing one makes the next search start behind
    // it, so "a" / "b" gives a and b, not the " / " between them.
    for (size_t Q = First.find('"'); Q != std::string::npos; Q = First.find('"', Q + 1)) {
      const size_t End = First.find('"', Q + 1);
      if (End == std::string::npos) break;
      Quoted.push_back(First.substr(Q + 1, End - Q - 1));
      Q = End;
    }
  }
  // The known texts checked next guard the loop after them, which would pass without checking
  // anything if the anchors no longer matched the code.
  const std::map<std::string, std::string> Texts = ResultTexts();
  // The summary's words, the waits and the refusals are among them.
  for (const char* Known :
       {"Es gab nichts zu tun.", "Fehler - warte auf Neuversuch",
        "Löschen deaktiviert, siehe Logdatei", "UNVOLLSTÄNDIG", "Vorbereitung, Schritt"})
    EXPECT_EQ(Texts.count(Known), 1u) << Known;
  for (const auto& [Text, File] : Texts) {
    // Being contained is enough, as the code often holds only a piece of the message:
    // "Vorbereitung, Schritt" is covered by an entry that goes on with a step number.
    bool Found = false;
    for (const std::string& Q : Quoted)
      Found = Found || Q.find(Text) != std::string::npos;
    EXPECT_TRUE(Found) << "\"" << Text << "\" (" << File
                       << ") is missing from the glossary docs/result-words.md";
  }
}

// The man page has the sections a reader looks for, a paragraph after a
// list stands apart from the list's last entry, and the page names the
// manual where it is installed; "cmake --install" puts the manual there.
TEST(ProgramManual, TheManPageHasItsSectionsAndTheManualIsInstalled) {
  const std::string Prog = ProgramUnderTestPath();
  // The program's folder is also the build folder that "cmake --install" is given below.
  const std::string Build = Prog.substr(0, Prog.find_last_of('/'));
  const std::string Man = ReadFileText(Build + "/QuorvantaCL.1");
  ASSERT_FALSE(Man.empty());
  for (const char* Section :
       {"NAME", "SYNOPSIS", "EXIT STATUS", "EXAMPLES", "FILES", "ENVIRONMENT", "SEE ALSO"})
    EXPECT_NE(Man.find("\n.SH " + std::string(Section) + "\n"), std::string::npos) << Section;
  EXPECT_NE(Man.find(".PP\nWith several runs the most serious outcome"), std::string::npos)
      << "the paragraph after the exit codes is part of the last code's entry";
  EXPECT_EQ(Man.find("More in README.md"), std::string::npos);
  // Searches only from this heading on, so that the folder being named in an earlier section does
  // not count.
  const std::string SeeAlso = Man.substr(Man.find("\n.SH SEE ALSO\n"));
  const size_t Doc = SeeAlso.find("/share/doc/QuorvantaCL");
  ASSERT_NE(Doc, std::string::npos) << SeeAlso;

  TempDir Tmp{"qvinstall"};
  // env looks up cmake on the PATH, and the prefix sends the files into the temporary folder
  // instead of the system's.
  const TAppRun Install =
      RunProgram("/usr/bin/env", {"cmake", "--install", Build, "--prefix", Tmp.path()}, Tmp.path(),
                 Tmp.path(), std::string(), 120);
  ASSERT_EQ(Install.Exit, 0) << Install.Output;
  const std::string DocDir = Tmp.path() + "/share/doc/QuorvantaCL";
  EXPECT_EQ(ReadFileText(DocDir + "/README.md"), ReadFileText(SourceFolder() + "/README.md"));
  for (const std::string& Page : ManualPages())
    EXPECT_EQ(ReadFileText(DocDir + "/" + Page), ReadFileText(SourceFolder() + "/" + Page))
        << Page << " is not installed";
  // Man was checked above not to be empty, so an empty installed page cannot pass.
  EXPECT_EQ(ReadFileText(Tmp.path() + "/share/man/man1/QuorvantaCL.1"), Man);
}

} // namespace
