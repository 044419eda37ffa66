// The external copying tool: its definition, its argument vector and its
// process (see SyncExternalTool.h).
#include "SyncExternalTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "SshShare.h"
#include "SyncFileStuffTexts.h"
#include "RsyncListLine.h"
#include "SyncFileStuffUrls.h"
#include "SyncRunKinds.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The definition

UnicodeString LeadingBlanksOff(const UnicodeString& S) {
  size_t I = 0;
  while (I < S.size() && (S[I] == u' ' || S[I] == u'\t'))
    ++I;
  return S.substr(I);
}

UnicodeString TrimBlanks(const UnicodeString& S) {
  UnicodeString T = LeadingBlanksOff(S);
  while (!T.empty() && (T.back() == u' ' || T.back() == u'\t'))
    T.pop_back();
  return T;
}

bool Switch(const UnicodeString& S) {
  return !S.empty() &&
         (S[0] == u'1' || S[0] == u'J' || S[0] == u'j' || S[0] == u'Y' || S[0] == u'y');
}

// Items separated by commas or blanks; an item in double quotes may hold
// either ("" is a quote in it).
std::vector<UnicodeString> CommaText(const UnicodeString& S) {
  std::vector<UnicodeString> R;
  size_t I = 0;
  while (I < S.size()) {
    while (I < S.size() && (S[I] == u',' || S[I] == u' '))
      ++I;
    if (I >= S.size()) break;
    UnicodeString Item;
    if (S[I] == u'"') {
      for (++I; I < S.size(); ++I) {
        if (S[I] == u'"') {
          if (I + 1 < S.size() && S[I + 1] == u'"') {
            Item += u'"';
            ++I;
            continue;
          }
          ++I;
          break;
        }
        Item += S[I];
      }
    } else {
      while (I < S.size() && S[I] != u',' && S[I] != u' ')
        Item += S[I++];
    }
    R.push_back(Item);
  }
  return R;
}

// ---------------------------------------------------------------------------
// Paths in the forms a template asks for

UnicodeString AsItIs(const UnicodeString& P) {
  return IsURLPath(P) ? StripLoginFromPath(P, false) : P;
}

// A URL's path on its server; a local path is one already.
UnicodeString PosixForm(const UnicodeString& P) {
  if (!IsURLPath(P)) return P;
  const UnicodeString U = StripLoginFromPath(P, false);
  const size_t Scheme = U.find(u"://");
  const size_t Slash =
      Scheme == UnicodeString::npos ? UnicodeString::npos : U.find(u'/', Scheme + 3);
  return Slash == UnicodeString::npos ? UnicodeString(u"/") : U.substr(Slash);
}

// The paths here are a side's base and the names below it, bytes as they
// are: a "?" is part of a name, never the start of a query.
UnicodeString FolderOf(const UnicodeString& P) {
  const size_t Cut = P.rfind(u'/');
  return Cut == UnicodeString::npos ? UnicodeString() : P.substr(0, Cut + 1);
}

UnicodeString NameOf(const UnicodeString& P) {
  const size_t Cut = P.rfind(u'/');
  return Cut == UnicodeString::npos ? P : P.substr(Cut + 1);
}

UnicodeString AsFolder(const UnicodeString& P) {
  return P.empty() || P.back() == u'/' ? P : P + u'/';
}

// P's path below the folder Base, empty when it is none.
UnicodeString BelowBase(const UnicodeString& P, const UnicodeString& Base) {
  const UnicodeString F = AsFolder(Base);
  if (F.empty() || P.size() <= F.size() || P.compare(0, F.size(), F) != 0) return UnicodeString();
  return P.substr(F.size());
}

enum class TVarKind { List, First, Base, User, ListFile };
struct TVar {
  const char16_t* Name;
  TVarKind Kind;
  // From the files' side (true) or the destination's.
  bool FromSide;
  int Form; // 0 path as it is, 1 name, 2 folder, 3 POSIX path, 4 POSIX folder
};
// The POSIX and Cygwin forms are one here: local paths have no drives.
const TVar Vars[] = {
    {u"$fromfilepath", TVarKind::List, true, 0},
    {u"$fromfilename", TVarKind::List, true, 1},
    {u"$fromposixpath", TVarKind::List, true, 3},
    {u"$fromcygwinpath", TVarKind::List, true, 3},
    {u"$fromfolder", TVarKind::First, true, 2},
    {u"$fromposixfolder", TVarKind::First, true, 4},
    {u"$fromcygwinfolder", TVarKind::First, true, 4},
    {u"$frombasefolder", TVarKind::Base, true, 0},
    {u"$fromposixbasefolder", TVarKind::Base, true, 3},
    {u"$fromcygwinbasefolder", TVarKind::Base, true, 3},
    {u"$tobasefolder", TVarKind::Base, false, 0},
    {u"$toposixbasefolder", TVarKind::Base, false, 3},
    {u"$tocygwinbasefolder", TVarKind::Base, false, 3},
    {u"$tofilepath", TVarKind::First, false, 0},
    {u"$tofilename", TVarKind::First, false, 1},
    {u"$toposixpath", TVarKind::First, false, 3},
    {u"$tocygwinpath", TVarKind::First, false, 3},
    {u"$tofolder", TVarKind::First, false, 2},
    {u"$toposixfolder", TVarKind::First, false, 4},
    {u"$tocygwinfolder", TVarKind::First, false, 4},
    {u"$var1", TVarKind::User, false, 0},
    {u"$var2", TVarKind::User, false, 1},
    {u"$var3", TVarKind::User, false, 2},
    {u"$var4", TVarKind::User, false, 3},
    {u"$var5", TVarKind::User, false, 4},
    {u"$var6", TVarKind::User, false, 5},
    {u"$fromfilelist", TVarKind::ListFile, true, 0},
};

char16_t Lower(char16_t C) {
  return C >= u'A' && C <= u'Z' ? char16_t(C + 32) : C;
}

// The variable that starts at At (the longest name that fits), or nullptr.
const TVar* VarAt(const UnicodeString& W, size_t At) {
  const TVar* Best = nullptr;
  size_t BestLen = 0;
  for (const TVar& V : Vars) {
    const size_t N = std::char_traits<char16_t>::length(V.Name);
    if (N <= BestLen || At + N > W.size()) continue;
    bool Same = true;
    for (size_t K = 0; K < N && Same; ++K)
      Same = Lower(W[At + K]) == V.Name[K];
    if (Same) {
      Best = &V;
      BestLen = N;
    }
  }
  return Best;
}

UnicodeString WithoutLeadingSlash(const UnicodeString& P, bool Cut) {
  return Cut && !P.empty() && P[0] == u'/' ? P.substr(1) : P;
}

