// Export of a profile as CSV, XML, INI-style text and a command line, and
// import of CSV and XML, all through the setting table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Basics.h"
#include "DateUtils.h"
#include "IEDIXML.h"
#include "IEDproc.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsDates.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncProfileInfoClass.h"
#include "QVBufferTextFile.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// One mark per row: settings of this thread's profiles that differ from
// their defaults.
thread_local std::vector<bool> GlobalExportFieldsNeeded;

// Registers the table for a scope.
struct TTableScope {
  tSyncProfileInfo& P;
  // Registration is counted, so scopes may nest: ExportProfile holds one while
  // FillGlobalExportFieldsNeeded opens another, and only the end of the outermost scope empties
  // the table.
  explicit TTableScope(tSyncProfileInfo& AP) : P(AP) { P.RegisterTheFields(); }
  ~TTableScope() { P.FreeTheFields(); }
  // A copy would call FreeTheFields a second time for one registration and empty the table under a
  // scope that still uses it.
  TTableScope(const TTableScope&) = delete;
  TTableScope& operator=(const TTableScope&) = delete;
};

// Every occurrence, case counting.
UnicodeString Replaced(const UnicodeString& s, const UnicodeString& Find,
                       const UnicodeString& Repl) {
  // ReplaceUnlessFollowedBy changes its first argument in place, so the caller's text is copied
  // first.
  UnicodeString r = s;
  ReplaceUnlessFollowedBy(r, Find, Repl);
  return r;
}

UnicodeString LineBreaksToSemicolons(const UnicodeString& s) {
  // The pair CR LF has to go first: "a\r\nb" becomes "a;b", while replacing the single characters
  // first would give "a;;b". The step cannot be undone, since a former line break then looks like
  // a semicolon of the value.
  return Replaced(Replaced(Replaced(s, u"\r\n", u";"), u"\r", u";"), u"\n", u";");
}

UnicodeString FromU8(const AnsiString& s) {
  return UTF8DecodeLenient(s);
}

// Markup escaped; each CR and LF by itself, so that a value reads back with
// the same line breaks.
UnicodeString XMLText(const UnicodeString& s) {
  // CR and LF become numeric character references because an XML parser turns a literal CR LF into
  // a single LF. They are handled before XMLEncode, which sees only the other characters, one per
  // call.
  UnicodeString r;
  for (char16_t c : s)
    if (c == u'\r')
      r += u"&#13;";
    else if (c == u'\n')
      r += u"&#10;";
    else
      r += XMLEncode(UnicodeString(1, c), true);
  return r;
}

} // namespace

// The default branch serves both INI formats.
UnicodeString ExportFormatExtension(TExportFormats F) {
  switch (F) {
  case qvefCSV:
    return u".csv";
  case qvefXML:
    return u".xml";
  case qvefCmdLine:
    return u".bat";
  default:
    return u".ini";
  }
}

void TExportText::WriteLn(const AnsiString& S) {
  // Text gathered in FLine comes before S. A call without text still stores a line, which gives
  // the blank line between INI sections.
  Lines.push_back(FLine + S);
  FLine.clear();
}

void TExportText::Flush() {
  // Saves a line that was begun but not ended. With nothing pending it adds nothing, so no empty
  // line appears at the end of the export.
  if (!FLine.empty()) WriteLn();
}

UnicodeString CSVFieldText(const UnicodeString& s) {
  // Line breaks go first, so a value cannot split its CSV row. Quotes are put around the text only
  // when it holds a comma or a space, and inner quotes are doubled in that case: the value 5"
  // disk, old is written as "5"" disk, old".
  UnicodeString r = LineBreaksToSemicolons(s);
  if (r.find_first_of(u", ") != UnicodeString::npos)
    r = u"\"" + Replaced(r, u"\"", u"\"\"") + u"\"";
  return r;
}

