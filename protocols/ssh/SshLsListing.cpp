#include "SshLsListing.h"

#include <cctype>
#include <cstring>

namespace {

bool LsBegins(const AnsiString& S, const char* Head) {
  return S.rfind(Head, 0) == 0;
}

// Wildcard match with "*" only, ASCII case ignored.
bool MatchStar(const char* P, const char* S) {
  if (*P == '\0') return *S == '\0';
  if (*P == '*') {
    for (const char* T = S;; ++T) {
      if (MatchStar(P + 1, T)) return true;
      if (*T == '\0') return false;
    }
  }
  return *S != '\0' &&
         std::tolower(static_cast<unsigned char>(*P)) ==
             std::tolower(static_cast<unsigned char>(*S)) &&
         MatchStar(P + 1, S + 1);
}

// An entry that went away while ls listed its folder (another connection
// renamed or removed it) is no fault of the folder: ls says it cannot
// access the entry and shows it with "?" for what it could not read. Both
// lines go; a missing folder or named entry is still said.
void DropVanishedEntries(AnsiString& Text, const AnsiString& Specifier) {
  AnsiString Kept;
  for (size_t At = 0; At < Text.size();) {
    size_t End = Text.find('\n', At);
    End = End == AnsiString::npos ? Text.size() : End + 1;
    const AnsiString Line = Text.substr(At, End - At);
    At = End;
    const char* Head = "ls: cannot access '";
    if (LsBegins(Line, Head)) {
      const size_t Open = std::strlen(Head);
      const size_t Close = Line.find("': No such file", Open);
      const AnsiString Name =
          Close == AnsiString::npos ? AnsiString() : Line.substr(Open, Close - Open);
      if (!Name.empty() && Name.find('/') == AnsiString::npos && Name != Specifier) continue;
    }
    if (Line.size() > 10 && Line[1] == '?' && Line.compare(1, 9, "?????????") == 0) continue;
    Kept += Line;
  }
  Text = Kept;
}

} // namespace

AnsiString ShellLsCommand(const TShellLsState& State, bool Recursive, bool& LongTimeFormat) {
  LongTimeFormat = false;
  if (!State.AvoidISOTime)
    return Recursive ? "ls -alNR --time-style=full-iso " : "ls -alN --time-style=full-iso ";
  if (!State.AvoidTSwitch) {
    LongTimeFormat = true;
    return Recursive ? "ls -alRT " : "ls -alT ";
  }
  return Recursive ? "ls -alR " : "ls -al ";
}

bool IsLsOptionRefusal(const AnsiString& Text) {
  if (!LsBegins(Text, "ls: ")) return false;
  const AnsiString Said = Text.substr(4);
  for (const char* Refusal :
       {"unrecognized option", "unrecognised option", "invalid option", "illegal option",
        "unknown option", "option requires", "invalid argument", "invalid tab size"})
    if (LsBegins(Said, Refusal)) return true;
  return false;
}

bool IsTempListingName(const AnsiString& Name) {
  return MatchStar("__zirb_temp_listing_temp*.*.bin", Name.c_str());
}

TShellListing ShellListing(TSshShell& Shell, TShellLsState& State, const AnsiString& Specifier,
                           bool Recursive, int TimeoutMs) {
  AnsiString Target;
  if (!Specifier.empty() && Specifier != "*" && Specifier.find('!') == AnsiString::npos)
    // A leading dash would be read as options.
    Target = (Specifier[0] == '-' ? "-- " : "") + QuoteForShell(Specifier);
  TShellListing L;
  AnsiString Text;
  for (int Try = 0; Try < 3; ++Try) {
    // Through a pipe ls prints names as their bytes: on a terminal it
    // would put "?" for what the locale cannot show.
    const AnsiString Command =
        ShellLsCommand(State, Recursive, L.LongTimeFormat) + Target + " | cat";
    if (Shell.OnLog) Shell.OnLog(" Running SSH command: " + Command);
    Shell.RunShellCommand(Text, Command, TimeoutMs, false, "", "", nullptr, nullptr, false, true);
    if (Shell.OnLog) Shell.OnLog(" SSH command result: " + Text);
    if (!IsLsOptionRefusal(Text)) break;
    if (!State.AvoidISOTime)
      State.AvoidISOTime = true;
    else if (!State.AvoidTSwitch)
      State.AvoidTSwitch = true;
    else
      break;
  }
  if (!Shell.ShellPrompt.empty()) {
    const size_t At = Text.rfind(Shell.ShellPrompt);
    if (At != AnsiString::npos) Text.erase(0, At + Shell.ShellPrompt.size());
  }
  StripEscapeSequences(Text);
  DropVanishedEntries(Text, Specifier);
  L.Text = Text;
  if ((!Shell.ShellPrompt.empty() && !Shell.LastEndedAtPrompt) || IsLsOptionRefusal(Text))
    L.Status = TShellListingStatus::Failed;
  else if (LsBegins(Text, "ls: "))
    L.Status = Text.find("No such file") != AnsiString::npos ? TShellListingStatus::NotFound
                                                             : TShellListingStatus::Failed;
  else
    L.Status = TShellListingStatus::Listed;
  return L;
}