UnicodeString ValueOf(const TVar& V, const TExternalToolFiles& F, size_t File) {
  if (V.Kind == TVarKind::User) return F.Vars[V.Form];
  if (V.Kind == TVarKind::ListFile) return F.ListFile;
  UnicodeString P;
  if (V.Kind == TVarKind::Base) {
    P = V.FromSide ? F.FromBase : F.ToBase;
  } else {
    const std::vector<UnicodeString>& L = V.FromSide ? F.From : F.To;
    const size_t I = V.Kind == TVarKind::List ? File : 0;
    if (I >= L.size()) return UnicodeString();
    P = L[I];
  }
  switch (V.Form) {
  case 1:
    return NameOf(P);
  case 2:
    return FolderOf(AsItIs(P));
  case 3:
    return WithoutLeadingSlash(PosixForm(P), F.POSIXFoldersWithoutLeadingSlash);
  case 4:
    return WithoutLeadingSlash(FolderOf(PosixForm(P)), F.POSIXFoldersWithoutLeadingSlash);
  default:
    return AsItIs(P);
  }
}

// The word with each variable replaced for file File.
// A remote rsync expands a name with "*", "?" or "[" as a pattern: such a
// name stands with those, and any backslash, escaped.
UnicodeString GlobEscaped(const UnicodeString& V) {
  if (V.find_first_of(u"*?[") == UnicodeString::npos) return V;
  UnicodeString R;
  for (char16_t C : V) {
    if (C == u'*' || C == u'?' || C == u'[' || C == u'\\') R += u'\\';
    R += C;
  }
  return R;
}

UnicodeString Expanded(const UnicodeString& W, const TExternalToolFiles& F, size_t File,
                       bool EscapeGlobs = false) {
  UnicodeString R;
  for (size_t I = 0; I < W.size();) {
    const TVar* V = W[I] == u'$' ? VarAt(W, I) : nullptr;
    if (!V) {
      R += W[I++];
      continue;
    }
    R += EscapeGlobs && V->Kind == TVarKind::List ? GlobEscaped(ValueOf(*V, F, File))
                                                  : ValueOf(*V, F, File);
    I += std::char_traits<char16_t>::length(V->Name);
  }
  return R;
}

std::vector<UnicodeString> Words(const UnicodeString& T) {
  std::vector<UnicodeString> R;
  UnicodeString W;
  bool Quoted = false, Any = false;
  for (char16_t C : T) {
    if (C == u'"') {
      Quoted = !Quoted;
      Any = true;
    } else if (!Quoted && (C == u' ' || C == u'\t' || C == u'\r' || C == u'\n')) {
      if (Any || !W.empty()) R.push_back(W);
      W.clear();
      Any = false;
    } else {
      W += C;
    }
  }
  if (Any || !W.empty()) R.push_back(W);
  return R;
}

// ---------------------------------------------------------------------------
// The process

std::string ProgramPath(const std::string& Name, const std::string& Path) {
  if (Name.find('/') != std::string::npos) return Name;
  size_t Start = 0;
  while (Start <= Path.size()) {
    const size_t End = std::min(Path.find(':', Start), Path.size());
    const std::string Dir = End > Start ? Path.substr(Start, End - Start) : std::string(".");
    const std::string Candidate = Dir + "/" + Name;
    if (::access(Candidate.c_str(), X_OK) == 0) return Candidate;
    Start = End + 1;
  }
  return std::string();
}

// What the output says: prompts answered, failures noted, lines logged.
class TOutputReader {
public:
  TOutputReader(const TExternalToolDefinition& Def,
                const std::function<void(const UnicodeString&)>& Log)
      : FDef(Def), FLog(Log) {}
  // The reply for the tool (empty: none).
  std::string Chunk(std::string Text, int64_t& ReportedError) {
    std::string Reply;
    Text = FHalfLine + Text;
    FHalfLine.clear();
    const size_t LastEnd = Text.find_last_of("\r\n");
    FHalfLine = LastEnd == std::string::npos ? Text : Text.substr(LastEnd + 1);
    Text = LastEnd == std::string::npos ? std::string() : Text.substr(0, LastEnd + 1);
    const UnicodeString Half = TrimBlanks(UTF8DecodeLenient(FHalfLine));
    if (!Half.empty()) {
      for (size_t K = 0; K < FDef.Prompts.size(); ++K) {
        const UnicodeString& P = FDef.Prompts[K];
        if (P.empty() || Half.size() < P.size() ||
            Half.compare(Half.size() - P.size(), P.size(), P))
          continue;
        const UnicodeString R = K < FDef.Replies.size() ? FDef.Replies[K] : UnicodeString();
        // The prompt is logged, never the reply.
        Log((R.empty() ? u"Empty reply to \"" : u"Reply to \"") + Half + u"\" sent.");
        Reply = UTF8Encode(R) + "\n";
        FHalfLine.clear();
        break;
      }
    }
    const size_t Failed = Text.find("failed: ");
    if (Failed != std::string::npos) {
      const size_t Open = Text.find('(', Failed);
      const size_t Close = Open == std::string::npos ? Open : Text.find(')', Open);
      int64_t N = 0;
      if (Close != std::string::npos)
        N = StrToInt64Def(UTF8DecodeLenient(Text.substr(Open + 1, Close - Open - 1)), 0);
      ReportedError = N != 0 ? N : 22;
    }
    // A progress line that writes over itself is not logged.
    if (!Text.empty() &&
        !(Text.find('\r') != std::string::npos && Text.find('\n') == std::string::npos)) {
      std::string L = Text;
      while (!L.empty() && (L.back() == '\n' || L.back() == '\r'))
        L.pop_back();
      if (!L.empty()) Log(UTF8DecodeLenient(L));
    }
    return Reply;
  }
  void Rest() {
    if (!FHalfLine.empty()) Log(UTF8DecodeLenient(FHalfLine));
    FHalfLine.clear();
  }

private:
  void Log(const UnicodeString& L) {
    if (FLog) FLog(L);
  }
  const TExternalToolDefinition& FDef;
  const std::function<void(const UnicodeString&)>& FLog;
  std::string FHalfLine;
};

} // namespace

// ---------------------------------------------------------------------------

TExternalToolDefinition ParseExternalToolDefinition(const AnsiString& Value) {
  std::vector<UnicodeString> F;
  size_t Start = 0;
  for (;;) {
    const size_t End = Value.find('\xDF', Start);
    F.push_back(LeadingBlanksOff(UTF8DecodeLenient(Value.substr(Start, End - Start))));
    if (End == AnsiString::npos) break;
    Start = End + 1;
  }
  F.resize(std::max<size_t>(F.size(), 23));
  TExternalToolDefinition D;
  D.CmdLineL2R = F[0];
  D.CmdLineR2L = F[1];
  D.Prompts = CommaText(F[2]);
  D.Replies = CommaText(F[3]);
  D.MinFileSize = StrToInt64Def(F[4], 0);
  D.FilesPerInvoke = StrToInt64Def(F[5], 1);
  D.Attempts = StrToInt64Def(F[6], 1);
  D.FallBack = Switch(F[7]);
  for (int K = 0; K < 6; ++K)
    D.VarDesc[K] = F[size_t(8 + K)];
  D.ShowCommandWindow = Switch(F[14]);
  D.SearchPath = F[15];
  D.EnvironmentVariables = CommaText(F[16]);
  D.L2RSubfolderCapable = Switch(F[17]);
  D.R2LSubfolderCapable = Switch(F[18]);
  D.SecondsPer100MB = std::max<int64_t>(StrToInt64Def(F[19], 6000), 1);
  D.SecondsPerFile = std::max<int64_t>(StrToInt64Def(F[20], 10), 1);
  D.MaxFailures = int32_t(std::clamp<int64_t>(StrToInt64Def(F[21], 5), 1, INT32_MAX));
  const int64_t Verify = StrToInt64Def(F[22], 0);
  D.VerifyCopiedFiles = Verify >= 0 && Verify <= 2 ? int32_t(Verify) : 0;
  for (const char16_t* V : {u"$tofilepath", u"$tofilename", u"$toPOSIXpath", u"$toCygwinpath"})
    if (D.CmdLineL2R.find(V) != UnicodeString::npos) D.NameDiffCapableL2R = true;
  return D;
}

