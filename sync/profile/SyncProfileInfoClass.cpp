/*
 * Turns the settings of a profile into text and back, driven by a table that ties names, type,
 * default text and memory address together for each setting. RegisterTheFields fills the table
 * with addresses for this object and FreeTheFields empties it once the last nested user is done,
 * so lookups, reads and writes belong between the two. GetFieldValueText and SetFieldValueTextRaw
 * branch on the same types and have to agree on each text form. SetFieldValueText wraps the raw
 * writer and decides whether an error is raised or only reported. Dates and times are read with
 * the Import formats, which must be set beforehand.
 */
#include "SyncProfileInfoClass.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVUtilsDates.h"
#include "SyncFileStuffUrls.h"
#include "ProtocolRecords.h"
#include "SideRegistry.h"
#include "SyncProtocolSharedTypes.h"
#include "UserIO.h"

// ---------------------------------------------------------------------------
// Type names and enumeration names

UnicodeString QVTypeName(TQVTypes T) {
  // Indexed by the value of the type, so the order has to follow TQVTypes. Several types share the
  // name "String", so a type cannot be found again from its name.
  static const char16_t* const Names[QVTypeCount] = {u"Boolean",
                                                     u"Integer",
                                                     u"Int64",
                                                     u"Float",
                                                     u"Byte",
                                                     u"TDateTime",
                                                     u"TTimeDuration",
                                                     u"TTime",
                                                     u"TDate",
                                                     u"String",
                                                     u"String",
                                                     u"String",
                                                     u"String",
                                                     u"TStringList",
                                                     u"TTristate",
                                                     u"TSizeConflictAction",
                                                     u"TDCActions",
                                                     u"TSCActions",
                                                     u"TMVActions",
                                                     u"TCPStrategies",
                                                     u"TVolumeShadowModes",
                                                     u"TMoveModes",
                                                     u"TDWMQY",
                                                     u"TRemoveCheckpoints",
                                                     u"TFTPSettings",
                                                     u"TSSHOptions",
                                                     u"TNetworkConnections",
                                                     u"TAdditionalTimesArray",
                                                     u"TAdditionalTimesBooleanArray",
                                                     u"TWeekdays"};
  // A value outside the table gives an empty text instead of reading past the array.
  return T < QVTypeCount ? UnicodeString(Names[T]) : UnicodeString();
}

// The position in a list is the byte stored in the profile, so names must not be reordered or
// removed: dcaUnused holds place 4 and thereby keeps dcaTakeNewest at 5. The spelling is what
// exports contain and imports look for.
const std::vector<UnicodeString>& QVEnumNames(TQVTypes T) {
  // An empty list tells the callers that the type is no enumeration and has to be handled by their
  // own switch.
  static const std::vector<UnicodeString> None;
  static const std::vector<UnicodeString> SizeConflict = {
      u"scaAsk", u"scaCopyLeftToRight", u"scaCopyRightToLeft", u"scaCopyLargerFile"};
  static const std::vector<UnicodeString> DC = {
      u"dcaNothing", u"dcaCopySource2Dest", u"dcaCopyDest2Source", u"dcaRenameOneSource",
      u"dcaUnused",  u"dcaTakeNewest",      u"dcaPrompt"};
  static const std::vector<UnicodeString> SC = {u"scaNothing", u"scaDelete", u"scaOldDelete",
                                                u"scaCopyAsUsual", u"scaDeletePermanently"};
  static const std::vector<UnicodeString> MV = {u"mvaAdjustOnRight", u"mvaAdjustOnLeft",
                                                u"mvaSmartAdjust", u"mvaSyncInPlacesUnused",
                                                u"mvaNot"};
  static const std::vector<UnicodeString> CP = {u"cpNone",
                                                u"cpRelativeToInitial",
                                                u"cpRelativeToPrevHigherOneMaxQuarter",
                                                u"cpRelativeToPrevHigherOneMaxMonth",
                                                u"cpRelativeToPrevHigherOneMaxWeek",
                                                u"cpRelativeToPreceding"};
  static const std::vector<UnicodeString> VS = {u"vsNone", u"vsLocked", u"vsAll", u"vsEarly"};
  static const std::vector<UnicodeString> MM = {u"mmCopy", u"mmMoveNormal", u"mmOverwriteDest",
                                                u"mmRenameSource", u"mmDeleteIdenticalSource"};
  static const std::vector<UnicodeString> DW = {u"cNone",    u"cDay",  u"cWeek",   u"cMonth",
                                                u"cQuarter", u"cYear", u"cAllTime"};
  static const std::vector<UnicodeString> RC = {u"rcNone", u"rcDWMQ", u"rcAllUnneeded"};
  switch (T) {
  case qvtypeTSizeConflictAction:
    return SizeConflict;
  case qvtypeTDCActions:
    return DC;
  case qvtypeTSCActions:
    return SC;
  case qvtypeTMVActions:
    return MV;
  case qvtypetCPStrategies:
    return CP;
  case qvtypetVolumeShadowModes:
    return VS;
  case qvtypetMoveModes:
    return MM;
  case qvtypetDWMQY:
    return DW;
  case qvtypetRemoveCheckpoints:
    return RC;
  default:
    return None;
  }
}

