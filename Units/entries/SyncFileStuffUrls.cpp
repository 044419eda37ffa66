/*
 * Takes URLs apart into scheme, login, host and path, joins logins to them again, and replaces the
 * "$" names in paths with dates, folders and environment values. A login ends at LoginMarker or,
 * without one, at the last "@" before the first "/", unless that "@" joins bucket and host.
 * ParseUrlParts and SplitLoginFromUrl each apply this rule, and the display and URL helpers build
 * on them. ExpandPathVariablesAt connects the two halves: it takes the login out, expands the rest
 * and puts the login back.
 */
#include "SyncFileStuffUrls.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "ProtocolRecords.h"
#include "QVAnsiStringUtils.h"
#include "QVShellUtils.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsDates.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffCompare.h"

// Searched for before a plain ":", so a user name written with this separator may itself contain a
// colon.
const UnicodeString UserPasswordSeparator = u"+.}#:${-";
// Takes the place of "@" at the end of a login. Where it is present it alone marks the end, so the
// password may contain "@" or "/".
const UnicodeString LoginMarker = u"{.:CRED:.}";

namespace {

// The end of an "@" login in Text (0-based index of the "@"), or UnicodeString::npos. Only
// an "@" before the first "/" can end a login: an "@" in the path must not
// hide a real login in front of the host, or the password would be shown
// with the path.
size_t AtLoginEnd(const UnicodeString& Text, size_t From) {
  const size_t slash = Text.find(u'/', From);
  const size_t limit = slash == UnicodeString::npos ? Text.size() : slash;
  // Covers a text with nothing before its first "/", and keeps limit - 1 from wrapping below zero.
  if (limit <= From) return UnicodeString::npos;
  // The last "@" counts, so a password may contain one: in "joe:p@w@host/x" the login ends at
  // index 7, not 5.
  const size_t at = Text.rfind(u'@', limit - 1);
  if (at == UnicodeString::npos || at < From) return UnicodeString::npos;
  return at;
}

// A URL whose "@" joins bucket and host ends no login there; a login comes
// before the marker.
bool IsBucketAtHost(const UnicodeString& URL) {
  return IsBucketAtHostUrl(URL);
}

// Where the text after a URL's "://" begins, or npos for a text that is no
// URL: the one question every URL routine here starts with.
size_t AfterScheme(const UnicodeString& URL) {
  if (!IsURLPath(URL)) return UnicodeString::npos;
  const size_t s = URL.find(u"://");
  return s == UnicodeString::npos ? s : s + 3;
}

struct TUrlParts {
  // Scheme keeps its "://", so Scheme + Host can be joined directly.
  UnicodeString Scheme, Host, Path, User, Password;
};

// The parts of a URL (ParseUrlParts); false for any other text.
bool SplitUrl(const UnicodeString& URL, TUrlParts& U, bool AddLeadingSlash = false,
              bool ConvertBackslashes = false) {
  // U is left as it was for a text that is no URL; callers have to look at the result before using
  // the parts.
  if (AfterScheme(URL) == UnicodeString::npos) return false;
  ParseUrlParts(URL, AddLeadingSlash, ConvertBackslashes, U.Scheme, U.Host, U.Path, U.User,
                U.Password);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// URLs and logins

void SplitUrlScheme(const UnicodeString& URL, UnicodeString& Scheme, UnicodeString& Rest) {
  const size_t p = URL.find(u"://");
  if (p == UnicodeString::npos) {
    Scheme.clear();
    Rest = URL;
    return;
  }
  // The scheme includes "://", and blanks around it are dropped. Scheme is written before URL is
  // read again, so the two must not be the same string.
  Scheme = Trim(URL.substr(0, p + 3));
  Rest = TrimLeft(URL.substr(p + 3));
}

void ParseUrlParts(const UnicodeString& URL, bool AddLeadingSlash, bool ConvertBackslashes,
                   UnicodeString& Scheme, UnicodeString& Host, UnicodeString& Path,
                   UnicodeString& User, UnicodeString& Password) {
  // The outputs are cleared before URL is read, so none of these four may be the same string as
  // URL.
  Scheme.clear();
  Host.clear();
  User.clear();
  Password.clear();
  // A text that is no URL is returned whole in Path; the slash and backslash options below do not
  // apply to it.
  if (URL.starts_with(u"/") || URL.find(u"://") == UnicodeString::npos) {
    Path = URL;
    return;
  }
  UnicodeString p;
  SplitUrlScheme(URL, Scheme, p);
  const size_t marker = p.find(LoginMarker);
  size_t loginEnd = marker;
  if (marker == UnicodeString::npos && !IsBucketAtHost(Scheme)) loginEnd = AtLoginEnd(p, 0);
  if (loginEnd != UnicodeString::npos) {
    // For "joe:pw@host/dir/f" the login ends at 6 and the separator is at 3, so the user is "joe",
    // the password the 6 - 3 - 1 = 2 characters "pw", and "host/dir/f" remains.
    size_t sep = p.find(UserPasswordSeparator);
    size_t sepLen = UserPasswordSeparator.size();
    if (sep == UnicodeString::npos) {
      sep = p.find(u':');
      sepLen = 1;
    }
    // A separator behind the login belongs to the host: in "joe@host:21/x" the colon introduces
    // the port, and the whole login is the user name.
    if (sep != UnicodeString::npos && sep < loginEnd) {
      User = p.substr(0, sep);
      Password = p.substr(sep + sepLen, loginEnd - sep - sepLen);
    } else {
      User = p.substr(0, loginEnd);
    }
    p.erase(0, loginEnd + (marker != UnicodeString::npos ? LoginMarker.size() : 1));
  }
  // No host is split off for this scheme: Host stays empty and the entire rest is the path.
  if (UpperCase(Scheme) == u"GDOCS://") {
    Path = p;
  } else {
    const size_t slash = p.find(u'/');
    if (slash == UnicodeString::npos) {
      Host = p;
      Path.clear();
    } else {
      Host = p.substr(0, slash);
      const size_t br = Host.find(u'[');
      const size_t close = p.find(u']');
      // A bracket that follows a name may itself contain a "/", so the host runs to the "]":
      // "name[a/b]/dir" gives the host "name[a/b]" and the path "/dir", with its slash. A bracket
      // at the very start, as around an IPv6 address, or right after a colon is split at the first
      // "/" as usual.
      if (br != UnicodeString::npos && br >= 1 && Host[br - 1] != u':' &&
          close != UnicodeString::npos) {
        Host = p.substr(0, close + 1);
        Path = p.substr(close + 1);
      } else {
        Path = p.substr(slash + 1);
      }
    }
  }
  if (ConvertBackslashes)
    for (auto& c : Path)
      if (c == u'\\') c = u'/';
  // Runs after the backslash conversion, so a path that began with a backslash does not get a
  // second slash.
  if (AddLeadingSlash && !Path.starts_with(u"/")) Path.insert(0, u"/");
}

UnicodeString SplitLoginFromUrl(const UnicodeString& URL, UnicodeString& Login) {
  const size_t a = AfterScheme(URL);
  // Login is not touched for a text that is no URL, whereas a URL without a login clears it.
  // Callers that use Login afterwards should pass in an empty string.
  if (a == UnicodeString::npos) return URL;
  const size_t s = a - 3;
  size_t m = UnicodeString::npos;
  size_t sepLen = LoginMarker.size();
  // LastFoundPos is shared state counted from 1, so it is read directly after the search and
  // reduced by one for the 0-based index.
  if (LastPosOrOne(LoginMarker, URL) > 0) m = static_cast<size_t>(LastFoundPos - 1);
  if (m == UnicodeString::npos && !IsBucketAtHost(URL)) {
    m = AtLoginEnd(URL, s + 3);
    sepLen = 1;
  }
  // A marker in front of the end of the scheme cannot close a login and is ignored.
  if (m == UnicodeString::npos || m < s + 3) {
    Login.clear();
    return URL;
  }
  Login = URL.substr(s + 3, m - s - 3);
  UnicodeString result = URL.substr(0, s + 3) + URL.substr(m + sepLen);
  // Only the "///" the removed login leaves behind: one later in the path
  // is part of the name.
  if (result.compare(s + 1, 3, u"///") == 0) result.erase(s + 1, 1);
  return result;
}

UnicodeString InsertLoginIntoUrl(const UnicodeString& URL, const UnicodeString& Login) {
  // A URL that already carries a marker is returned unchanged, so a second call adds nothing. The
  // login is always closed with LoginMarker, even if it was taken from an "@" URL.
  if (Login.empty() || URL.find(LoginMarker) != UnicodeString::npos) return URL;
  const size_t a = AfterScheme(URL);
  if (a == UnicodeString::npos) return URL;
  return URL.substr(0, a) + Login + LoginMarker + URL.substr(a);
}

UnicodeString InsertLoginFromOtherPath(const UnicodeString& URL, const UnicodeString& Other) {
  if (URL.find(u'@') != UnicodeString::npos || URL.find(LoginMarker) != UnicodeString::npos)
    return URL;
  UnicodeString login;
  // When Other is no URL, login keeps its initial empty value and InsertLoginIntoUrl returns URL
  // as it is.
  SplitLoginFromUrl(Other, login);
  return InsertLoginIntoUrl(URL, login);
}

UnicodeString StripLoginFromPath(const UnicodeString& Path, bool WithDisplaySubstitutions) {
  // The table of display prefix replacements is empty in this program, so
  // WithDisplaySubstitutions changes nothing.
  (void)WithDisplaySubstitutions;
  UnicodeString login;
  return SplitLoginFromUrl(Path, login);
}

UnicodeString ControlsEscaped(const UnicodeString& Text) {
  // Covers the C0 controls, DEL and the C1 controls. All lie below 0xA0, so two hexadecimal digits
  // are enough; 0x1B becomes "\x1b". Backslashes already in the text are not doubled, so the
  // result is for reading and cannot be converted back.
  auto Control = [](char16_t C) { return C < 0x20 || (C >= 0x7F && C <= 0x9F); };
  if (std::none_of(Text.begin(), Text.end(), Control)) return Text;
  static const char16_t* const Hex = u"0123456789abcdef";
  UnicodeString R;
  R.reserve(Text.size() + 8);
  for (const char16_t C : Text) {
    if (!Control(C))
      R += C;
    else if (C == u'\n')
      R += u"\\n";
    else if (C == u'\r')
      R += u"\\r";
    else if (C == u'\t')
      R += u"\\t";
    else
      R += UnicodeString(u"\\x") + Hex[C >> 4] + Hex[C & 15];
  }
  return R;
}

UnicodeString PathForDisplay(const UnicodeString& Path) {
  // The login is removed from the raw text, before escaping can alter the characters its end is
  // recognised by.
  return ControlsEscaped(StripLoginFromPath(Path, true));
}

UnicodeString PathForDisplay2(const AnsiString& PathUTF8) {
  return PathForDisplay(UTF8Decode(PathUTF8));
}

UnicodeString LoginForDisplay(const UnicodeString& Login) {
  size_t sep = Login.find(UserPasswordSeparator);
  size_t sepLen = UserPasswordSeparator.size();
  if (sep == UnicodeString::npos) {
    sep = Login.find(u':');
    sepLen = 1;
  }
  // A login without a separator is taken as a user name alone and shown in full; otherwise
  // "joe:pw" becomes "joe:***", which does not reveal the password's length.
  if (sep == UnicodeString::npos) return Login;
  return Login.substr(0, sep + sepLen) + u"***";
}

UnicodeString UrlServerPart(const UnicodeString& URL) {
  TUrlParts U;
  return SplitUrl(URL, U) ? U.Scheme + U.Host : URL;
}

UnicodeString UrlRootWithLogin(const UnicodeString& URL) {
  TUrlParts U;
  if (!SplitUrl(URL, U)) return URL;
  // Both separators are written even if user and password are empty, so the result has the same
  // form for each URL.
  return U.Scheme + U.User + UserPasswordSeparator + U.Password + LoginMarker + U.Host;
}

UnicodeString UrlUserName(const UnicodeString& URL) {
  TUrlParts U;
  return SplitUrl(URL, U) ? U.User : UnicodeString();
}

UnicodeString UrlPathPart(const UnicodeString& URL) {
  TUrlParts U;
  // Asks for a leading slash and forward slashes, so a URL without a path yields "/" before the
  // delimiters are cleaned. Other texts go to the cleaning as they are.
  return CleanPathDelimsEx(SplitUrl(URL, U, true, true) ? U.Path : URL, u'/');
}

// ---------------------------------------------------------------------------
// Delimiters

char16_t DelimCharFor(bool IsSlashSide) {
  // The local delimiter on Linux is "/" as well, so both sides use it.
  return IsSlashSide ? u'/' : PathDelim[0];
}

UnicodeString ExtractFolderForDelim(const UnicodeString& Path, char16_t Delim) {
  if (Delim == u'\\') return ExtractFilePathAny(Path);
  return ExtractURLPath(Path);
}

UnicodeString ExtractNameForDelim(const UnicodeString& Path, char16_t Delim) {
  if (Delim == u'\\') return ExtractFileNameAny(Path);
  const size_t p = Path.rfind(u'/');
  // A path that ends in "/" gives an empty name.
  return p == UnicodeString::npos ? Path : Path.substr(p + 1);
}

// ---------------------------------------------------------------------------
// Path variables

namespace {
// Read straight from the process environment: these run during static
// initialisation, before the program's own environment layer is set up.
UnicodeString StartupEnv(const char* Name) {
  const char* v = std::getenv(Name);
  // getenv returns null for a variable that is not set, which becomes an empty text here.
  return v ? UTF8Decode(v) : UnicodeString();
}
} // namespace

// These two are read once at start, so later changes to the environment do not reach them, while
// $USERPROFILE is looked up at each expansion.
UnicodeString MainUserProfile = StartupEnv("USERPROFILE");
UnicodeString MainUserName = StartupEnv("USERNAME");
UnicodeString NotebookHostName = u"NOTEBOOK";

namespace {

// Null stands for the system clock, so passing null to SetPathVariablesClock restores normal time.
std::atomic<TPathVariablesClock> PathClock{nullptr};

TDateTime ClockNow() {
  // Loaded once into a local, so a change by another thread cannot slip a null in between the test
  // and the call.
  const TPathVariablesClock c = PathClock.load();
  return c ? c() : Now();
}

bool IsAsciiLetterChar(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z');
}

// The drive of the program's own file: "C:", or the server and share of a
// UNC path. A Linux path has no drive, so the text is empty there.
UnicodeString ProgramDrive() {
  const UnicodeString exe = ParamStr(0);
  if (exe.size() >= 2 && IsAsciiLetterChar(exe[0]) && exe[1] == u':') return exe.substr(0, 2);
  if (exe.size() > 2 && exe[0] == u'\\' && exe[1] == u'\\') {
    size_t p = exe.find(u'\\', 2);
    // The second search finds the end of the share: "\\srv\share\app" is cut at index 11 and gives
    // "\\srv\share".
    if (p != UnicodeString::npos) p = exe.find(u'\\', p + 1);
    return p == UnicodeString::npos ? exe : exe.substr(0, p);
  }
  return UnicodeString();
}

UnicodeString WithoutTrailingDelim(const UnicodeString& S) {
  // Removes one delimiter at most, so "/" alone becomes empty.
  if (!S.empty() && (S.back() == u'/' || S.back() == u'\\')) return S.substr(0, S.size() - 1);
  return S;
}

// The "[X:,Y:]" drive list after the first "$DWMQ": removed, and the path's
// first character (its drive letter) replaced by the letter of D's slot.
void ApplyDwmqDriveList(UnicodeString& Path, TDateTime D) {
  const size_t p = UpperCase(Path).find(u"$DWMQ");
  if (p == UnicodeString::npos) return;
  const size_t open = p + 5;
  // The length test comes first and guards the indexed reads after it. A list that does not begin
  // with a letter and a colon leaves the path unchanged.
  if (open + 3 >= Path.size() + 0 || Path[open] != u'[' || !IsAsciiLetterChar(Path[open + 1]) ||
      Path[open + 2] != u':')
    return;
  if (Path.find(u']', open + 3) == UnicodeString::npos) return;
  UnicodeString letters;
  size_t i = open + 1;
  for (;;) {
    if (i + 1 < Path.size() && IsAsciiLetterChar(Path[i]) && Path[i + 1] == u':') {
      letters += Path[i];
      i += 2;
      // The comma is optional, so "[D:E:]" and a list with a comma at its end are read as well.
      if (i < Path.size() && Path[i] == u',') ++i;
      continue;
    }
    break;
  }
  // The whole list is checked before anything is changed, so a malformed one stays in the path
  // with its brackets.
  if (i >= Path.size() || Path[i] != u']' || letters.empty()) return;
  // Removes the list including both brackets but leaves "$DWMQ" for the caller. For
  // "X:\$DWMQ[D:,E:]" and the slot letter E the result is "E:\$DWMQ".
  Path.erase(open, i - open + 1);
  UnicodeString pick;
  try {
    pick = RotationSlotLetter(letters, D);
  } catch (const Exception&) {
    // Short lists on some Mondays point past the list; take its first drive
    // rather than failing the whole expansion.
    pick = letters.substr(0, 1);
  }
  if (!Path.empty() && !pick.empty()) Path[0] = pick[0];
}

} // namespace

void SetPathVariablesClock(TPathVariablesClock Clock) {
  PathClock.store(Clock);
}

void ExpandPathVariables(UnicodeString& Path, TDateTime Moment) {
  if (Path.find(u'$') != UnicodeString::npos) {
    // One moment is fixed for the date names, so a path expanded around midnight does not mix two
    // days; yd is the same time one day earlier. A Moment of 0 means the clock.
    const TDateTime d = Moment == 0 ? ClockNow() : Moment;
    const TDateTime yd = d - 1;
    // Each replacement works on the path as the earlier ones left it. A value that brings in a "$"
    // name can therefore be expanded by a later line, which makes the order of the lines part of
    // the behaviour.
    auto first = [&Path](const char16_t* Name, const UnicodeString& Value) {
      if (Path.find(u'$') != UnicodeString::npos)
        ReplaceTextKeepCase(Path, Name, Value, true, true);
    };
    auto all = [&Path](const char16_t* Name, const UnicodeString& Value) {
      if (Path.find(u'$') != UnicodeString::npos)
        ReplaceTextKeepCase(Path, Name, Value, false, true);
    };
    // Values are computed only when their name occurs: some read the disk.
    auto has = [&Path](const char16_t* Name) {
      // Compares with an upper-case copy, so Name must be given in capitals while the path may use
      // any letter case.
      return UpperCase(Path).find(Name) != UnicodeString::npos;
    };
    if (has(u"$MYNOTEBOOKDOCUMENTS"))
      first(u"$MYNOTEBOOKDOCUMENTS",
            u"\\\\" + NotebookHostName + u"\\C\\Users\\" + EnvUserName + u"\\Documents");
    if (has(u"$MYDOCUMENTS")) first(u"$MYDOCUMENTS", GetMyDocumentsFolder());
    if (has(u"$ALLUSERSPROFILE")) first(u"$ALLUSERSPROFILE", GetEnvVar(u"ALLUSERSPROFILE"));
    if (has(u"$USERPROFILE")) first(u"$USERPROFILE", GetEnvVar(u"USERPROFILE"));
    if (has(u"$APPDATA")) first(u"$APPDATA", GetEnvVar(u"APPDATA"));
    if (has(u"$COMMONAPPDATA"))
      first(u"$COMMONAPPDATA", WithoutTrailingDelim(GetSharedDataPath(UnicodeString())));
    if (has(u"$PROGRAMFILES")) first(u"$PROGRAMFILES", GetEnvVar(u"PROGRAMFILES"));
    if (has(u"$MAINUSERPROFILE")) first(u"$MAINUSERPROFILE", MainUserProfile);
    if (has(u"$MAINUSERNAME")) first(u"$MAINUSERNAME", MainUserName);
    // The values from here to $YDWEEKDAY are computed even if their names do not occur, because
    // arguments are evaluated before the call; only the replacement is skipped.
    all(u"$2WEEKSDAYS", AlternatingWeekText(d));
    all(u"$WEEKDAY", WeekdayNameText(d));
    all(u"$WEEKDAYNUM", WeekdayNumberText(d));
    all(u"$MONTHWEEKNUM", WeekOfMonthText(d));
    all(u"$WEEKOFYEAR", WeekOfYearText(d));
    // The extra day gives a Sunday the week number of the Monday that follows it.
    all(u"$USWEEKOFYEAR", WeekOfYearText(d + 1));
    all(u"$YDMONTHWEEKNUM", WeekOfMonthText(yd));
    all(u"$YDWEEKOFYEAR", WeekOfYearText(yd));
    all(u"$HOUR", HourText(d));
    all(u"$MINUTE", MinuteText2(d));
    all(u"$SECOND", SecondText2(d));
    all(u"$HHMMSS", TimeHHMMSSCompact(d));
    all(u"$MONTH", MonthNameText(d));
    all(u"$MONTHNUM", MonthNumberText(d, true));
    all(u"$MONTHNUMSD", MonthNumberText(d, false));
    all(u"$MONTHDAY", DayOfMonthText2(d));
    all(u"$DAYOFMONTH", DayOfMonthText2(d));
    {
      int y, m, dd;
      DecodeDate(d, y, m, dd);
      all(u"$DAYOFMONTHSD", IntToStr(dd));
    }
    all(u"$YEAR", YearText(d));
    all(u"$YESTERDAY", DayOfMonthText2(yd));
    {
      int y, m, dd;
      DecodeDate(yd, y, m, dd);
      all(u"$YESTERDAYSD", IntToStr(dd));
    }
    all(u"$YDMONTHNUM", MonthNumberText(yd, true));
    all(u"$YDMONTHNUMSD", MonthNumberText(yd, false));
    all(u"$YDYEAR", YearText(yd));
    all(u"$YDWEEKDAY", WeekdayNameText(yd));
    if (has(u"$DWMQ")) {
      // Must run before the name is replaced, since it finds the drive list by the text "$DWMQ" in
      // front of it.
      ApplyDwmqDriveList(Path, d);
      first(u"$DWMQ", RotationSlotName(d));
    }
    if (has(u"$DMD")) first(u"$DMD", MonthEndOrDayText(d));
    if (has(u"$PROGDRIVE")) first(u"$PROGDRIVE", ProgramDrive());
    if (has(u"$DATE")) first(u"$DATE", MakeValidFileName(DateToYMDText(d)));
    if (has(u"$TIME")) first(u"$TIME", MakeValidFileName(TimeToStr(ClockNow())));
  }
  // Runs for paths without a "$" as well, and after the replacements, so it also sees the values
  // they inserted.
  ExpandEnvVarsInPlace(Path);
}

UnicodeString ExpandPathVariablesAt(const UnicodeString& Path, TDateTime Moment) {
  UnicodeString login;
  // The login is held back during expansion, so a "$" in a password is not mistaken for a
  // variable. It returns with LoginMarker, so a login that ended in "@" comes back in the marker
  // form.
  UnicodeString rest = SplitLoginFromUrl(Path, login);
  ExpandPathVariables(rest, Moment);
  return InsertLoginIntoUrl(rest, login);
}