std::vector<std::string> ExternalToolArguments(const UnicodeString& Template,
                                               const TExternalToolFiles& Files) {
  std::vector<TExternalToolWord> W;
  for (const UnicodeString& T : Words(Template))
    W.push_back({T, true});
  return ExternalToolArguments(W, Files);
}

std::vector<std::string> ExternalToolArguments(const std::vector<TExternalToolWord>& Template,
                                               const TExternalToolFiles& Files) {
  std::vector<std::string> Args;
  for (const TExternalToolWord& Word : Template) {
    UnicodeString W = Word.Text;
    if (!Word.Expand) {
      Args.push_back(Native(W));
      continue;
    }
    // A list variable makes the word stand once per file.
    const TVar* List = nullptr;
    UnicodeString Prefix;
    for (size_t I = 0; I < W.size() && !List; ++I) {
      const TVar* V = W[I] == u'$' ? VarAt(W, I) : nullptr;
      if (!V || V->Kind != TVarKind::List) continue;
      List = V;
      const size_t After = I + std::char_traits<char16_t>::length(V->Name);
      if (After < W.size() && W[After] == u'(') {
        const size_t Close = W.find(u')', After);
        if (Close != UnicodeString::npos) {
          Prefix = W.substr(After + 1, Close - After - 1);
          W.erase(After, Close - After + 1);
        }
      }
    }
    if (!List) {
      Args.push_back(Native(Expanded(W, Files, 0)));
      continue;
    }
    for (size_t File = 0; File < Files.From.size(); ++File) {
      if (!Prefix.empty()) Args.push_back(Native(Prefix));
      Args.push_back(Native(Expanded(W, Files, File, Word.EscapeGlobs)));
    }
  }
  return Args;
}

TExternalToolOutcome RunExternalTool(const std::vector<std::string>& Argv,
                                     const TExternalToolDefinition& Def, int64_t TimeoutSeconds,
                                     const std::function<bool()>& Aborting,
                                     const std::function<void(const UnicodeString&)>& Log,
                                     std::vector<std::string>* Lines) {
  TExternalToolOutcome O;
  if (Argv.empty() || Argv[0].empty()) return O;
  // A stopped run starts nothing more.
  if (Aborting && Aborting()) {
    O.Aborted = true;
    return O;
  }
  if (Def.BeforeCall) Def.BeforeCall(Aborting, Log);
  // The environment of the tool: this process's, with its own additions,
  // for this one child (never the whole process's, which other threads'
  // tools share).
  std::vector<std::string> Env;
  for (char** E = environ; E && *E; ++E)
    Env.emplace_back(*E);
  auto Set = [&Env](const std::string& Name, const std::string& Value) {
    const std::string Key = Name + "=";
    Env.erase(
        std::remove_if(Env.begin(), Env.end(),
                       [&](const std::string& E) { return E.compare(0, Key.size(), Key) == 0; }),
        Env.end());
    Env.push_back(Key + Value);
  };
  const char* OldPath = getenv("PATH");
  std::string Path = OldPath ? OldPath : "/usr/bin:/bin";
  if (!Def.SearchPath.empty()) {
    const std::string Search = UTF8Encode(Def.SearchPath);
    if (Path.find(Search) == std::string::npos) Path = Search + ":" + Path;
    Set("PATH", Path);
  }
  for (const UnicodeString& V : Def.EnvironmentVariables) {
    const size_t Eq = V.find(u'=');
    if (Eq == UnicodeString::npos || Eq == 0) continue;
    Set(UTF8Encode(V.substr(0, Eq)), UTF8Encode(V.substr(Eq + 1)));
  }
  TExecOptions X;
  X.Program = ProgramPath(Argv[0], Path);
  if (X.Program.empty()) {
    if (Log) Log(u"Fehler beim Ausführen von " + UTF8DecodeLenient(Argv[0]) + u": not found");
    return O;
  }
  X.Environment = &Env;
  // A session of its own: a stop reaches what the tool started (its group),
  // and without a terminal a tool asks for a password on the pipes, where
  // the prompt is answered, instead of on the user's terminal.
  X.OwnProcessGroup = true;
  X.FastPolling = true;
  X.StopIfStillRunning = true;
  TOutputReader Reader(Def, Log);
  X.OnOutput = [&Reader, &O](const std::string& Chunk) {
    return Reader.Chunk(Chunk, O.ReportedError);
  };
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  TPreparedCommand C;
  C.Argv = Argv;
  const TCommandResult R = ExecAndWait(
      C,
      [&](int32_t) {
        if (Aborting && Aborting()) {
          O.Aborted = true;
          return false;
        }
        if (std::chrono::steady_clock::now() >= Deadline) {
          O.TimedOut = true;
          return false;
        }
        return true;
      },
      Lines, X, size_t(1) << 30);
  Reader.Rest();
  if (!R.Started) {
    if (Log)
      Log(u"Fehler beim Ausführen von " + UTF8DecodeLenient(X.Program) + u"\n" +
          UTF8DecodeLenient(std::strerror(R.Error)));
    return O;
  }
  O.Started = true;
  if (Log)
    Log(u"Launched process ID " + IntToStr(int64_t(R.Pid)) + u": " + UTF8DecodeLenient(X.Program));
  if (R.Stopped && Log) Log(u"Stopping external process with ID " + IntToStr(int64_t(R.Pid)));
  if (R.Finished) O.ExitCode = R.ExitCode;
  O.OutputCut = R.OutputCut;
  return O;
}

// ---------------------------------------------------------------------------

namespace {

std::mutex KeyLookupLock;
std::function<UnicodeString(const UnicodeString&)> KeyLookup;

} // namespace

void UseRsyncKeyLookup(std::function<UnicodeString(const UnicodeString&)> Lookup) {
  const std::lock_guard<std::mutex> Lock(KeyLookupLock);
  KeyLookup = std::move(Lookup);
}

