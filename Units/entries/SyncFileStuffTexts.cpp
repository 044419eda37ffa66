/*
 * Turns sizes, run times, profile names and zip volume numbers into text, and size texts and
 * labelled paths back into numbers and mounted paths. FormatByteSize and ParseByteSizeText share
 * the 1024-based units and the separators of FormatSettings. ProfileStateText filters out the
 * reserved day numbers first, then snaps the time to a minute and compares its day with the clock
 * held in StatusTextClock. FindVolumeForPath goes from the label to a link, from the link to a
 * device and from the device to a mount point, with nothing cached between calls.
 */
#include "SyncFileStuffTexts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BasicsPaths.h"
#include "Classes.h"
#include "DateUtils.h"
#include "MountInfo.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsDates.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffUrls.h"

// ProfileStateText calls this pointer without a null test, so it must hold a function at all
// times.
std::atomic<TStatusTextClock> StatusTextClock{&Now};
// The setting changes the mutex name itself, so processes that are to exclude each other over a
// profile must agree on it.
std::atomic<bool> UserSpecificMutexes{false};
UnicodeString VolumeLabelFolder = u"/dev/disk/by-label";
UnicodeString MountInfoFile = u"/proc/self/mountinfo";

// ---------------------------------------------------------------------------
// Reserved values

bool IsReservedTimestampMarker(TDateTime D) {
  // Comparing with == is exact, because whole numbers of this size have an exact floating-point
  // form. A value with a time of day added is no marker.
  return D == tsWaitingForAvailability || D == tsMonitoringFolders || D == tsWaitingForLogOn ||
         D == tsWaitingForLogOff || D == tsWaitingForDisconnect || D == tsPaused;
}

bool IsWaitingMarker(TDateTime D) {
  return D == tsWaitingForAvailability || D == tsMonitoringFolders || D == tsWaitingForDisconnect ||
         D == tsPaused;
}

// ---------------------------------------------------------------------------
// Size texts

namespace {

constexpr uint64_t KB = 1024;
constexpr uint64_t MB = 1048576;
constexpr uint64_t GB = 1073741824;
constexpr uint64_t TB = 1099511627776ULL;

UnicodeString OneDecimal(double V) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.1f", V);
  UnicodeString R = UTF8Decode(Buf);
  for (char16_t& C : R)
    if (C == u'.') C = FormatSettings.DecimalSeparator;
  return R;
}

UnicodeString FormatUnsignedByteSize(uint64_t Size, const UnicodeString& Separator) {
  const uint8_t Unit = FileSizeUnit;
  uint64_t Div;
  const char16_t* Name;
  // With units 0 and 5 the size alone decides: 1536 gives 1.5 kB, 1572864 gives 1.5 MB. Unit 4
  // forces GB, and unit 3 shows MB even for small sizes (524288 gives 0.5 MB) but still GB from
  // 1073741824 on. Other values never reach TB, so two TB read 2048.0 GB. The unit is picked
  // before rounding, hence 1048575 can read 1024.0 kB.
  if ((Unit == 0 || Unit == 5) && Size >= TB) {
    Div = TB;
    Name = u"TB";
  } else if (Unit == 4 || Size >= GB) {
    Div = GB;
    Name = u"GB";
  } else if (Unit != 3 && Size < MB) {
    Div = KB;
    Name = u"kB";
  } else {
    Div = MB;
    Name = u"MB";
  }
  return OneDecimal(static_cast<double>(Size) / static_cast<double>(Div)) + Separator + Name;
}

// The text without the word "Bytes" (SizeText leaves blanks where it would
// stand), trimmed.
UnicodeString SizeTextWithoutBytes(int64_t Size, uint8_t UnitMode) {
  UnicodeString S = SizeText(Size, false, UnitMode);
  const size_t P = S.find(u"Bytes");
  if (P != UnicodeString::npos) S.erase(P, 5);
  return Trim(S);
}

} // namespace

UnicodeString FormatByteSize(int64_t Size, const UnicodeString& Separator) {
  if (Size < 0) {
    // Via unsigned: the absolute value of the smallest Int64 has no Int64.
    const uint64_t Abs = uint64_t(0) - static_cast<uint64_t>(Size);
    // For the smallest Int64 the subtraction wraps to 2^63, which prints as 8388608.0 when TB is
    // the chosen unit.
    return u"-" + FormatUnsignedByteSize(Abs, UnicodeString());
  }
  return FormatUnsignedByteSize(static_cast<uint64_t>(Size), Separator);
}

UnicodeString FormatByteSizeShort(int64_t Size, uint8_t UnitMode) {
  UnicodeString S = SizeTextWithoutBytes(Size, UnitMode);
  const size_t P = S.find(u'B');
  if (P != UnicodeString::npos) S.erase(P, 1);
  return S;
}