AnsiString INIStyleValueText(const UnicodeString& s) {
  // The INI form has one line per setting, so a line break inside a value would look like the
  // start of another setting. No quotes are added here.
  return U8(LineBreaksToSemicolons(s));
}

AnsiString CategoryElementName(const UnicodeString& Category) {
  AnsiString c = WideToAnsiBytes(Category);
  // The longer patterns must come before their parts: with "-" first, "->" would leave a ">" in
  // the element name. "A -> B & C" goes through "A _ B & C" and "A _ B_C" to "A___B_C".
  for (const char* Find : {"->", "-", " & ", " "}) {
    const AnsiString F = Find;
    for (size_t p = c.find(F); p != AnsiString::npos; p = c.find(F, p + 1))
      c.replace(p, F.size(), "_");
  }
  return c;
}

namespace {
// Tests in turn for a regular file, for the effective user as owner, and for no write permission
// of group or others. Mode 0644 passes, 0664 fails on the group's write bit. The first failed test
// fills Why; on success Why is left as it was.
bool StatIsUsersOwn(const struct stat& St, const UnicodeString& FileName, UnicodeString& Why) {
  if (!S_ISREG(St.st_mode)) {
    Why = FileName + u" is not a plain file";
    return false;
  }
  if (St.st_uid != geteuid()) {
    Why = FileName + u" belongs to another user";
    return false;
  }
  if (St.st_mode & (S_IWGRP | S_IWOTH)) {
    Why = FileName + u" may be written by other users";
    return false;
  }
  return true;
}

UnicodeString ErrnoText(const UnicodeString& FileName) {
  // Reads errno, so it has to be called directly after the failed system call, before another call
  // can change the value.
  return FileName + u": " + UTF8DecodeLenient(std::strerror(errno));
}
} // namespace

bool FileIsUsersOwn(const UnicodeString& FileName, UnicodeString& Why) {
  struct stat St {};
  // lstat describes the link and not its target, so a symbolic link is reported as not being a
  // plain file. The answer holds for the name at this moment only; ReadImportFile judges its open
  // descriptor instead.
  if (lstat(Native(FileName).c_str(), &St) != 0) {
    Why = ErrnoText(FileName);
    return false;
  }
  return StatIsUsersOwn(St, FileName, Why);
}

AnsiString ReadImportFile(const UnicodeString& FileName, bool& Own, UnicodeString& Why) {
  // The file judged is the file read: one descriptor, never through a link.
  // Opening does not wait for a FIFO's writer; only a regular file is read.
  int fd = open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Own starts as "opened without following a link". The later check can take it away but never
  // give it back, so a file reached through a link is still read, yet with Own false and the link
  // named in Why.
  Own = fd >= 0;
  // With O_NOFOLLOW, open reports ELOOP when the last part of the path is a symbolic link. The
  // second attempt drops only that flag, and if it fails too, its own errno is the one reported.
  if (fd < 0 && errno == ELOOP) {
    Why = FileName + u" is a symbolic link";
    fd = open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) throw EImport(u"Cannot open " + ErrnoText(FileName));
  // Closes the descriptor on every way out from here on, the exceptions below included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } C{fd};
  struct stat St {};
  if (fstat(fd, &St) != 0) throw EImport(u"Cannot read " + ErrnoText(FileName));
  if (!S_ISREG(St.st_mode)) throw EImport(u"Cannot read " + FileName + u": not a regular file");
  if (St.st_size > MaxImportFileSize)
    throw EImport(u"Cannot read " + FileName + u": larger than " +
                  IntToStr(MaxImportFileSize >> 20) + u" MiB");
  // Asked only while Own is still true, so the reason stored for a link is not overwritten.
  if (Own) Own = StatIsUsersOwn(St, FileName, Why);
  AnsiString Text;
  char Buf[65536];
  // The limit is tested before each read, so Text can exceed it by at most one buffer of 65536
  // bytes before the exception. A file of exactly MaxImportFileSize bytes is accepted.
  for (;;) {
    // A file that grows while it is read is still read only up to the limit.
    if (int64_t(Text.size()) > MaxImportFileSize)
      throw EImport(u"Cannot read " + FileName + u": larger than " +
                    IntToStr(MaxImportFileSize >> 20) + u" MiB");
    const ssize_t n = read(fd, Buf, sizeof Buf);
    if (n < 0) {
      // A read interrupted by a signal before it got data is no failure; it is simply repeated.
      if (errno == EINTR) continue;
      throw EImport(u"Cannot read " + ErrnoText(FileName));
    }
    if (n == 0) break;
    Text.append(Buf, static_cast<size_t>(n));
  }
  return Text;
}