UnicodeString RsyncKeyFor(const UnicodeString& CertificateName) {
  const std::lock_guard<std::mutex> Lock(KeyLookupLock);
  return KeyLookup && !CertificateName.empty() ? KeyLookup(CertificateName) : UnicodeString();
}

bool IsBuiltInRsyncTool(const AnsiString& ToolName) {
  return ToolName == "rsync_ssh_internal" || ToolName == "rsync_direct_internal";
}

namespace {

// A name rsync and ssh take as one name: nothing they would read as an
// option, a second word, a user, a port or a path.
bool PlainName(const UnicodeString& N, const char16_t* Refused) {
  if (N.empty() || N[0] == u'-') return false;
  for (char16_t C : N)
    if (C <= u' ' || C == 0x7F ||
        std::char_traits<char16_t>::find(Refused, std::char_traits<char16_t>::length(Refused), C))
      return false;
  return true;
}

// A text inside single quotes of rsync's "--rsh" value, where a doubled
// quote stands for one.
UnicodeString RshQuoted(const UnicodeString& S) {
  UnicodeString R = u"'";
  for (char16_t C : S) {
    R += C;
    if (C == u'\'') R += C;
  }
  return R + u"'";
}

bool Digits(const UnicodeString& S) {
  return !S.empty() && S.size() <= 5 &&
         std::all_of(S.begin(), S.end(), [](char16_t C) { return C >= u'0' && C <= u'9'; });
}

} // namespace

TExternalToolDefinition RsyncDefinition(const TRsyncParameters& P) {
  if (P.LeftIsRemote && P.RightIsRemote)
    throw ERunException(u"When using RSync, only one side can be RSync and the other must be a "
                        u"local folder or a UNC path.");
  if (P.UseSSH && P.Port.empty())
    throw ERunException(u"Rsync: no port given for the SSH connection");
  if (!P.Port.empty() && !Digits(P.Port))
    throw ERunException(u"Rsync: the port is no number: " + P.Port);
  if (!PlainName(P.Host, u"@:/'\"\\") || (!P.User.empty() && !PlainName(P.User, u"@:/'\"\\")))
    throw ERunException(u"Rsync: the user or host of the remote side cannot be used: " +
                        (P.User.empty() ? UnicodeString() : P.User + u"@") + P.Host);
  TExternalToolDefinition D;
  D.Prompts = {u"Password:"};
  D.Replies = {P.Password};
  D.MinFileSize = 0;
  D.FilesPerInvoke = 100;
  D.Attempts = 2;
  D.FallBack = false;
  D.MaxFailures = INT32_MAX;
  D.SecondsPerFile = 30;
  D.SecondsPer100MB = 10000;
  D.NameDiffCapableL2R = false;
  D.POSIXFoldersWithoutLeadingSlash = !P.UseSSH;
  D.NamesBelowBase = true;
  std::vector<TExternalToolWord> Head{{P.RsyncPath, false}};
  // Files stay writable for their owner; they are not opened to others.
  for (const char16_t* W : {u"-t", u"--no-perms", u"--no-owner", u"--no-group", u"-H",
                            u"--chmod=u+w", u"-v", u"-v", u"--stats", u"--progress"})
    Head.push_back({W, false});
  if (P.UseSSH) {
    // Only a key the profile names, and only a server whose key is known.
    // Each word of ssh's options, and where rsync's quotes start in it
    // (npos: none).
    constexpr size_t Plain = UnicodeString::npos;
    std::vector<std::pair<UnicodeString, size_t>> Ssh;
    for (const char16_t* W :
         {u"-o", u"PasswordAuthentication=no", u"-o", u"KbdInteractiveAuthentication=no", u"-o",
          u"BatchMode=yes", u"-o", u"StrictHostKeyChecking=yes"})
      Ssh.push_back({W, Plain});
    if (!P.KnownHostsFile.empty()) {
      Ssh.push_back({u"-o", Plain});
      Ssh.push_back({u"UserKnownHostsFile=" + P.KnownHostsFile, 19});
    }
    if (!P.PrivateKeyFile.empty()) {
      for (const char16_t* W : {u"-o", u"IdentitiesOnly=yes", u"-i"})
        Ssh.push_back({W, Plain});
      Ssh.push_back({P.PrivateKeyFile, 0});
    }
    Ssh.push_back({u"-p", Plain});
    Ssh.push_back({P.Port, Plain});
    UnicodeString Rsh = u"ssh";
    std::vector<std::string> Options;
    for (const auto& [W, QuotedFrom] : Ssh) {
      Rsh += u" " +
             (QuotedFrom == Plain ? W : W.substr(0, QuotedFrom) + RshQuoted(W.substr(QuotedFrom)));
      Options.push_back(Native(W));
    }
    // The calls of the run share one log-in to the server, made with the
    // same options.
    const std::string Socket =
        P.Share ? P.Share->SocketFor(
                      Options, Native((P.User.empty() ? UnicodeString() : P.User + u"@") + P.Host))
                : std::string();
    if (!Socket.empty()) {
      Rsh += u" -o ControlMaster=no -o ControlPath=" + RshQuoted(FromNative(Socket));
      D.BeforeCall = [Share = P.Share,
                      Socket](const std::function<bool()>& Aborting,
                              const std::function<void(const UnicodeString&)>& Log) {
        Share->Ready(Socket, Aborting, Log);
      };
    }
    Head.push_back({u"--rsh=" + Rsh, false});
  } else if (!P.Port.empty()) {
    Head.push_back({u"--port=" + P.Port, false});
  }
  // The names go in a list file, NUL-separated, never through a shell or a
  // pattern; the remote paths are sent without the remote shell's splitting.
  for (const char16_t* W : {u"-s", u"-I", u"--from0"})
    Head.push_back({W, false});
  const UnicodeString Remote = (P.User.empty() ? UnicodeString() : UnicodeString(u"$var1@")) +
                               u"$var2" + (P.UseSSH ? u":" : u"::");
  // The names are paths below the base folders, so the receiver makes the
  // folders they lack; folders that stand keep their times.
  std::vector<TExternalToolWord> Up = Head, Down = Head;
  Up.push_back({u"--no-implied-dirs", false});
  Down.push_back({u"--no-implied-dirs", false});
  Up.push_back({u"--files-from=$fromfilelist", true});
  Up.push_back({u"--", false});
  Up.push_back({u"$frombasefolder", true});
  Up.push_back({Remote + u"$toPOSIXbasefolder", true});
  if (P.UseSSH) {
    Down.push_back({u"--files-from=$fromfilelist", true});
    Down.push_back({u"--", false});
    Down.push_back({Remote + u"$fromPOSIXbasefolder", true});
  } else {
    // A daemon sends no file of a list it is given: each file is named,
    // its path from the base marked by "/./".
    Down.push_back({u"-R", false});
    Down.push_back({u"--", false});
    Down.push_back({Remote + u"$fromPOSIXpath", true, true});
  }
  Down.push_back({u"$tobasefolder", true});
  // The listing: the whole tree below the folder in one call, sizes
  // without digit grouping.
  // Every listing says it is one: with more than one path rsync would
  // take the last for a destination.
  auto Listing = [&Head](const char16_t* How, bool Relative) {
    std::vector<TExternalToolWord> W = Head;
    for (const char16_t* X : {u"--list-only", How, u"--no-human-readable"})
      W.push_back({X, false});
    if (Relative) W.push_back({u"-R", false});
    W.push_back({u"--", false});
    return W;
  };
  D.WordsList = Listing(u"-r", false);
  D.WordsList.push_back({Remote + u"$fromPOSIXfolder", true});
  // One entry: the name without its folder's other names (-d lists a
  // folder named without a "/" at its end as itself).
  D.WordsListOne = Listing(u"-d", false);
  D.WordsListOne.push_back({Remote + u"$fromPOSIXpath", true, true});
  // The folders of an upload's batch, each without its subfolders' files;
  // a path after the first names the same host (and module).
  D.WordsListBelow = Listing(u"-d", true);
  D.ListFirst = Remote;
  D.ListMore = P.UseSSH ? u":" : u"::";
  const bool RightRemote = P.RightIsRemote || !P.LeftIsRemote;
  D.WordsL2R = RightRemote ? Up : Down;
  D.WordsR2L = RightRemote ? Down : Up;
  D.CmdLineL2R = D.CmdLineR2L = P.RsyncPath;
  return D;
}