UnicodeString FormatByteSizeWithBytes(int64_t Size) {
  UnicodeString S = SizeTextWithoutBytes(Size, 0);
  if (S.find(u'B') == UnicodeString::npos) S += u" Bytes";
  return S;
}

int64_t ParseByteSizeText(const UnicodeString& Text, int64_t Default) {
  UnicodeString S = UpperCase(Text);
  double Factor = 1;
  static const struct {
    char16_t Letter;
    double Factor;
  } Units[] = {{u'K', double(KB)}, {u'M', double(MB)}, {u'G', double(GB)}, {u'T', double(TB)}};
  // The letters are tried in the order K, M, G, T, and the first one present sets the factor,
  // wherever it stands.
  for (const auto& U : Units) {
    const size_t P = S.find(U.Letter);
    if (P != UnicodeString::npos) {
      Factor = U.Factor;
      // Cuts the unit letter and what follows it, up to ten characters, so "MB" goes as a whole:
      // "1,5 MB" leaves "1,5 ", and 1.5 * 1048576 gives 1572864.
      S.erase(P, 10);
      break;
    }
  }
  S = Trim(S);
  UnicodeString Number;
  for (char16_t C : S) {
    // Thousand separators must go before the decimal separator becomes ".": with "." and "," in
    // these roles, "1.024,5" turns into "1024.5".
    if (C == FormatSettings.ThousandSeparator) continue;
    Number += C == FormatSettings.DecimalSeparator ? u'.' : C;
  }
  // A plain decimal number only: no hexadecimal, no "INF" or "NAN".
  if (Number.empty()) return Default;
  bool Digit = false;
  for (char16_t C : Number) {
    // The text is upper case by now, so testing "E" covers both spellings of an exponent; "1E3" is
    // accepted as 1000.
    if (C >= u'0' && C <= u'9')
      Digit = true;
    else if (C != u'.' && C != u'+' && C != u'-' && C != u'E')
      return Default;
  }
  if (!Digit) return Default;
  const std::string A = UTF8Encode(Number);
  char* End = nullptr;
  const double V = std::strtod(A.c_str(), &End);
  // The character test lets through orders such as "1-2"; strtod stops early there, and the unread
  // rest leads to Default.
  if (End == A.c_str() || *End != '\0' || !std::isfinite(V)) return Default;
  const double Bytes = std::trunc(V * Factor);
  // Casting a double outside the Int64 range is undefined, so the limits stay a little below 2^63
  // (about 9.22e18). An overflow to infinity in the product fails this test too.
  if (!(Bytes > -9.2e18 && Bytes < 9.2e18)) return Default;
  return static_cast<int64_t>(Bytes);
}

// ---------------------------------------------------------------------------
// Status texts

UnicodeString ColorToHtmlHex(uint32_t Color) {
  char Buf[8];
  // The lowest byte is red and is printed first: 0x0055AA gives AA, 55, 00. The masks keep each
  // part at two digits, so six digits and the terminator fit into Buf.
  std::snprintf(Buf, sizeof Buf, "%02X%02X%02X", Color & 0xFF, (Color >> 8) & 0xFF,
                (Color >> 16) & 0xFF);
  return UTF8Decode(Buf);
}

bool SnapTimeToFullMinute(TDateTime& T) {
  int Y, Mo, D, H, Mi, S, Ms;
  DecodeDateTime(T, Y, Mo, D, H, Mi, S, Ms);
  if (S == 59) {
    S = 0;
    ++Mi;
    if (Mi == 60) {
      Mi = 0;
      ++H; // hour 24 rolls into the next day below
    }
  } else if (S == 1) {
    S = 0;
  }
  // T still holds the old value, so DateOf gives the original day. For 23:59:59 H is 24 by now,
  // which adds exactly one day and yields midnight of the next.
  const TDateTime New = DateOf(T) + (H * 3600.0 + Mi * 60.0 + S) / 86400.0;
  const bool Changed = New != T;
  T = New;
  return Changed;
}

namespace {

// Callers must have checked IsReservedTimestampMarker before, since any value not matched above
// the last line reads "Pause".
UnicodeString ReservedStateText(TDateTime D) {
  if (D == tsWaitingForAvailability) return U("Warten auf Verfügbarkeit");
  if (D == tsMonitoringFolders) return U("Überwachung der Ordner");
  if (D == tsWaitingForLogOn) return u"Warten auf Log-On";
  if (D == tsWaitingForLogOff) return u"Warten auf Log-Off";
  if (D == tsWaitingForDisconnect) return u"Warten auf Trennung";
  return u"Pause";
}

UnicodeString DecimalText(double V) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.15g", V);
  UnicodeString R = UTF8Decode(Buf);
  for (char16_t& C : R)
    if (C == u'.') C = FormatSettings.DecimalSeparator;
  return R;
}

} // namespace