bool tSyncProfileInfo::IsCommandSetting(const tFieldInfoObject& F) {
  // Both imports pass over these settings unless ImportCommandSettings is set. The names compared
  // are the table's own spelling, so the case used in the imported file does not matter. rfind
  // from position 0 can match only at the start: "ExternalToolVar1" matches, "MyExternalToolVar"
  // does not.
  return F.FName == u"ExecuteBefore" || F.FName == u"ExecuteAfter" ||
         F.FName == u"ExternalCopyingTool" || F.FName.rfind(u"ExternalToolVar", 0) == 0;
}

// ---------------------------------------------------------------------------
// Export

UnicodeString tSyncProfileInfo::ExportValueText(int32_t i, bool IntegerDates, bool WithPasswords,
                                                bool XML, bool& IsXML) {
  // GetFieldValueText already withholds password settings and strips logins from path settings;
  // the step below extends the stripping to the plain string types.
  UnicodeString v = GetFieldValueText(i, IntegerDates, WithPasswords, XML, IsXML);
  const TQVTypes T = FieldInfo(i).FType;
  // A folder setting may hold a URL with its login (any other text comes
  // back from StripLoginFromPath unchanged).
  if (!WithPasswords && (T == qvtypeString || T == qvtypeansistring))
    v = StripLoginFromPath(v, false);
  return v;
}

// Every text setting is replaced by its own export text without passwords: password settings
// become empty and URLs lose their login. The passwords inside the FTP settings and network
// connections belong to types this loop passes over, so they are cleared directly afterwards.
void tSyncProfileInfo::DropPasswords() {
  TTableScope Scope(*this);
  for (int32_t i = 0; i < FieldCount(); ++i) {
    const TQVTypes T = FieldInfo(i).FType;
    bool IsXML = false;
    if (T == qvtypePasswordString || T == qvtypePathString || T == qvtypeString ||
        T == qvtypeansistring) {
      // These four types are stored without parsing, so the exported text can be written straight
      // back.
      SetFieldValueText(i, ExportValueText(i, false, false, false, IsXML), nullptr);
    }
  }
  for (TFTPSettings* F : {&LeftFTPSettings, &RightFTPSettings}) {
    F->sProxyPassword.clear();
    F->sCertificatePassword.clear();
  }
  for (TNetworkConnection* C : {&Connection1, &Connection2})
    C->Password.clear();
}

bool tSyncProfileInfo::ExportSkips(bool SkipDefaultItems, int32_t i) const {
  if (!SkipDefaultItems) return false;
  const auto k = static_cast<size_t>(i);
  // A row beyond the marks counts as unmarked. With SkipDefaultItems set and no marks filled,
  // every setting is therefore skipped.
  return k >= GlobalExportFieldsNeeded.size() || !GlobalExportFieldsNeeded[k];
}