TExternalToolManager::TExternalToolManager(const AnsiString& ToolName) : FToolName(ToolName) {
  const AnsiString Value = ReadSettingAnsi(UTF8DecodeLenient(ToolName), u"ExternalCopyingTools");
  FDef = ParseExternalToolDefinition(Value);
  FFound = !FDef.CmdLineL2R.empty() || !FDef.CmdLineR2L.empty();
}

TExternalToolManager::TExternalToolManager(const AnsiString& ToolName, TExternalToolDefinition Def)
    : FToolName(ToolName), FDef(std::move(Def)) {
  FFound = !FDef.CmdLineL2R.empty() || !FDef.CmdLineR2L.empty();
}

TExternalToolManager::~TExternalToolManager() {
  // Files still queued were never copied: temporary sources made for them
  // go (their run flushes the queues before it lets a copier go).
  for (std::vector<TQueued>& Queue : FQueue)
    for (const TQueued& Q : Queue)
      if (Q.C.SourceIsTemporary) (void)DeleteFileLong(Q.From);
}

bool TExternalToolManager::ShouldUseFor(int64_t Size, bool L2R) const {
  if (Size < FDef.MinFileSize) return false;
  return !(L2R ? FDef.CmdLineL2R : FDef.CmdLineR2L).empty();
}

size_t TExternalToolManager::Queued(bool L2R) const {
  const std::lock_guard<std::mutex> Lock(FLock);
  return FQueue[L2R ? 0 : 1].size() + FWaiting[L2R ? 0 : 1].size();
}

int64_t TExternalToolManager::CopyFile(const TCopy& C, bool& OtherFilesFailed) {
  const std::lock_guard<std::mutex> Lock(FLock);
  FLastQueued = false;
  TQueued Q;
  Q.C = C;
  Q.From = C.From;
  // Where the tool writes the file; it takes its final name afterwards.
  Q.Written = C.To;
  const UnicodeString FromName = NameOf(C.From), ToName = NameOf(C.To);
  if (FromName != ToName) {
    if (!C.L2R) {
      Q.Written = FolderOf(C.To) + FromName;
    } else if (!FDef.NameDiffCapableL2R) {
      if (!C.SourceIsTemporary)
        throw ERunException(u"Cannot use external tool to upload and change name from " +
                            PathForDisplay(C.From) + u" to " + ToName);
      const UnicodeString Renamed = FolderOf(C.From) + ToName;
      if (!MoveFileLong(C.From, Renamed)) {
        (void)DeleteFileLong(Renamed);
        if (!MoveFileLong(C.From, Renamed))
          throw ERunException(u"Cannot rename file " + PathForDisplay(C.From) + u": " +
                              ErrorMessageText(uint64_t(GetLastError())));
      }
      Q.From = Renamed;
      Q.RenamedSource = true;
    }
  }
  Q.FromRoot = FolderOf(Q.From);
  Q.ToRoot = FolderOf(Q.Written);
  Q.Below = NameOf(Q.From);
  if (FDef.NamesBelowBase) {
    // A source of its own (a temporary one) is copied from its folder.
    const UnicodeString Below = BelowBase(Q.Written, C.ToBase);
    if (!Below.empty() && Below == BelowBase(Q.From, C.FromBase)) {
      Q.FromRoot = AsFolder(C.FromBase);
      Q.ToRoot = AsFolder(C.ToBase);
      Q.Below = Below;
    }
  }
  std::vector<TQueued>& Queue = FQueue[C.L2R ? 0 : 1];
  const bool Subfolders = C.L2R ? FDef.L2RSubfolderCapable : FDef.R2LSubfolderCapable;
  // The files queued before go first when the tool writes into one folder
  // per call, or, naming files below the bases, when this file's are
  // others. Their result is theirs: failed ones are taken back and make
  // the pass repeat; this file is only queued.
  if (!Queue.empty() &&
      (FDef.NamesBelowBase
           ? Q.FromRoot != Queue.front().FromRoot || Q.ToRoot != Queue.front().ToRoot
           : !Subfolders && FolderOf(C.To) != FolderOf(Queue.front().C.To)))
    (void)CopyFiles(Queue, C.L2R, false, OtherFilesFailed);
  Queue.push_back(std::move(Q));
  if (!C.ForceCopyNow && int64_t(Queue.size()) < FDef.FilesPerInvoke) {
    FLastQueued = true;
    return 0;
  }
  return CopyFiles(Queue, C.L2R, true, OtherFilesFailed);
}

namespace {

// The names of the files, each ended by a NUL byte, in a new file only
// this user reads; empty when none could be made.
UnicodeString WriteNameList(const std::vector<UnicodeString>& Names) {
  const char* Temp = getenv("TMPDIR");
  std::string Name = std::string(Temp && *Temp ? Temp : "/tmp") + "/qvtoolnames.XXXXXX";
  const int Fd = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd < 0) return UnicodeString();
  std::string Bytes;
  for (const UnicodeString& F : Names) {
    const std::string N = Native(F);
    // rsync takes a line of its list that begins with "#" or ";" for a
    // comment, also with --from0; "./" keeps it a name.
    Bytes += (N[0] == '#' || N[0] == ';' ? "./" : "") + N + '\0';
  }
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N <= 0) break;
    Done += size_t(N);
  }
  ::close(Fd);
  if (Done != Bytes.size()) {
    ::unlink(Name.c_str());
    return UnicodeString();
  }
  return FromNative(Name);
}

bool UsesNameList(const std::vector<TExternalToolWord>& W) {
  return std::any_of(W.begin(), W.end(), [](const TExternalToolWord& X) {
    return X.Expand && X.Text.find(u"$fromfilelist") != UnicodeString::npos;
  });
}