UnicodeString ProfileStateText(bool TimerOff, TDateTime NextRun, bool Html, bool WithSeconds) {
  // Must come before the range check: the markers lie between 35000 and 1000000 and would
  // otherwise be shown as dates. With the timer off, the two log-on and log-off markers still show
  // their own text.
  if (IsReservedTimestampMarker(NextRun)) {
    if (TimerOff && IsWaitingMarker(NextRun)) return u"Timer AUS";
    return ReservedStateText(NextRun);
  }
  if (NextRun < 0 || NextRun > 1000000) return u"Invalid timestamp: " + DecimalText(NextRun);
  // Changes only the local copy. It runs before the day is taken, so a run at 23:59:59 today
  // counts as tomorrow's.
  SnapTimeToFullMinute(NextRun);
  // Day numbers from 0 up to this limit give an empty text, so a zero run time shows nothing.
  if (NextRun < 35000) return UnicodeString();

  // The clock is read once, so Today and the later comparison with NowT belong to the same moment
  // even around midnight.
  const TDateTime NowT = StatusTextClock.load()();
  const TDateTime Today = DateOf(NowT);
  const TDateTime Day = DateOf(NextRun);
  UnicodeString R;
  if (Html) R += u"<html>";
  if (TimerOff) {
    // A run time already reached returns the bare words, without the tags collected in R.
    if (NowT >= NextRun) return u"Timer AUS";
    R += u"Timer AUS (";
    if (Day > Today) R += DateToStr(NextRun) + u" ";
  } else {
    if (Day == Today)
      R += u"Heute";
    else if (Day == Today + 1)
      R += u"Morgen";
    else if (Day == Today - 1)
      R += u"Gestern";
    else
      R += DateToStr(NextRun);
    R += u", ";
  }
  if (Html) R += u"<font color=\"#" + ColorToHtmlHex(ProfileStatusColor) + u"\">";
  R += TimeToTextSeconds(NextRun, WithSeconds && !TimerOff);
  if (Html) R += u"</font>";
  if (TimerOff) R += u")";
  return R;
}

// ---------------------------------------------------------------------------
// Names

UnicodeString ProfileRunningMutexName(const UnicodeString& ProfileName) {
  // Only the profile name goes through MakeMutexNameSafe; the fixed prefix contains a backslash of
  // its own and is joined unchanged.
  UnicodeString R = u"Global\\quorvanta$zirb$profilerunningmutex$" + MakeMutexNameSafe(ProfileName);
  if (UserSpecificMutexes.load()) {
    UnicodeString User = GetUserNameSam();
    UnicodeString Safe;
    for (char16_t C : User) {
      if (C == u'\\')
        Safe += u"___";
      else
        Safe += C;
    }
    R += u"$" + Safe;
  }
  return R;
}

UnicodeString ZipVolumeFileName(const UnicodeString& FileName, int32_t N) {
  UnicodeString Name = FileName;
  // A part suffix is dropped first, so the extension tested below is the one in front of it.
  if (IsSplitPartName(Name)) Name = StripPartSuffix(Name);
  const UnicodeString Ext = UpperCase(ExtractFileExtAny(Name));
  bool IsZip = Ext == u".ZIP";
  // Accepts ".Z" followed by digits only, so another volume's name can be the starting point; ".Z"
  // alone is too short.
  if (!IsZip && Ext.size() > 2 && Ext.compare(0, 2, u".Z") == 0) {
    IsZip = true;
    for (size_t i = 2; i < Ext.size(); ++i)
      if (Ext[i] < u'0' || Ext[i] > u'9') IsZip = false;
  }
  // The message is built from the name without its login, as a URL may carry a password that would
  // end up in the error text.
  if (!IsZip) throw Exception(u"Not a zip filename: " + StripLoginFromPath(FileName, false));
  // Keeps everything up to and including the "z": for "a.zip" that is 5 - 4 + 2 = 3 characters,
  // "a.z", to which 3 adds "03" and 0 adds "ip".
  const UnicodeString Base = Name.substr(0, Name.size() - Ext.size() + 2);
  if (N > 0) {
    UnicodeString Num = IntToStr(N);
    if (Num.size() < 2) Num.insert(0, 1, u'0');
    return Base + Num;
  }
  return Base + u"ip";
}

bool ContainsUrlUnsafeChars(const AnsiString& S) {
  return S.find_first_of(" #<>") != AnsiString::npos;
}