void tSyncProfileInfo::FillGlobalExportFieldsNeeded(bool WithPasswords) {
  TTableScope Scope(*this);
  // Marks are only ever added here. Calls for several profiles on one thread thus collect every
  // setting that differs in at least one of them, which gives all their CSV rows the same columns.
  // The collection lasts until ClearGlobalExportFieldsNeeded.
  auto& Marks = GlobalExportFieldsNeeded;
  // The marks are reset only when there are too few for the table; otherwise those of earlier
  // profiles stay.
  if (Marks.size() < static_cast<size_t>(FieldCount()))
    Marks.assign(static_cast<size_t>(FieldCount()), false);
  for (int32_t i = 0; i < FieldCount(); ++i) {
    // A setting whose conditions are all off does not count as changed, whatever value it holds.
    if (!FieldInfo(i).InForce()) continue;
    bool IsXML = false;
    // Dates are compared in the "!" form with a day number, which does not depend on any date
    // format.
    const UnicodeString t = ExportValueText(i, true, WithPasswords, false, IsXML);
    if (FieldDiffersFromDefault(t, i)) Marks[static_cast<size_t>(i)] = true;
  }
}

void tSyncProfileInfo::ClearGlobalExportFieldsNeeded() {
  GlobalExportFieldsNeeded.clear();
}

UnicodeString tSyncProfileInfo::FieldInfoCellText(TExportHeaderKind Kind, int32_t i,
                                                  bool TitleWanted) const {
  // Row 0 is the profile's name. In a title line its cell says what the line contains instead; for
  // ehNames that is the real column name, which the import looks up.
  if (TitleWanted && i == 0) {
    switch (Kind) {
    case ehDescriptions:
      return u"Descriptions";
    case ehDefaults:
      return u"Defaults";
    case ehNames:
      return FieldInfo(0).FName;
    case ehTypes:
      return u"Types";
    case ehCategories:
      return u"Categories";
    }
  }
  const tFieldInfoObject& F = FieldInfo(i);
  switch (Kind) {
  case ehDescriptions:
    return F.FDescription;
  case ehDefaults:
    return F.FDefault;
  case ehNames:
    return F.FName;
  case ehTypes:
    return QVTypeName(F.FType);
  case ehCategories:
    return F.FCategory;
  }
  return UnicodeString();
}

void tSyncProfileInfo::WriteCSVLine(TExportText& T, TExportHeaderKind Kind, bool SkipDefaultItems) {
  for (int32_t i = 0; i < FieldCount(); ++i) {
    // The same test decides about the value columns in ExportProfile, so headers and values stay
    // aligned.
    if (ExportSkips(SkipDefaultItems, i)) continue;
    if (i != 0) T.Write(",");
    T.Write(U8(CSVFieldText(FieldInfoCellText(Kind, i, true))));
  }
  T.WriteLn();
}

namespace {
// Opens category c's element when it differs from the open one.
void SwitchCategory(TExportText& T, AnsiString& Current, bool& Open, const AnsiString& c) {
  // Neighbouring settings of one category share an element. A category that returns later in the
  // table opens a second element of the same name. The last element is left open for the caller to
  // close after its loop.
  if (Open && c == Current) return;
  if (Open) T.WriteLn("      </" + Current + ">");
  T.WriteLn("      <" + c + ">");
  Current = c;
  Open = true;
}
} // namespace

void tSyncProfileInfo::WriteXMLBlock(TExportText& T, TExportHeaderKind Kind,
                                     bool SkipDefaultItems) {
  const AnsiString Title = U8(FieldInfoCellText(Kind, 0, true));
  T.WriteLn("   <" + Title + ">");
  AnsiString Cat;
  bool Open = false;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (ExportSkips(SkipDefaultItems, i)) continue;
    SwitchCategory(T, Cat, Open, CategoryElementName(FieldInfo(i).FCategory));
    // Row 0 has already opened its category's element at this point, but it has no line of its
    // own: its title is the name of the whole block.
    if (i == 0) continue;
    const AnsiString N = U8(FieldInfo(i).FName);
    T.WriteLn("         <" + N + ">" + U8(XMLText(FieldInfoCellText(Kind, i, false))) + "</" + N +
              ">");
  }
  if (Open) T.WriteLn("      </" + Cat + ">");
  T.WriteLn("   </" + Title + ">");
}