// A call's files are checked together with those of the calls after it, up
// to this many calls: one listing of their folders for all of them instead
// of one per call (each a connection and log-in of its own).
constexpr size_t CallsCheckedTogether = 10;

} // namespace

bool TExternalToolManager::MayWaitForCheck(const std::vector<TQueued>& Q) const {
  if (!FDef.NamesBelowBase || FDef.WordsListBelow.empty() || FDef.VerifyCopiedFiles == 2)
    return false;
  // A file that must be done now, whose source goes with it, or that takes
  // its name after the copy is settled with its own call.
  return std::all_of(Q.begin(), Q.end(), [](const TQueued& F) {
    return F.C.DestFolderSizes && !F.C.ForceCopyNow && !F.C.SourceIsTemporary && !F.RenamedSource &&
           F.Written == F.C.To;
  });
}

int64_t TExternalToolManager::CheckWaiting(bool L2R, bool& OtherFilesFailed) {
  std::vector<TQueued> W = std::move(FWaiting[L2R ? 0 : 1]);
  FWaiting[L2R ? 0 : 1].clear();
  return CopyFiles(W, L2R, false, OtherFilesFailed, false);
}

int64_t TExternalToolManager::CopyFiles(std::vector<TQueued>& Q, bool L2R, bool LastCounts,
                                        bool& OtherFilesFailed, bool MayWait) {
  if (Q.empty()) return 0;
  FBusy = true;
  struct TNotBusy {
    std::atomic<bool>& B;
    ~TNotBusy() { B = false; }
  } NotBusy{FBusy};
  const TCopy& First = Q.front().C;
  auto Log = [&First](const UnicodeString& L) {
    if (First.Log) First.Log(L);
  };
  auto TimeoutFor = [this](const std::vector<const TQueued*>& Files) {
    int64_t Timeout = 30;
    for (const TQueued* F : Files) {
      Timeout += FDef.SecondsPerFile;
      if (F->C.Size > 0)
        Timeout += int64_t(double(FDef.SecondsPer100MB) * double(F->C.Size) / 104857600.0);
    }
    return Timeout;
  };
  {
    std::vector<const TQueued*> All;
    for (const TQueued& F : Q)
      All.push_back(&F);
    FBatchTimeout = TimeoutFor(All);
  }
  TExternalToolFiles Files;
  Files.FromBase = FDef.NamesBelowBase ? Q.front().FromRoot : First.FromBase;
  Files.ToBase = FDef.NamesBelowBase ? Q.front().ToRoot : First.ToBase;
  for (int K = 0; K < 6; ++K)
    Files.Vars[K] = First.Vars[K];
  Files.POSIXFoldersWithoutLeadingSlash = FDef.POSIXFoldersWithoutLeadingSlash;
  std::vector<TExternalToolWord> Template = L2R ? FDef.WordsL2R : FDef.WordsR2L;
  if (Template.empty())
    for (const UnicodeString& W : Words(L2R ? FDef.CmdLineL2R : FDef.CmdLineR2L))
      Template.push_back({W, true});
  // One call of the tool for Part; its result (217: the run stopped it).
  auto Call = [&](const std::vector<const TQueued*>& Part) -> int64_t {
    Files.From.clear();
    Files.To.clear();
    std::vector<UnicodeString> Names;
    for (const TQueued* F : Part) {
      // "/./" tells rsync where the path it makes at the destination
      // begins.
      Files.From.push_back(FDef.NamesBelowBase ? F->FromRoot + u"./" + F->Below : F->From);
      Files.To.push_back(F->Written);
      Names.push_back(F->Below);
    }
    Files.ListFile.clear();
    if (UsesNameList(Template)) {
      Files.ListFile = WriteNameList(Names);
      if (Files.ListFile.empty()) {
        Log(u"The list of files for the external copying tool cannot be written");
        return 1;
      }
    }
    const std::vector<std::string> Argv = ExternalToolArguments(Template, Files);
    const TExternalToolOutcome O =
        RunExternalTool(Argv, FDef, TimeoutFor(Part), First.Aborting, First.Log);
    if (!Files.ListFile.empty()) (void)::unlink(Native(Files.ListFile).c_str());
    if (O.Aborted) return 217;
    int64_t R = !O.Started ? 1 : O.TimedOut ? 259 : O.ExitCode;
    if (O.ReportedError != 0) R = O.ReportedError;
    if (O.Started && !O.TimedOut)
      Log(u"Ausgeführt " + UTF8DecodeLenient(Argv.empty() ? std::string() : Argv.front()) +
          u", Exit Code=" + IntToStr(int64_t(O.ExitCode)));
    return R;
  };
  const size_t PerCall = size_t(std::max<int64_t>(FDef.FilesPerInvoke, 1));
  int64_t Result = 1;
  bool AllFine = false;
  for (int64_t Attempt = 1; Attempt <= FDef.Attempts && !AllFine; ++Attempt) {
    // A later attempt is for the files not yet verified, in calls of at
    // most the definition's files each.
    std::vector<const TQueued*> Todo;
    for (const TQueued& F : Q)
      if (!F.Fine) Todo.push_back(&F);
    // Files whose call ran before they waited for their check.
    const bool Called = Attempt == 1 && std::all_of(Todo.begin(), Todo.end(),
                                                    [](const TQueued* F) { return F->Called; });
    Result = 0;
    for (size_t From = 0; !Called && From < Todo.size() && Result != 217; From += PerCall) {
      const int64_t R = Call(std::vector<const TQueued*>(
          Todo.begin() + ptrdiff_t(From),
          Todo.begin() + ptrdiff_t(std::min(From + PerCall, Todo.size()))));
      if (R != 0) Result = R;
    }
    if (Result == 217) break;
    // Only what the tool says it copied is checked; a failing tool never
    // counts as success, whatever stands at the destination.
    if (Result != 0) continue;
    if (FDef.VerifyCopiedFiles == 2) {
      for (TQueued& F : Q)
        F.Fine = true;
      AllFine = true;
      break;
    }
    if (MayWait && !Called && MayWaitForCheck(Q)) {
      std::vector<TQueued>& W = FWaiting[L2R ? 0 : 1];
      int64_t Checked = 0;
      // A check lists below one base: files of other bases are checked
      // first.
      if (!W.empty() &&
          (W.front().FromRoot != Q.front().FromRoot || W.front().ToRoot != Q.front().ToRoot))
        Checked = CheckWaiting(L2R, OtherFilesFailed);
      for (TQueued& F : Q) {
        F.Called = true;
        W.push_back(std::move(F));
      }
      Q.clear();
      if (W.size() >= CallsCheckedTogether * PerCall) {
        const int64_t R = CheckWaiting(L2R, OtherFilesFailed);
        if (R != 0) Checked = R;
      }
      // The file that counts is settled with the others.
      if (LastCounts) {
        FLastQueued = true;
        return 0;
      }
      return Checked;
    }
    AllFine = CheckDestinations(Q);
  }
  // A file the tool wrote under its source's name takes its own.
  for (TQueued& F : Q) {
    if (!F.Fine || F.Written == F.C.To) continue;
    if (!F.C.RenameAtDest || !F.C.RenameAtDest(F.Written, F.C.To)) {
      const int64_t Code = GetLastError() != 0 ? int64_t(GetLastError()) : 5;
      Log(u"Cannot rename downloaded file to " + PathForDisplay(F.C.To) + u": " +
          ErrorMessageText(uint64_t(Code)));
      F.Fine = false;
      Result = Code;
    }
  }
  AllFine = std::all_of(Q.begin(), Q.end(), [](const TQueued& F) { return F.Fine; });
  const int64_t Failure = Result != 0 ? Result : 13;
  if (!AllFine) FLastFailure = Failure;
  if (LastCounts)
    Result = Q.back().Fine ? 0 : Failure;
  else
    Result = AllFine ? 0 : Failure;
  for (size_t I = 0; I < Q.size(); ++I) {
    TQueued& F = Q[I];
    const bool Own = LastCounts && I + 1 == Q.size();
    if (F.Fine) {
      if (F.C.SourceIsTemporary) (void)DeleteFileLong(F.From);
      if (!Own && F.C.Confirmed) F.C.Confirmed();
      continue;
    }
    ++FFailures;
    if (F.C.Failed) F.C.Failed();
    // The copier goes on with the source under the name it knows.
    if (F.RenamedSource && MoveFileLong(F.From, F.C.From)) F.From = F.C.From;
    if (F.C.SourceIsTemporary) Log(u"Temporary source file for failed copy is retained: " + F.From);
    if (Own) continue;
    if (F.C.Entry) OtherFilesFailed = true;
    if (F.C.TakenBack) F.C.TakenBack(Failure);
  }
  Q.clear();
  return Result;
}