// ---------------------------------------------------------------------------
// Volume labels

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// udev writes bytes outside its safe set as "\xHH".
std::string DecodeUdevName(const std::string& S) {
  std::string R;
  for (size_t i = 0; i < S.size(); ++i) {
    // The bound makes sure that all four characters of an escape exist; an incomplete one is
    // copied as it stands. "\x20" gives 2 * 16 + 0 = 32, a blank. The result is raw bytes, so
    // UTF-8 decoding has to wait until the whole name is decoded.
    if (S[i] == '\\' && i + 3 < S.size() && S[i + 1] == 'x' && HexValue(S[i + 2]) >= 0 &&
        HexValue(S[i + 3]) >= 0) {
      R += static_cast<char>(HexValue(S[i + 2]) * 16 + HexValue(S[i + 3]));
      i += 3;
    } else {
      R += S[i];
    }
  }
  return R;
}

std::string CanonicalPathOf(const std::string& P) {
  // With a null buffer realpath allocates the result, which is freed here after copying. A path
  // that cannot be resolved gives an empty string.
  char* R = ::realpath(P.c_str(), nullptr);
  if (!R) return std::string();
  std::string S(R);
  std::free(R);
  return S;
}

// Mount point of the first mount whose source is Device (by resolved path,
// or by device number for sources that name the device another way).
std::string MountPointOfDevice(const std::string& Device) {
  struct stat DevSt {};
  // st_rdev identifies a device only for device nodes, so the number comparison is limited to
  // block devices. Device itself must be a resolved, non-empty path, or an unresolvable source
  // would equal it.
  const bool HaveRdev = ::stat(Device.c_str(), &DevSt) == 0 && S_ISBLK(DevSt.st_mode);
  for (const TMountInfoEntry& M : ReadMountInfo(Native(MountInfoFile))) {
    // Sources such as "tmpfs" are no paths; without the "/" test realpath would look them up in
    // the current directory.
    bool Match = !M.Source.empty() && M.Source[0] == '/' && CanonicalPathOf(M.Source) == Device;
    if (!Match && HaveRdev)
      Match = M.Major == major(DevSt.st_rdev) && M.Minor == minor(DevSt.st_rdev);
    if (Match) {
      std::string MP = M.MountPoint;
      // Stops at one character so that the root mount stays "/".
      while (MP.size() > 1 && MP.back() == '/')
        MP.pop_back();
      return MP;
    }
  }
  return std::string();
}

} // namespace

UnicodeString MountPointForVolumeLabel(const UnicodeString& Label) {
  if (Label.empty()) return UnicodeString();
  const std::string Folder = Native(VolumeLabelFolder);
  DIR* D = ::opendir(Folder.c_str());
  if (!D) return UnicodeString();
  std::string Found;
  // The label is only compared with the names listed; it never becomes
  // part of a path, so no label can reach outside the folder.
  while (dirent* E = ::readdir(D)) {
    const std::string Entry = E->d_name;
    if (Entry == "." || Entry == "..") continue;
    // The listed name is decoded before the comparison, because Label is written in plain
    // characters.
    if (CompareTextFolded(UTF8Decode(DecodeUdevName(Entry)), Label) != 0) continue;
    // The path needs the entry in its escaped form, as that is the link's real name. An entry that
    // leads to no mounted device does not end the search, since another may match the same label.
    const std::string Device = CanonicalPathOf(Folder + "/" + Entry);
    if (Device.empty()) continue;
    Found = MountPointOfDevice(Device);
    if (!Found.empty()) break;
  }
  ::closedir(D);
  return UTF8Decode(Found);
}

void FindVolumeForPath(UnicodeString& Path) {
  if (Path.size() < 2) return;
  // Without this test the scheme of a URL would be taken for a volume label.
  if (Path.find(u"://") != UnicodeString::npos) return;
  if (Path[0] == u'/' || Path[0] == u'\\') return;
  const size_t Colon = Path.find(u':');
  // A colon at position 2 (1-based) is a drive letter; none means no label.
  if (Colon == UnicodeString::npos || Colon < 2) return;
  const UnicodeString Label = Path.substr(0, Colon);
  const UnicodeString MountPoint = MountPointForVolumeLabel(Label);
  // Path is assigned only after this point, so it keeps its old text when the exception is raised.
  if (MountPoint.empty())
    throw EVolumeNotFound(U("Datenträger konnte nicht gefunden werden: ") + u" " + Label);
  UnicodeString Rest = Path.substr(Colon + 1);
  if (!Rest.empty() && (Rest[0] == u'/' || Rest[0] == u'\\')) Rest.erase(0, 1);
  if (Rest.empty()) {
    Path = MountPoint;
    return;
  }
  // The root mount already is a "/", so it is dropped to avoid a double one: "Data:docs/a" becomes
  // "/docs/a" there, and "/mnt/d/docs/a" for a mount at "/mnt/d".
  Path = (MountPoint == u"/" ? UnicodeString() : MountPoint) + u"/" + Rest;
}