void tSyncProfileInfo::ExportProfile(TExportFormats AFormat, bool WithDescriptions,
                                     bool WithDefaults, bool WithHeaders, bool WithTypes,
                                     bool WithCategories, bool SkipDefaultItems, TExportText& T,
                                     bool WithPasswords) {
  // Held for the whole export, because F below refers into the table and the nested scope of
  // FillGlobalExportFieldsNeeded must not empty it.
  TTableScope Scope(*this);
  // Has to run before the header lines, which leave out columns by the same marks.
  if (SkipDefaultItems) FillGlobalExportFieldsNeeded(WithPasswords);
  if (AFormat == qvefCSV) {
    if (WithHeaders) WriteCSVLine(T, ehNames, SkipDefaultItems);
    if (WithCategories) WriteCSVLine(T, ehCategories, SkipDefaultItems);
    if (WithDescriptions) WriteCSVLine(T, ehDescriptions, SkipDefaultItems);
    if (WithTypes) WriteCSVLine(T, ehTypes, SkipDefaultItems);
    if (WithDefaults) WriteCSVLine(T, ehDefaults, SkipDefaultItems);
  } else if (AFormat == qvefXML) {
    if (WithDescriptions) WriteXMLBlock(T, ehDescriptions, SkipDefaultItems);
    if (WithTypes) WriteXMLBlock(T, ehTypes, SkipDefaultItems);
    if (WithDefaults) WriteXMLBlock(T, ehDefaults, SkipDefaultItems);
    T.WriteLn("   <Profile Name=\"" + U8(XMLText(Name)) + "\">");
  }
  AnsiString Cat;
  bool Open = false;
  UnicodeString Section;
  bool SectionOpen = false;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (ExportSkips(SkipDefaultItems, i)) continue;
    const tFieldInfoObject& F = FieldInfo(i);
    bool IsXML = false;
    switch (AFormat) {
    case qvefCSV:
      if (i != 0) T.Write(",");
      T.Write(U8(CSVFieldText(ExportValueText(i, false, WithPasswords, false, IsXML))));
      break;
    case qvefXML: {
      SwitchCategory(T, Cat, Open, CategoryElementName(F.FCategory));
      // The name was already written as the attribute of the profile element.
      if (i == 0) break;
      const UnicodeString v = ExportValueText(i, false, WithPasswords, true, IsXML);
      const AnsiString N = U8(F.FName);
      // A value that came back with IsXML set consists of elements already and goes in as it is;
      // escaping it would turn the elements into plain text.
      T.WriteLn("         <" + N + ">" + U8(IsXML ? v : XMLText(v)) + "</" + N + ">");
      break;
    }
    case qvefINIStyle:
      // SectionOpen is needed besides Section, which starts empty: a first category with an empty
      // name would otherwise get no header line.
      if (!SectionOpen || F.FCategory != Section) {
        if (SectionOpen) T.WriteLn();
        T.WriteLn("[" + WideToAnsiBytes(F.FCategory) + "]");
        Section = F.FCategory;
        SectionOpen = true;
      }
      // Only the value line is left out; a section header due at this row has been written by
      // then.
      if (F.FName != u"NextDateTime")
        T.WriteLn(U8(F.FName) + "=" +
                  INIStyleValueText(ExportValueText(i, false, WithPasswords, false, IsXML)));
      break;
    case qvefCmdLine: {
      if (F.FShortName == u"LastModified") break;
      const UnicodeString v = CSVFieldText(ExportValueText(i, false, WithPasswords, false, IsXML));
      // A value of "Yes" shrinks to the bare switch. For the short name X, "Yes" gives "/X ", 5
      // gives "/X=5 ", and a text with a space comes in quotes after the "=".
      T.Write(U8(v == u"Yes" ? u"/" + F.FShortName + u" " : u"/" + F.FShortName + u"=" + v + u" "));
      break;
    }
    case qvefIni:
      break;
    }
  }
  if (AFormat == qvefXML) {
    if (Open) T.WriteLn("      </" + Cat + ">");
    T.WriteLn("   </Profile>");
  } else {
    // Ends the single line of the CSV and command line forms; in the INI form it adds a blank line
    // after the last section.
    T.WriteLn();
  }
}