void TExternalToolManager::TakeBackQueued(bool& OtherFilesFailed) {
  const std::lock_guard<std::mutex> Lock(FLock);
  for (bool L2R : {true, false}) {
    if (!FWaiting[L2R ? 0 : 1].empty()) (void)CheckWaiting(L2R, OtherFilesFailed);
    std::vector<TQueued>& Queue = FQueue[L2R ? 0 : 1];
    const int64_t Code = FLastFailure != 0 ? FLastFailure : 1;
    for (TQueued& F : Queue) {
      if (F.C.Log)
        F.C.Log(u"The external copying tool is disabled, the file is not copied by it: " +
                PathForDisplay(F.C.From));
      if (F.C.Entry) OtherFilesFailed = true;
      if (F.C.TakenBack) F.C.TakenBack(Code);
    }
    // A temporary source goes with the queue (see the destructor).
    for (const TQueued& F : Queue)
      if (F.C.SourceIsTemporary) (void)DeleteFileLong(F.From);
    Queue.clear();
  }
}

bool TExternalToolManager::ListBatchFolders(const std::vector<TQueued>& Q,
                                            std::map<UnicodeString, int64_t>& Sizes) {
  if (!FDef.NamesBelowBase || FDef.WordsListBelow.empty() || Q.empty() ||
      !Q.front().C.DestFolderSizes)
    return false;
  const TQueued& Head = Q.front();
  std::set<UnicodeString> Folders;
  for (const TQueued& F : Q) {
    if (F.Fine) continue;
    const UnicodeString Rel = BelowBase(F.Written, Head.ToRoot);
    if (Rel.empty()) return false;
    Folders.insert(FolderOf(Rel));
  }
  if (Folders.empty()) return false;
  TExternalToolFiles Files;
  Files.ToBase = Head.ToRoot;
  for (int K = 0; K < 6; ++K)
    Files.Vars[K] = Head.C.Vars[K];
  Files.POSIXFoldersWithoutLeadingSlash = FDef.POSIXFoldersWithoutLeadingSlash;
  std::vector<std::string> Argv = ExternalToolArguments(FDef.WordsListBelow, Files);
  // The paths are the remote rsync's patterns.
  const UnicodeString Base = GlobEscaped(Expanded(u"$toPOSIXbasefolder", Files, 0));
  bool FirstPath = true;
  for (const UnicodeString& F : Folders) {
    const UnicodeString& Host = FirstPath ? FDef.ListFirst : FDef.ListMore;
    Argv.push_back(Native(Expanded(Host, Files, 0) + Base + u"./" + GlobEscaped(F)));
    FirstPath = false;
  }
  std::vector<std::string> Lines;
  const TExternalToolOutcome O =
      RunExternalTool(Argv, FDef, 600 + int64_t(Q.size()) / 10, Head.C.Aborting, nullptr, &Lines);
  if (!O.Started || O.Aborted || O.TimedOut || O.OutputCut || O.ExitCode != 0) return false;
  for (const std::string& L : Lines) {
    TRsyncListEntry E;
    if (ParseRsyncListLine(L, E) && !E.Folder) Sizes[FromNative(E.Path)] = E.Size;
  }
  return true;
}