bool tFieldInfoObject::InForce() const {
  // Only the first pointer decides whether there is a condition at all, so a row with conditions
  // must fill FOnlyIf before the other two. Of the conditions given, one that is true is enough.
  if (!FOnlyIf) return true;
  for (const bool* C : {FOnlyIf, FOnlyIf2, FOnlyIf3})
    if (C && *C) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Registration

void tSyncProfileInfo::RegisterTheFields() {
  // Only the first of several nested calls builds the table; the others just count, so references
  // to its rows stay valid for the outer user.
  if (FFieldRegisterLevel++ > 0) return;
  FieldInfos.clear();
  ShortNames.clear();
  const auto& Rows = ProfileSettingRows();
  FieldInfos.reserve(Rows.size());
  for (const tSettingRow& R : Rows) {
    // The conditions and the address are worked out for this object, so a table serves only the
    // profile that registered it.
    const auto C = R.OnlyIf(*this);
    RegField(R.Name, R.ShortName, R.Field(*this), R.FieldSize, R.Type, R.Description, R.Category,
             R.Default, C[0], C[1], C[2], R.SkipOnSomeFieldsImport);
  }
}

void tSyncProfileInfo::FreeTheFields() {
  if (--FFieldRegisterLevel > 0) return;
  // Reached with 0 at the last user, or with -1 after a call without a registration. Setting 0
  // keeps the count right: from -1, the next registration would bring it only to 0, and a nested
  // one would rebuild the table in use.
  FFieldRegisterLevel = 0;
  FieldInfos.clear();
  FieldInfos.shrink_to_fit();
  ShortNames.clear();
}

void tSyncProfileInfo::RegField(const UnicodeString& AName, const UnicodeString& AShortName,
                                void* AnAddress, uint8_t AFieldSize, TQVTypes AType,
                                const UnicodeString& ADescription, const UnicodeString& ACategory,
                                const UnicodeString& ADefault, const bool* AOnlyIf,
                                const bool* AOnlyIf2, const bool* AOnlyIf3,
                                bool ASkipOnSomeFieldsImport) {
  tFieldInfoObject F;
  F.FAddress = AnAddress;
  F.FFieldSize = AFieldSize;
  F.FOnlyIf = AOnlyIf;
  F.FOnlyIf2 = AOnlyIf2;
  F.FOnlyIf3 = AOnlyIf3;
  F.FType = AType;
  F.FName = AName;
  // Rows without a short name of their own take the full name, so messages and the command line
  // always have one to show.
  F.FShortName = AShortName.empty() ? AName : AShortName;
  F.FDescription = ADescription;
  F.FCategory = ACategory;
  F.FDefault = ADefault;
  F.FSkipOnSomeFieldsImport = ASkipOnSomeFieldsImport;
  FieldInfos.push_back(std::move(F));
  // Only rows with their own short name are listed, by their index in FieldInfos; the others are
  // found by full name anyway.
  if (!AShortName.empty()) ShortNames.push_back(static_cast<int32_t>(FieldInfos.size()) - 1);
}

namespace {
bool SameTextAscii(const UnicodeString& A, const UnicodeString& B) {
  // The lengths are compared first, so upper-case copies are made only for texts that could be
  // equal.
  return A.size() == B.size() && UpperCase(A) == UpperCase(B);
}
} // namespace

int32_t tSyncProfileInfo::IndexOfFieldName(const UnicodeString& Name) const {
  // The first match in table order wins. The result is -1 for an unknown name, and also while the
  // table is not registered.
  for (size_t i = 0; i < FieldInfos.size(); ++i)
    if (SameTextAscii(FieldInfos[i].FName, Name)) return static_cast<int32_t>(i);
  return -1;
}

int32_t tSyncProfileInfo::IndexOfShortName(const UnicodeString& Name) const {
  for (int32_t i : ShortNames)
    if (SameTextAscii(FieldInfos[static_cast<size_t>(i)].FShortName, Name)) return i;
  return -1;
}

bool tSyncProfileInfo::ChangeField(const UnicodeString& fieldname, const UnicodeString& val) {
  // A full name takes precedence over a short name of the same text. The caller must have
  // registered the table; false means an unknown name or a value that was not accepted.
  int32_t i = IndexOfFieldName(fieldname);
  if (i < 0) i = IndexOfShortName(fieldname);
  if (i < 0) return false;
  return SetFieldValueText(i, val, nullptr);
}

// ---------------------------------------------------------------------------
// Small conversions

UnicodeString tSyncProfileInfo::WithoutEnclosingQuotes(const UnicodeString& s) {
  // The length test keeps a single quote character from serving as both opening and closing quote.
  // A pair of quotes alone gives an empty text, and doubled quotes inside are left as they are.
  if (s.size() > 1 && s.front() == u'"' && s.back() == u'"') return s.substr(1, s.size() - 2);
  return s;
}

void tSyncProfileInfo::StripEnclosingQuotes(UnicodeString& s) {
  s = WithoutEnclosingQuotes(s);
}

UnicodeString tSyncProfileInfo::SFTPVersionsText(uint8_t versions) {
  UnicodeString R;
  // Bit v stands for the digit v: 40 has bits 3 and 5 set and gives "35".
  for (int v = 0; v < 8; ++v)
    if (versions & (1u << v)) R += static_cast<char16_t>(u'0' + v);
  return R;
}

void tSyncProfileInfo::FindEnum(const std::vector<UnicodeString>& values, const UnicodeString& val,
                                void* Address) {
  // The comparison is exact, upper and lower case included. A name that is not in the list leaves
  // the stored byte as it was, without telling the caller.
  for (size_t k = 0; k < values.size(); ++k)
    if (values[k] == val) {
      *static_cast<uint8_t*>(Address) = static_cast<uint8_t>(k);
      return;
    }
}

namespace {

// Shortest text that reads back to the same double, with the locale's
// decimal separator.
UnicodeString FloatText(double V) {
  char Buf[64];
  // to_chars ignores the locale and always writes ".", which is then replaced: 1.5 becomes "1,5"
  // when the decimal separator is a comma.
  auto R = std::to_chars(Buf, Buf + sizeof Buf, V);
  UnicodeString S;
  for (char* p = Buf; p < R.ptr; ++p)
    S += *p == '.' ? FormatSettings.DecimalSeparator : static_cast<char16_t>(*p);
  return S;
}

double FloatFromText(const UnicodeString& Text) {
  const UnicodeString T = Trim(Text);
  std::string A;
  bool Ok = !T.empty();
  for (char16_t c : T) {
    // The locale's separator becomes the "." that from_chars expects. With a comma as separator,
    // "1,5" is read as 1.5, while "1.5" is refused instead of being taken for another number.
    if (c == FormatSettings.DecimalSeparator)
      A += '.';
    else if (c < 128 && c != '.')
      A += static_cast<char>(c);
    else
      Ok = false;
  }
  double V = 0;
  if (Ok) {
    auto R = std::from_chars(A.data(), A.data() + A.size(), V);
    // The whole text must have been used up, so "12abc" is refused, and so are infinity and NaN,
    // which from_chars itself would accept.
    Ok = R.ec == std::errc() && R.ptr == A.data() + A.size() && std::isfinite(V);
  }
  if (!Ok) throw EConvertError(u"'" + Text + u"' is not a valid floating point value");
  return V;
}

int64_t IntegerFromText(const UnicodeString& Text, int64_t Min, int64_t Max) {
  // Reads with the full 64 bits before checking the range, so a value that is too large raises an
  // error instead of being cut: 300 for a byte would otherwise be stored as 44.
  const int64_t V = StrToInt64(Text);
  if (V < Min || V > Max)
    throw ERangeError(u"'" + Text + u"' is out of range (" + IntToStr(Min) + u" to " +
                      IntToStr(Max) + u")");
  return V;
}

UnicodeString WeekdaysText(uint8_t Days) {
  // Bit k belongs to letter k, and a set bit shows as a capital, which is 32 below the small
  // letter in ASCII. The value 31 has bits 0 to 4 set and gives "MTWTFss".
  static const char16_t Letters[] = u"mtwtfss";
  UnicodeString S;
  for (int k = 0; k < 7; ++k)
    S += (Days & (1u << k)) ? static_cast<char16_t>(Letters[k] - 32) : Letters[k];
  return S;
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

UnicodeString tSyncProfileInfo::GetFieldValueText(int32_t i, bool IntegerDates, bool WithPasswords,
                                                  bool XML, bool& IsXML) {
  // Cleared on each call; only the FTP settings branch sets it, when the caller asked for XML.
  IsXML = false;
  const tFieldInfoObject& F = FieldInfo(i);
  void* A = F.FAddress;
  if (const auto& Names = QVEnumNames(F.FType); !Names.empty()) {
    const uint8_t V = *static_cast<uint8_t*>(A);
    // A stored byte outside the list is shown as its number, so the lookup never goes past the
    // end.
    return V < Names.size() ? Names[V] : IntToStr(V);
  }
  switch (F.FType) {
  case qvtypeBoolean:
    return *static_cast<uint8_t*>(A) ? u"Yes" : u"No";
  case qvtypeInteger:
    return IntToStr(*static_cast<int32_t*>(A));
  case qvtypeInt64:
    return IntToStr(*static_cast<int64_t*>(A));
  case qvtypeFloat:
    return FloatText(*static_cast<double*>(A));
  case qvtypeByte:
    // The type may sit in a one-byte field or in a 32-bit one; of the latter only the low eight
    // bits belong to the setting.
    return IntToStr(F.FFieldSize == 1 ? *static_cast<uint8_t*>(A)
                                      : (*static_cast<int32_t*>(A) & 0xFF));
  case qvtypeTDateTime:
    return DateTimeToTextNumericMonth(*static_cast<double*>(A));
  case qvTypeTimeDuration:
    return DurationText(*static_cast<double*>(A));
  case qvtypeTime:
    return FormatDateTime(FormatSettings.LongTimeFormat, *static_cast<double*>(A));
  case qvTypeDate: {
    const double D = *static_cast<double*>(A);
    // Values below 1 count as "no date" and give an empty text.
    if (D < 1.0) return UnicodeString();
    // The "!" tells the reader that a day number follows and no formatted date: 45000.75 gives
    // "!45000", with the time of day dropped.
    if (IntegerDates) return u"!" + IntToStr(static_cast<int64_t>(std::floor(D)));
    return DateToTextNumericMonth(D);
  }
  case qvtypeString:
    return *static_cast<UnicodeString*>(A);
  case qvtypeansistring: {
    // UTF-8, as the mail and the editor read it; bytes that are no UTF-8
    // (stored so by older versions) one character each.
    const AnsiString& S = *static_cast<AnsiString*>(A);
    return IsValidUTF8(S.data(), S.size()) ? UTF8Decode(S) : AnsiBytesToWide(S);
  }
  case qvtypePasswordString:
    return WithPasswords ? *static_cast<UnicodeString*>(A) : UnicodeString();
  case qvtypePathString: {
    const UnicodeString& S = *static_cast<UnicodeString*>(A);
    return WithPasswords ? S : StripLoginFromPath(S, false);
  }
  case qvtypestringlist: {
    TStringList* L = *static_cast<TStringList**>(A);
    // The list is created only when a value is read in, so the pointer may still be null.
    return L ? L->CommaText() : UnicodeString();
  }
  case qvtypeTristate: {
    const uint8_t V = *static_cast<uint8_t*>(A);
    // Each value other than 0 and 1 is written as "Neutral"; reading that text stores 2.
    return V == 0 ? u"No" : V == 1 ? u"Yes" : u"Neutral";
  }
  case qvtypeTFTPSettings: {
    // The side is recognised by the address, so the table has to point at this object's own
    // settings. A local side has no connection to describe and gives an empty text.
    const bool Left = A == static_cast<void*>(&LeftFTPSettings);
    if (StoredSideCaps(!Left).Local) return UnicodeString();
    IsXML = XML;
    return FTPSettingsToText(*static_cast<TFTPSettings*>(A), WithPasswords, XML);
  }
  case qvtypeTSSHOptions: {
    // The options of the protocols that run over SSH.
    auto SSHSide = [](const UnicodeString& Path, const TFTPSettings& S) {
      const TProtocolRecord* R = KindRecord(SideKindOf(Path, S));
      return R && R->UsesSSHOptions;
    };
    // The options are written when at least one side runs over SSH; one block serves both sides.
    if (!SSHSide(StoredLeftPath, LeftFTPSettings) && !SSHSide(StoredRightPath, RightFTPSettings))
      return UnicodeString();
    return SSHOptionsToText(*static_cast<TSSHOptions*>(A));
  }
  case qvtypeTNetworkConnections: {
    const auto& C = *static_cast<TNetworkConnection*>(A);
    // A connection that is not to be made exports as empty, even when its details are filled in.
    return C.MakeConnection ? NetworkConnectionToText(C, WithPasswords) : UnicodeString();
  }
  case qvtypeAdditionalTimesArray: {
    if (!AdditionalTimesUsed()) return UnicodeString();
    UnicodeString S;
    // The slots run from 1 to 4 and keep their place: with only the first and third in use, the
    // text is the first time, "//", the third time and "/". Which slots are in use is exported
    // separately, as in "YNYN".
    for (int k = 1; k <= 4; ++k) {
      if (k > 1) S += u"/";
      if (UseAdditionalTimes[k]) S += TimeToTextSeconds(AdditionalTimes[k], false);
    }
    return S;
  }
  case qvtypeAdditionalTimesBooleanArray: {
    if (!AdditionalTimesUsed()) return UnicodeString();
    UnicodeString S;
    for (int k = 1; k <= 4; ++k)
      S += UseAdditionalTimes[k] ? u'Y' : u'N';
    return S;
  }
  case qvtypeWeekdays:
    return WeekdaysText(*static_cast<uint8_t*>(A));
  default:
    break; // the enumerations, above
  }
  return UnicodeString();
}

// ---------------------------------------------------------------------------
// Reading

namespace {
// A file that names no formats was written either under the user's locale
// (older versions) or in the program's fixed forms: the locale's reading
// first, as before, then the fixed one. The first failure is the one told.
template <class TLocale, class TFixed> double WithFixedFormsToo(TLocale Locale, TFixed Fixed) {
  // Only EConvertError leads to the second attempt; other exceptions go straight through. The last
  // throw stands after the inner handler has ended, so it raises the error of the first attempt
  // again.
  try {
    return Locale();
  } catch (const EConvertError&) {
    try {
      return Fixed();
    } catch (const EConvertError&) {
    }
    throw;
  }
}
} // namespace

void tSyncProfileInfo::SetFieldValueTextRaw(const tFieldInfoObject& F, const UnicodeString& val,
                                            IXMLDomNodeList* SubNodes, bool& Result) {
  void* A = F.FAddress;
  // Used for dates, times and durations only; the other types take the text with its quotes.
  const UnicodeString Unquoted = WithoutEnclosingQuotes(val);
  // The enumerations are dealt with here and leave Result true even for an unknown name, as
  // FindEnum reports nothing.
  if (const auto& Names = QVEnumNames(F.FType); !Names.empty()) return FindEnum(Names, val, A);
  switch (F.FType) {
  case qvtypeBoolean:
    *static_cast<uint8_t*>(A) = val == u"Yes" ? 1 : 0;
    return;
  case qvtypeInteger:
    *static_cast<int32_t*>(A) = static_cast<int32_t>(IntegerFromText(
        val, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return;
  case qvtypeInt64:
    *static_cast<int64_t*>(A) = StrToInt64(val);
    return;
  case qvtypeFloat:
    *static_cast<double*>(A) = FloatFromText(val);
    return;
  case qvtypeByte: {
    // Checked before it is stored. In a 32-bit field only the low byte is replaced, and the upper
    // three bytes keep their content.
    const auto B = static_cast<uint8_t>(IntegerFromText(val, 0, 255));
    if (F.FFieldSize == 1)
      *static_cast<uint8_t*>(A) = B;
    else
      *static_cast<int32_t*>(A) = (*static_cast<int32_t*>(A) & ~0xFF) | B;
    return;
  }
  case qvtypeTDateTime:
    // An empty text means "not given" for dates, times and durations: the stored value stays, and
    // it is no error.
    if (Unquoted.empty()) return;
    *static_cast<double*>(A) = WithFixedFormsToo(
        [&] {
          return StrToDateTimeWithFormats(Unquoted, ImportDateFormat, ImportTimeFormat,
                                          ImportDateSeparator, ImportTimeSeparator);
        },
        [&] { return StrToDateTimeWithFormats(Unquoted, u"", u"", 0, 0); });
    return;
  case qvTypeTimeDuration:
    if (Unquoted.empty()) return;
    *static_cast<double*>(A) = StrToTimeWithFormat(Unquoted, u"hh:mm:ss", u':');
    return;
  case qvtypeTime:
    if (Unquoted.empty()) return;
    *static_cast<double*>(A) = WithFixedFormsToo(
        [&] { return StrToTimeWithFormat(Unquoted, ImportTimeFormat, ImportTimeSeparator); },
        [&] { return StrToTimeWithFormat(Unquoted, u"", 0); });
    return;
  case qvTypeDate:
    if (Unquoted.empty()) return;
    // The counterpart of the IntegerDates form: "!45000" is stored as 45000 without using any date
    // format.
    if (Unquoted.front() == u'!') {
      int64_t Days = 0;
      if (!TryStrToInt64(Unquoted.substr(1, 100), Days)) Days = 2;
      *static_cast<double*>(A) = static_cast<double>(Days);
    } else {
      *static_cast<double*>(A) = WithFixedFormsToo(
          [&] { return StrToDateWithFormat(Unquoted, ImportDateFormat, ImportDateSeparator); },
          [&] { return StrToDateWithFormat(Unquoted, u"", 0); });
    }
    return;
  case qvtypeString:
  case qvtypePasswordString:
  case qvtypePathString:
    *static_cast<UnicodeString*>(A) = val;
    return;
  case qvtypeansistring:
    *static_cast<AnsiString*>(A) = UTF8Encode(val);
    return;
  case qvtypestringlist: {
    if (val.empty()) return;
    auto& L = *static_cast<TStringList**>(A);
    // The setting holds a pointer that may still be null, so the list is made at the first value
    // that is not empty.
    if (!L) L = new TStringList();
    L->SetCommaText(val);
    return;
  }
  case qvtypeTristate:
    *static_cast<uint8_t*>(A) = val == u"Yes" ? 1 : val == u"No" ? 0 : 2;
    return;
  case qvtypeTFTPSettings: {
    auto& S = *static_cast<TFTPSettings*>(A);
    // Without child nodes, a text of four characters or fewer is passed over as holding no
    // settings, with Result still true. Longer text is first tested for the old format; child
    // nodes always go to FTPSettingsFromText.
    if (!SubNodes && val.size() <= 4) return;
    if (!SubNodes && FTPSettingsOldFormat(val)) {
      if (!SetOldFTPSettings(S, val)) Result = false;
    } else if (!FTPSettingsFromText(S, val, SubNodes, RaiseAllExceptions)) {
      Result = false;
    }
    return;
  }
  case qvtypeTSSHOptions:
    // A shorter text, such as the empty one written when no side uses SSH, leaves the options
    // unchanged and is no error.
    if (val.size() < 33) return;
    if (!SetSSHOptions(*static_cast<TSSHOptions*>(A), val)) Result = false;
    return;
  case qvtypeTNetworkConnections:
    // This covers the empty text of a connection that is not made.
    if (val.size() < 11) return;
    if (!SetNetworkConnection(*static_cast<TNetworkConnection*>(A), val)) Result = false;
    return;
  case qvtypeAdditionalTimesArray: {
    if (val.size() < 4) return;
    UnicodeString Rest = val;
    // Takes one part per slot up to the next "/". An empty part stores 0.0, and once the text is
    // used up the remaining slots get 0.0 as well, so all four are always set.
    for (int k = 1; k <= 4; ++k) {
      const size_t Slash = Rest.find(u'/');
      const UnicodeString Token = Trim(Rest.substr(0, Slash));
      Rest = Slash == UnicodeString::npos ? UnicodeString() : Rest.substr(Slash + 1);
      AdditionalTimes[k] =
          Token.empty() ? 0.0
                        : StrToTimeWithFormat(Token, ImportShortTimeFormat, ImportTimeSeparator);
    }
    return;
  }
  case qvtypeAdditionalTimesBooleanArray:
    // One letter per slot is required; with another length the slots stay as they are. Letter k -
    // 1 of the text belongs to slot k.
    if (val.size() != 4) return;
    for (int k = 1; k <= 4; ++k)
      UseAdditionalTimes[k] = IsYesText(val.substr(k - 1, 1));
    return;
  case qvtypeWeekdays: {
    // The reverse of WeekdaysText: in ASCII the capitals lie up to "Z" and the small letters above
    // it, so "MTWTFss" gives 31. A text that is not seven characters long switches all days off.
    uint8_t Days = 0;
    if (val.size() == 7)
      for (int k = 0; k < 7; ++k)
        if (val[static_cast<size_t>(k)] <= u'Z') Days |= static_cast<uint8_t>(1u << k);
    *static_cast<uint8_t*>(A) = Days;
    return;
  }
  default:
    break;
  }
  Result = false; // a type outside the table's
}

bool tSyncProfileInfo::SetFieldValueText(int32_t i, const UnicodeString& val,
                                         IXMLDomNodeList* SubNodes) {
  const tFieldInfoObject& F = FieldInfo(i);
  // Turned away before the type is used to pick a branch.
  if (F.FType >= QVTypeCount) return false;
  bool Result = true;
  try {
    SetFieldValueTextRaw(F, val, SubNodes, Result);
  } catch (const Exception& E) {
    const UnicodeString Msg =
        u"Error with field " + F.FShortName + u", value \"" + val + u"\": " + E.Message();
    // Either way the message names the setting and the value. When raised, it is a plain
    // Exception, so callers cannot tell a conversion error from a range error. As a warning it
    // counts as handled and returns true; false is left for values refused without an exception.
    if (RaiseAllExceptions) throw Exception(Msg);
    GlobalWarning(Msg);
    return true;
  }
  return Result;
}

void tSyncProfileInfo::SetDefaultsFromFieldInfoTable() {
  // Defaults take the same path as imported text, so a default must be written in a form that
  // SetFieldValueTextRaw reads.
  for (int32_t i = 0; i < FieldCount(); ++i)
    SetFieldValueText(i, FieldInfos[static_cast<size_t>(i)].FDefault, nullptr);
}

bool tSyncProfileInfo::FieldDiffersFromDefault(const UnicodeString& val, int32_t i) const {
  const tFieldInfoObject& F = FieldInfo(i);
  UnicodeString v = val, d = F.FDefault;
  if (v == d) return false;
  // Clears a text that is one of the two spellings for "no restriction", so that the spellings and
  // an empty text count as equal. For FileMasks, "(alle)" against the default "(all)" leaves both
  // empty, and the setting is not marked as changed.
  auto Empty = [](UnicodeString& s, const char16_t* a, const char16_t* b) {
    if (s == a || s == b) s.clear();
  };
  if (F.FName == u"FileMasks") {
    Empty(v, u"(all)", u"(alle)");
    Empty(d, u"(all)", u"(alle)");
  } else if (F.FName == u"ExcludeFileMasks") {
    Empty(v, u"(none)", u"(keine)");
    Empty(d, u"(none)", u"(keine)");
  }
  if (v == d) return false;
  // A pair of quotes alone stands for the empty text, on either side of the comparison.
  if ((v.empty() && d == u"\"\"") || (d.empty() && v == u"\"\"")) return false;
  return true;
}