std::unique_ptr<TStringList> tSyncProfileInfo::ExportProfile(TExportFormats AFormat) {
  TExportText T;
  if (AFormat == qvefXML) {
    T.WriteLn("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
    T.WriteLn("<Profiles>");
  }
  // Only changed settings and no passwords are asked for, and a header line only for CSV, where
  // the import needs the column names.
  ExportProfile(AFormat, false, false, AFormat == qvefCSV, false, false, true, T, false);
  if (AFormat == qvefXML) T.WriteLn("</Profiles>");
  T.Flush();
  // Through a collector in memory. A line longer than its buffer arrives
  // in several items, so the lines are cut at their line ends again.
  TQVBufferTextFileClass Buffer;
  TTextFile F;
  Buffer.Assign(F);
  F.Rewrite();
  for (const auto& Line : T.Lines)
    F.Writeln(Line);
  F.CloseFile();
  AnsiString All;
  for (int32_t i = 0; i < Buffer.StringBuffer.Count(); ++i)
    All += Buffer.StringBuffer.Strings(i);
  auto L = std::make_unique<TStringList>();
  auto Add = [&](const AnsiString& Line) {
    UnicodeString u = FromU8(Line);
    // Control characters left at the end of a line are cut off.
    while (!u.empty() && u.back() < 32)
      u.pop_back();
    L->Add(u);
  };
  AnsiString Joined;
  // Cuts the joined text at each CR LF. For "ab\r\ncd\r\n" the lines start at 0 and 4, and
  // position 8 is the end of the text, so no empty line follows. A last piece without a line end
  // is still taken.
  for (size_t Pos = 0; Pos < All.size();) {
    size_t End = All.find("\r\n", Pos);
    if (End == AnsiString::npos) End = All.size();
    // The command line is one text.
    if (AFormat == qvefCmdLine)
      Joined += All.substr(Pos, End - Pos);
    else
      Add(All.substr(Pos, End - Pos));
    Pos = End + 2;
  }
  if (AFormat == qvefCmdLine) Add(Joined);
  return L;
}

void tSyncProfileInfo::LogProfileEvent(int32_t CategoryNumber, int32_t MessageNumber,
                                       const UnicodeString& txt) {
  if (NoLogging) return;
  // This overload leaves passwords and unchanged settings out, so the event text carries only what
  // differs from the defaults.
  const auto L = ExportProfile(qvefXML);
  UnicodeString XML;
  for (int32_t i = 0; i < L->Count(); ++i)
    XML += (i ? u"\n" : u"") + L->Strings(i);
  LogEventInfo(CategoryNumber, MessageNumber, txt + u": " + Name + u"\n\n" + XML, Name, this,
               false);
}

// ---------------------------------------------------------------------------
// Import

void tSyncProfileInfo::SetImportFormatsFromProcess() {
  // A file that names no formats was written under the user's locale.
  const TFormatSettings& F = StoredTextFormatSettings();
  // Only a starting point: ImportFromXML may replace each value from the file's Formats element,
  // while a CSV import keeps them for the whole row.
  ImportDateFormat = F.ShortDateFormat;
  ImportTimeFormat = F.LongTimeFormat;
  ImportShortTimeFormat = F.ShortTimeFormat;
  ImportDateSeparator = F.DateSeparator;
  ImportTimeSeparator = F.TimeSeparator;
}

bool tSyncProfileInfo::ImportFromCSVStringList(const TStringList& t, const TStringList& headers) {
  SetImportFormatsFromProcess();
  // The first cell must hold the name of this profile; the caller therefore picks the object that
  // belongs to the row.
  const UnicodeString First = t.Count() > 0 ? t.Strings(0) : UnicodeString();
  if (First != Name) throw EImport(u"Import name mismatch: " + Name + u" / " + First);
  // Fewer cells than headers are accepted, and the settings without a cell keep their defaults.
  if (headers.Count() < t.Count())
    throw EImport(u"Line for " + Name +
                  u" contains more column than the column headers. Please remember to enclose "
                  u"items that contain spaces with double quotes.");
  TTableScope Scope(*this);
  // The checks above come first, so a row that does not belong here leaves the settings untouched.
  // An error after this point leaves them partly filled.
  SetDefaultsFromFieldInfoTable();
  for (int32_t j = 0; j < t.Count(); ++j) {
    const int32_t k = IndexOfFieldName(headers.Strings(j));
    if (k < 0) throw EImport(u"Incorrect column header: " + headers.Strings(j));
    const tFieldInfoObject& F = FieldInfo(k);
    if (IsCommandSetting(F) && !ImportCommandSettings) {
      // The setting stays at its default, and a message appears only when the file really had a
      // value for it.
      if (!t.Strings(j).empty()) ConsoleMessage(u"Command setting not imported: " + F.FName);
      continue;
    }
    // Without RaiseAllExceptions, SetFieldValueText turns an exception into a warning and returns
    // true. With it, both an exception and a false result end the import here, with the setting
    // named.
    bool Read = false;
    try {
      Read = SetFieldValueText(k, t.Strings(j), nullptr);
    } catch (const Exception& E) {
      // The key as the file names it.
      throw EImport(u"setting " + headers.Strings(j) + u": " + E.Message());
    }
    if (!Read && RaiseAllExceptions)
      throw EImport(u"Error with field " + F.FShortName + u", value \"" + t.Strings(j) +
                    u"\": it cannot be read");
  }
  return true;
}

void tSyncProfileInfo::ApplyXMLProfileElement(IXMLDomNode* Profile, TImportModes ImportMode,
                                              bool& Met) {
  // The outer level holds the categories, whose names are not looked at, so a setting is found
  // under whatever category the file puts it.
  const IXMLDomNodeList* Cats = Profile->childNodes();
  for (int32_t c = 0; Cats && c < Cats->Count(); ++c) {
    const IXMLDomNodeList* Settings = Cats->GetNode(c)->childNodes();
    for (int32_t s = 0; Settings && s < Settings->Count(); ++s) {
      IXMLDomNode* E = Settings->GetNode(s);
      // Set before the checks below: Met tells that a setting element was seen, not that one was
      // stored.
      Met = true;
      const UnicodeString N = FromU8(E->Name());
      const int32_t k = IndexOfFieldName(N);
      if (k < 0) {
        // Unlike in CSV, where an unknown column ends the import, the element is passed over.
        ConsoleMessage(u"Unknown field skipped: " + N);
        continue;
      }
      const tFieldInfoObject& F = FieldInfo(k);
      if (ImportMode == imSomeSettings && F.FSkipOnSomeFieldsImport) continue;
      const UnicodeString v = FromU8(E->Value());
      if (IsCommandSetting(F) && !ImportCommandSettings) {
        if (!v.empty()) ConsoleMessage(u"Command setting not imported: " + F.FName);
        continue;
      }
      bool Read = false;
      try {
        // The child nodes go along because FTP settings may be written as elements instead of one
        // text.
        Read = SetFieldValueText(k, v, E->childNodes());
      } catch (const Exception& X) {
        throw EImport(u"setting " + N + u": " + X.Message());
      }
      if (!Read && RaiseAllExceptions)
        throw EImport(u"Error with field " + F.FShortName + u", value \"" + v +
                      u"\": it cannot be read");
    }
  }
}

void tSyncProfileInfo::FixImportedFolderSeparators() {
  // On a URL side folders are written with "/"; a local side already uses
  // the local delimiter "/", and a "\" there is part of a name.
  auto Fix = [this](bool Right, UnicodeString& Folder) {
    if (!StoredSideCaps(Right).Local) Folder = Replaced(Folder, u"\\", u"/");
  };
  // The versions folder is judged by the left side, the two folders for deleted files each by
  // their own side.
  Fix(false, StoredVersionsFolder);
  Fix(false, MoveDeletedFilesIntoFolderL);
  Fix(true, MoveDeletedFilesIntoFolderR);
}

bool tSyncProfileInfo::ImportFromXML(const IXMLDomDocument& XML, TImportModes ImportMode) {
  SetImportFormatsFromProcess();
  const UnicodeString Remembered = Name;
  {
    std::unique_ptr<IXMLDomNodeList> Formats(XML.selectNodes("Formats"));
    // With no Formats element, or more than one, the formats of the process stay. They have to be
    // settled before any setting is applied, since date and time values are read with them.
    if (Formats->Count() == 1) {
      const IXMLDomNodeList* Kids = Formats->GetNode(0)->childNodes();
      for (int32_t i = 0; Kids && i < Kids->Count(); ++i) {
        IXMLDomNode* K = Kids->GetNode(i);
        UnicodeString v;
        for (char ch : K->Value())
          v += static_cast<char16_t>(static_cast<uint8_t>(ch));
        if (K->Name() == "Date")
          ImportDateFormat = v;
        else if (K->Name() == "Time")
          ImportTimeFormat = v;
        else if (K->Name() == "ShortTime")
          ImportShortTimeFormat = v;
        else if (K->Name() == "DateSeparator" && v.size() == 1)
          ImportDateSeparator = v[0];
        else if (K->Name() == "TimeSeparator" && v.size() == 1)
          ImportTimeSeparator = v[0];
      }
    }
  }
  std::unique_ptr<IXMLDomNodeList> Profiles(XML.selectNodes("Profile"));
  TTableScope Scope(*this);
  if (ImportMode == imAllSettings) {
    SetDefaultsFromFieldInfoTable();
    // The reset goes over every row of the table, so the name is put back; it is compared with the
    // profiles of the file below.
    Name = Remembered;
  }
  bool Met = false;
  for (int32_t p = 0; p < Profiles->Count(); ++p) {
    IXMLDomNode* E = Profiles->GetNode(p);
    // A full import takes only the profiles that bear this name. In the other modes the elements
    // are applied in file order, and a later value replaces an earlier one.
    if (ImportMode == imAllSettings &&
        FromU8(DecodeHTML(E->getAttribute("Name"), false)) != Remembered)
      continue;
    ApplyXMLProfileElement(E, ImportMode, Met);
  }
  FixImportedFolderSeparators();
  return Met;
}

void tSyncProfileInfo::ImportFromXMLFile(const UnicodeString& fn, TImportModes ImportMode) {
  const bool Asked = ImportCommandSettings;
  bool Own = false;
  UnicodeString Why;
  IXMLDomDocument Doc;
  // Reading and parsing come before the switch is touched, so a failure here has nothing to
  // restore.
  Doc.loadXML(ReadImportFile(fn, Own, Why));
  // Command settings need both the caller's wish and a file judged to be the user's own. Otherwise
  // they are switched off for this one import, and the switch is put back on both ways out.
  if (Asked && !Own) {
    ConsoleMessage(u"Command settings are not imported: " + Why);
    ImportCommandSettings = false;
  }
  bool Met = false;
  try {
    Met = ImportFromXML(Doc, ImportMode);
  } catch (...) {
    ImportCommandSettings = Asked;
    throw;
  }
  ImportCommandSettings = Asked;
  // A readable file without a single setting for this profile counts as a failure. After a full
  // import the settings then already stand at their defaults.
  if (!Met) throw Exception(u"XML import failed");
}