bool TExternalToolManager::CheckDestinations(std::vector<TQueued>& Q) {
  const TCopy& First = Q.front().C;
  auto Log = [&First](const UnicodeString& L) {
    if (First.Log) First.Log(L);
  };
  std::vector<int64_t> Sizes(Q.size(), -1), SourceNow(Q.size(), -1);
  // A source that changed while the tool read it is not looked at again:
  // whatever the destination holds, it is not the file that stands now.
  std::vector<bool> Changed(Q.size(), false);
  bool All = false;
  // Once the run stops, what is not verified yet stays so: asked file by
  // file, the looks would hold the stop up for minutes.
  const auto Stopping = [&First] { return First.Aborting && First.Aborting(); };
  // A destination may show late on a remote side: looked at again, a
  // bounded while.
  for (int Look = 0; Look < 20 && !All && !Stopping(); ++Look) {
    if (Look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    All = true;
    bool Waiting = false;
    // A remote folder is listed once a look for all its files: asked file
    // by file, every file would cost a listing of its folder.
    std::map<UnicodeString, std::map<UnicodeString, int64_t>> Listed;
    std::map<UnicodeString, bool> ListedOK;
    // Better still, all the batch's folders in one listing.
    std::map<UnicodeString, int64_t> Below;
    const bool AllListed = ListBatchFolders(Q, Below);
    const UnicodeString Root = Q.front().ToRoot;
    auto SizeAtDest = [&](const TQueued& F) -> int64_t {
      if (AllListed) {
        const auto Found = Below.find(BelowBase(F.Written, Root));
        return Found == Below.end() ? -1 : Found->second;
      }
      if (F.C.DestFolderSizes) {
        const UnicodeString Folder = FolderOf(F.Written);
        auto [It, New] = ListedOK.try_emplace(Folder, false);
        if (New) It->second = F.C.DestFolderSizes(Folder, Listed[Folder]);
        if (It->second) {
          const std::map<UnicodeString, int64_t>& M = Listed[Folder];
          const auto Found = M.find(NameOf(F.Written));
          return Found == M.end() ? -1 : Found->second;
        }
      }
      return F.C.DestSize ? F.C.DestSize(F.Written) : -1;
    };
    for (size_t I = 0; I < Q.size(); ++I) {
      TQueued& F = Q[I];
      if (F.Fine) continue;
      if (Changed[I] || (!AllListed && Stopping())) {
        All = false;
        continue;
      }
      const int64_t Size = SizeAtDest(F);
      Sizes[I] = Size;
      SourceNow[I] = F.C.SourceSize ? F.C.SourceSize(F.From) : F.C.Size;
      if (Size >= 0 && F.C.Size >= 0 && SourceNow[I] >= 0 && SourceNow[I] != F.C.Size) {
        Changed[I] = true;
        All = false;
        continue;
      }
      F.Fine = FDef.VerifyCopiedFiles == 1 ? (Size > 0 || (Size == 0 && F.C.Size == 0))
                                           : (Size >= 0 && (F.C.Size < 0 || Size == F.C.Size));
      if (F.Fine)
        Log((FDef.VerifyCopiedFiles == 1 ? u"Destination file existence verified (size: "
                                         : u"Destination file size verified (") +
            IntToStr(Size) + u" Bytes): " + PathForDisplay(F.C.To));
      else
        All = false, Waiting = true;
    }
    if (!All && !Waiting) break;
  }
  All = true;
  for (size_t I = 0; I < Q.size(); ++I) {
    if (Q[I].Fine) continue;
    All = false;
    Log((Changed[I] ? u"Source file size changed during copy: "
                    : u"Destination file verification failed for ") +
        PathForDisplay(Changed[I] ? Q[I].From : Q[I].Written));
    Log(u"Destination file size: " + IntToStr(Sizes[I]) + u". Original source file size: " +
        IntToStr(Q[I].C.Size) + u", source now: " + IntToStr(SourceNow[I]));
  }
  return All;
}

TExternalToolListing
TExternalToolManager::List(const TExternalToolFiles& Files, const std::function<bool()>& Aborting,
                           const std::function<void(const UnicodeString&)>& Log, bool OneEntry) {
  TExternalToolListing L;
  const std::vector<TExternalToolWord>& Words = OneEntry ? FDef.WordsListOne : FDef.WordsList;
  if (Words.empty() || Files.From.empty()) return L;
  TExternalToolFiles F = Files;
  if (OneEntry) F.From.resize(1);
  F.POSIXFoldersWithoutLeadingSlash = FDef.POSIXFoldersWithoutLeadingSlash;
  const std::vector<std::string> Argv = ExternalToolArguments(Words, F);
  for (int64_t Attempt = 1; Attempt <= FDef.Attempts; ++Attempt) {
    L.Lines.clear();
    const TExternalToolOutcome O = RunExternalTool(Argv, FDef, 3600, Aborting, Log, &L.Lines);
    // The tool's own messages start with its name, or follow its progress
    // text on the same line (its errors and its output share the pipe); a
    // listed name never stands there (the permissions do).
    L.MissedFolders.clear();
    bool OtherErrors = false;
    for (const std::string& Line : L.Lines) {
      static const std::string Progress = "receiving file list ... ";
      const size_t At = Line.rfind(Progress, 0) == 0 ? Progress.size() : 0;
      if (Line.compare(At, 7, "rsync: ") != 0) continue;
      // A folder below the listed one that could not be opened: a hole in
      // the listing, which the listing names.
      static const std::string Opendir = "opendir \"";
      const size_t Open = Line.find(Opendir, At);
      const size_t Close = Open == std::string::npos ? Open : Line.rfind("\" ");
      if (Open != std::string::npos && Close != std::string::npos &&
          Close > Open + Opendir.size() && Line.find(" failed: ", Close) != std::string::npos) {
        L.MissedFolders.push_back(
            Line.substr(Open + Opendir.size(), Close - Open - Opendir.size()));
        continue;
      }
      // A name listed alone that is not there is reported by its stat.
      if (Line.find("change_dir", At) == std::string::npos &&
          !(OneEntry && Line.find("link_stat \"", At) != std::string::npos)) {
        OtherErrors = true;
        continue;
      }
      if (Line.find("failed: No such file or directory", At) != std::string::npos)
        L.FolderDoesNotExist = true;
      if (Line.find("failed: Permission denied", At) != std::string::npos) L.FolderRefused = true;
    }
    if (O.Aborted) {
      L.Result = 217;
      break;
    }
    L.Result = !O.Started ? 1 : O.TimedOut ? 259 : O.ExitCode;
    // rsync's "some files were not transferred" with nothing but folders it
    // could not open: the listing holds the rest, the holes are named.
    if (L.Result == 23 && !L.MissedFolders.empty() && !OtherErrors && !L.FolderRefused &&
        !L.FolderDoesNotExist)
      L.Result = 0;
    // A listing cut short is no listing: its missing names would read as
    // files that are not there.
    if (O.OutputCut) {
      if (Log) Log(u"The listing is larger than can be read: " + Files.From.front());
      L.Result = 8;
      L.FolderDoesNotExist = L.FolderRefused = false;
      break;
    }
    if (L.FolderDoesNotExist) {
      L.Result = 0;
      break;
    }
    if (L.Result == 0 || L.FolderRefused) break;
    if (O.ReportedError != 0) L.Result = O.ReportedError;
  }
  return L;
}

int64_t
TExternalToolManager::CopyRemainingFiles(const std::function<bool()>& Aborting,
                                         const std::function<void(const UnicodeString&)>& Log) {
  std::unique_lock<std::mutex> Lock(FLock, std::defer_lock);
  const auto Start = std::chrono::steady_clock::now();
  for (int64_t Step = 1; !Lock.try_lock(); ++Step) {
    // A batch on a copier's thread: it ends within its own time-out, or
    // when the run stops.
    if (Aborting && Aborting()) return 0;
    if (std::chrono::steady_clock::now() - Start >
        std::chrono::seconds(FBatchTimeout.load() + 60)) {
      if (Log) Log(u"The external copying tool did not finish its files in time.");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Log && (Step < 1000 ? Step % 100 == 0 : Step % 600 == 0))
      Log(DateTimeToStr(Now()) + u": waiting for external copying tool to finish.");
  }
  if (Aborting && Aborting()) return 0;
  int64_t Result = 0;
  bool OtherFilesFailed = false;
  for (bool L2R : {true, false}) {
    std::vector<TQueued>& Queue = FQueue[L2R ? 0 : 1];
    if (!Queue.empty()) {
      const int64_t R = CopyFiles(Queue, L2R, false, OtherFilesFailed);
      if (R != 0) Result = R;
    }
    if (!FWaiting[L2R ? 0 : 1].empty()) {
      const int64_t R = CheckWaiting(L2R, OtherFilesFailed);
      if (R != 0) Result = R;
    }
  }
  return Result;
}
