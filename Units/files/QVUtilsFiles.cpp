#include "QVUtilsFiles.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "DateUtils.h"
#include "MountInfo.h"
#include "QVGlobal.h"
#include "QVUtilsDates.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtilsNumbers.h"
#include "QVUtilsPaths.h"
#include "QVWideStrings.h"
#include "TextFiles.h"
#include "WinFile64.h"

namespace {

// ---- Computer names ----

// The Linux counterpart of the Windows computer name: the host name up to
// its first dot; COMPUTERNAME from the environment takes precedence when set
// (so a test or a wrapper can name the machine as its peers know it).
UnicodeString LocalComputerName() {
  if (const char* env = std::getenv("COMPUTERNAME"); env && *env) return UTF8Decode(env);
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return UnicodeString();
  std::string host(buf);
  if (size_t dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
  return UTF8Decode(host);
}

thread_local UnicodeString CachedRoot;
thread_local UnicodeString CachedComputer;

bool IsDelim(char16_t C) {
  return C == u'\\' || C == u'/';
}

// "\\?\UNC\srv\share" -> "\\srv\share", "\\?\C:\x" -> "C:\x".
UnicodeString WithoutLongPathPrefix(const UnicodeString& Path) {
  if (Path.size() >= 8 && Path.compare(0, 4, u"\\\\?\\") == 0 &&
      (Path.compare(4, 4, u"UNC\\") == 0 || Path.compare(4, 4, u"unc\\") == 0))
    return u"\\\\" + Path.substr(8);
  if (Path.size() >= 4 && Path.compare(0, 4, u"\\\\?\\") == 0) return Path.substr(4);
  return Path;
}

bool IsUNCForm(const UnicodeString& Path) {
  return Path.size() > 3 && IsDelim(Path[0]) && Path[1] == Path[0];
}

// Server part of a UNC text: from its third character up to the next
// delimiter, at most 1000 characters.
UnicodeString UNCServer(const UnicodeString& Path) {
  size_t end = 2;
  while (end < Path.size() && !IsDelim(Path[end]) && end - 2 < 1000)
    ++end;
  return Path.substr(2, end - 2);
}

// "\\srv\share\" of a UNC text, in the delimiter the text starts with.
UnicodeString UNCRoot(const UnicodeString& Path) {
  size_t serverEnd = 2;
  while (serverEnd < Path.size() && !IsDelim(Path[serverEnd]))
    ++serverEnd;
  size_t shareEnd = serverEnd < Path.size() ? serverEnd + 1 : serverEnd;
  while (shareEnd < Path.size() && !IsDelim(Path[shareEnd]))
    ++shareEnd;
  UnicodeString root = Path.substr(0, shareEnd);
  root += Path[0];
  return CleanPathDelims(root);
}

// Server named by the source of a network mount: "//srv/share" (cifs),
// "srv:/export" (nfs), "user@srv:/path" (sshfs); "[v6addr]:/x" keeps the
// address without brackets.
std::string ServerOfMountSource(const std::string& FsType, const std::string& Source) {
  std::string s = Source;
  if (IsSmbFsType(FsType)) {
    size_t start = 0;
    while (start < s.size() && (s[start] == '/' || s[start] == '\\'))
      ++start;
    size_t end = s.find_first_of("/\\", start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  if (size_t at = s.rfind('@', s.find(':')); at != std::string::npos) s = s.substr(at + 1);
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    return close == std::string::npos ? std::string() : s.substr(1, close - 1);
  }
  size_t colon = s.find(':');
  return colon == std::string::npos ? std::string() : s.substr(0, colon);
}

// Device of the nearest existing entry of a local path (or its folders).
bool DeviceOfPath(const UnicodeString& Path, dev_t& Dev) {
  std::string p = Path.empty() ? std::string(".") : Native(Path);
  struct stat st {};
  for (;;) {
    if (stat(p.c_str(), &st) == 0) {
      Dev = st.st_dev;
      return true;
    }
    if (p == "/" || p == ".") return false;
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
      p.assign(1, '.');
    else
      p.resize(slash == 0 ? 1 : slash);
  }
}

// The server of the network file system a device belongs to, empty for a
// local file system.
UnicodeString ServerOfDevice(dev_t Dev) {
  const std::vector<TMountInfoEntry> mounts = ReadMountInfo();
  const TMountInfoEntry* e = FindMountOfDevice(mounts, major(Dev), minor(Dev));
  if (!e || !IsNetworkFsType(e->FsType)) return UnicodeString();
  return UTF8Decode(ServerOfMountSource(e->FsType, e->Source));
}

// ---- Time texts ----

UnicodeString AsciiToWide(const char* S) {
  UnicodeString r;
  for (; *S; ++S)
    r += static_cast<char16_t>(static_cast<unsigned char>(*S));
  return r;
}

UnicodeString IsoText(TDateTime D, bool WithSeconds) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(D, y, mo, d, h, mi, s, ms);
  char buf[48];
  if (WithSeconds)
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  else
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d", y, mo, d, h, mi);
  return AsciiToWide(buf);
}

UnicodeString LocaleDateText(TDateTime D) {
  return FormatDateTime(FormatSettings.ShortDateFormat, D);
}

UnicodeString FiveDecimals(double V) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.5f", V);
  return AsciiToWide(buf);
}

int64_t LocalBiasUnits() {
  return int64_t(LocalUTCOffsetMinutes()) * 60 * 10000000LL;
}

// Day fraction taken as UTC to a file time; 0 when it has none.
TFileTime DayFractionToFileTime(TDateTime D) {
  if (!std::isfinite(D)) return 0;
  double units = (D + double(FileTimeDaysTo1899)) * double(FileTimeUnitsPerDay);
  if (units < 0 || units >= 9.2e18) return 0;
  return static_cast<TFileTime>(std::llround(units));
}

const UnicodeString UnknownTimeText = u"unbekannt";

bool ProtocolLogActive() {
  return ThreadProtocolLogOpen();
}

void ProtocolLine(const UnicodeString& Line) {
  ThreadProtocolLog().Writeln(Line);
}

int32_t OrdinalCompare(const UnicodeString& A, const UnicodeString& B) {
  size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i)
    if (A[i] != B[i]) return int32_t(A[i]) - int32_t(B[i]);
  return int32_t(A.size()) - int32_t(B.size());
}

} // namespace

// ---------------------------------------------------------------------------
// Computer of a path

UnicodeString ComputerName = LocalComputerName();

UnicodeString GetComputerOfPath(const UnicodeString& Path) {
  const UnicodeString p = WithoutLongPathPrefix(Path);
  if (IsUNCForm(p)) {
    UnicodeString root = UNCRoot(p);
    if (root == CachedRoot && !CachedComputer.empty()) return CachedComputer;
    UnicodeString name = UNCServer(p);
    CachedRoot = root;
    CachedComputer = name;
    return name;
  }
  if (p.size() >= 2 && p[1] == u':') {
    // A Windows drive text: Linux has no mapped drives, so it is local.
    UnicodeString root = CleanPathDelims(p.substr(0, 2) + u"\\");
    CachedRoot = root;
    CachedComputer = ComputerName;
    return ComputerName;
  }
  // A local path: the file system it lies on tells, by its device.
  dev_t dev = 0;
  if (!DeviceOfPath(p, dev)) return ComputerName;
  UnicodeString root = u"dev:" + UIntToStr(major(dev)) + u":" + UIntToStr(minor(dev));
  if (root == CachedRoot && !CachedComputer.empty()) return CachedComputer;
  UnicodeString name = ServerOfDevice(dev);
  if (name.empty()) name = ComputerName;
  CachedRoot = root;
  CachedComputer = name;
  return name;
}

bool IsPathOnOtherComputer(const UnicodeString& Path) {
  return GetComputerOfPath(Path) != ComputerName;
}

void GetServerPrefixOfPath(const UnicodeString& Path, UnicodeString& Prefix,
                           const char16_t*& ServerPtr) {
  UnicodeString c = GetComputerOfPath(Path);
  if (ComputerName.empty()) ComputerName = LocalComputerName();
  if (c.empty() || UpperCaseW(c) == UpperCaseW(ComputerName)) {
    Prefix = u"\\\\" + ComputerName;
    ServerPtr = nullptr;
  } else {
    Prefix = u"\\\\" + c;
    ServerPtr = Prefix.c_str();
  }
}

void ClearComputerOfPathCache() {
  CachedRoot.clear();
  CachedRoot.shrink_to_fit();
  CachedComputer.clear();
  CachedComputer.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// Fixed-width texts

UnicodeString DateToYMDText(TDateTime D) {
  int y, m, d;
  DecodeDate(D, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, m, d);
  return AsciiToWide(buf);
}

UnicodeString TimeToHMSText(TDateTime D) {
  int h, m, s, ms;
  DecodeTime(D, h, m, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", h, m, s);
  return AsciiToWide(buf);
}

bool CreateDirectoryLong(const UnicodeString& Path) {
  return CreateDirectoryNoRedir(LongPathName(Path));
}

// ---------------------------------------------------------------------------
// File times

TDateTime FileTimeToDateTimeUTC(TFileTime FileTime) {
  return double(FileTime) / double(FileTimeUnitsPerDay) - double(FileTimeDaysTo1899);
}

TDateTime FileTimeToLocalDateTime(TFileTime FileTime) {
  try {
    int64_t bias = LocalBiasUnits();
    if ((bias > 0 && FileTime > std::numeric_limits<int64_t>::max() - bias) || FileTime < 0)
      return 0.0;
    int64_t local = FileTime + bias;
    if (local < 0) return 0.0;
    return FileTimeToDateTimeUTC(local);
  } catch (...) {
    return 0.0;
  }
}

TFileTime DateTimeToFileTimeUTC(TDateTime LocalDateTime) {
  TFileTime local = DayFractionToFileTime(LocalDateTime);
  if (local == 0) return 0;
  int64_t utc = local - LocalBiasUnits();
  return utc < 0 ? 0 : utc;
}

int32_t CompareInt64(int64_t A, int64_t B) {
  return A < B ? -1 : (A > B ? 1 : 0);
}

bool IsValidFileTime(TFileTime FileTime) {
  return CompareInt64(FileTime, EarliestValidFileTime) >= 0;
}

UnicodeString FormatDateTimeText(TFileTime FileTime, bool WithSeconds, bool ISO) {
  try {
    const TDateTime local = FileTimeToLocalDateTime(FileTime);
    const TDateTime utc = FileTimeToDateTimeUTC(FileTime);
    if (local < 100.0) return UnknownTimeText;
    if (!WithSeconds) {
      const double fu = utc - std::floor(utc), fl = local - std::floor(local);
      if (fu <= 0.000348 || fu >= 0.999988 || fl <= 0.000348 || fl >= 0.999988)
        return ISO ? DateToYMDText(utc) : LocaleDateText(utc);
    }
    if (WithSeconds) return ISO ? IsoText(local, true) : DateTimeToStr(local);
    if (ISO) return IsoText(local, false);
    const UnicodeString& tf = FormatSettings.ShortTimeFormat;
    const bool hasSeconds = tf.find_first_of(u"sS") != UnicodeString::npos;
    return LocaleDateText(local) + u" " + FormatDateTime(hasSeconds ? u"hh:mm" : tf, local);
  } catch (...) {
    return UnicodeString();
  }
}

namespace {
// The finest unit a time was kept in, judged from its trailing zeros: whole
// seconds (a side that keeps no more), milliseconds, microseconds or the
// 100 ns of a file time.
int64_t KeptUnit(TFileTime T) {
  if (T % 10000000 == 0) return 10000000;
  if (T % 10000 == 0) return 10000;
  if (T % 10 == 0) return 10;
  return 1;
}
} // namespace

TFileTime WholeSecondOf(TFileTime T) {
  constexpr int64_t Second = 10000000, Grace = 100;
  if (T <= 0) return T;
  return T + Grace - (T + Grace) % Second;
}

int32_t CompareFileTimes(TFileTime A, TFileTime B, bool MindSecs) {
  try {
    if (!MindSecs) return CompareFileTimesNoSecs(A, B);
    int32_t r = CompareInt64(A, B);
    if (r != 0) {
      const uint64_t diff = A > B ? uint64_t(A) - uint64_t(B) : uint64_t(B) - uint64_t(A);
      // Two times finer than a second are compared in the coarser one's
      // unit: an edit of the same size within the second of the last copy
      // must not count as the copied time. The same second stays the same
      // time where a side keeps whole seconds only.
      const int64_t Unit = std::max(KeptUnit(A), KeptUnit(B));
      if (diff < 20000000u && Unit < 10000000)
        r = A > 0 && B > 0 ? CompareInt64(A / Unit, B / Unit) : r;
      else if (diff < 20000000u) {
        // Same whole second of local time counts as the same time. A text
        // that could not be made (empty) never makes two times equal. The
        // fraction goes first: the text rounds to the millisecond, and
        // x.9996 s is still second x.
        const UnicodeString ta = FormatDateTimeText(WholeSecondOf(A), true, true);
        const UnicodeString tb = FormatDateTimeText(WholeSecondOf(B), true, true);
        if (!ta.empty() && ta == tb) r = 0;
      }
    }
    return r;
  } catch (...) {
    return 0;
  }
}

int32_t CompareFileTimesNoSecs(TFileTime A, TFileTime B) {
  UnicodeString ta, tb;
  const bool log = ProtocolLogActive();
  try {
    ta = FormatDateTimeText(A, false, true);
    tb = FormatDateTimeText(B, false, true);
    const TDateTime ua = FileTimeToDateTimeUTC(A), ub = FileTimeToDateTimeUTC(B);
    if (log)
      ProtocolLine(u"No Secs Comparing local " + ta + u" with " + tb + u", utc " +
                   DateTimeToStr(ua) + u" with " + DateTimeToStr(ub));
    if (ta.size() == 10 && tb.size() == 10 && std::fabs(ua - ub) <= 25.0 / 24.0) {
      if (log) ProtocolLine(u"Result = 0 due to missing times of day");
      return 0;
    }
    const int64_t la = int64_t(ta.size()), lb = int64_t(tb.size());
    if (la - lb >= 3 || lb - la >= 3) {
      const bool pointIsA = la > lb;
      const TDateTime p = pointIsA ? ua : ub;
      const TDateTime ref = pointIsA ? ub : ua;
      const TDateTime mn = ref - 1.0000347222222221;
      const TDateTime mx = ref + 2.0;
      if (log)
        ProtocolLine(u"UTC Point: " + DateTimeToStr(p) + u" (" + FiveDecimals(p) + u"), min: " +
                     DateTimeToStr(mn) + u" (" + FiveDecimals(mn) + u"), max: before " +
                     DateTimeToStr(mx) + u" (" + FiveDecimals(mx) + u")");
      if (p < mn) return pointIsA ? -1 : 1;
      if (p >= mx) return pointIsA ? 1 : -1;
      return 0;
    }
    int32_t r;
    const bool unknownA = ta == UnknownTimeText, unknownB = tb == UnknownTimeText;
    if (unknownA != unknownB)
      // A known date is newer than an unknown time (the texts alone would
      // put "unbekannt" after every digit).
      r = unknownA ? -1 : 1;
    else
      r = OrdinalCompare(ta, tb);
    if (log)
      ProtocolLine(u"No Secs Result Comparing local " + ta + u" with " + tb + u": " + IntToStr(r));
    return r;
  } catch (...) {
    if (log) try {
        ProtocolLine(u"No Secs Result Comparing local " + ta + u" with " + tb + u": 0");
      } catch (...) {
      }
    return 0;
  }
}

int32_t CompareFileTimesNoSecs(TFileTime A, TFileTime B, bool MayLackTimeOfDay) {
  if (MayLackTimeOfDay) return CompareFileTimesNoSecs(A, B);
  constexpr int64_t Minute = 600000000;
  // Unknown times keep their rules: older than every known one.
  if (FileTimeToLocalDateTime(A) < 100.0 || FileTimeToLocalDateTime(B) < 100.0)
    return CompareFileTimesNoSecs(A, B);
  const int32_t r = CompareInt64(A / Minute, B / Minute);
  if (ProtocolLogActive())
    ProtocolLine(u"No Secs Result Comparing local " + FormatDateTimeText(A, true, true) +
                 u" with " + FormatDateTimeText(B, true, true) + u" to the minute: " + IntToStr(r));
  return r;
}

int32_t CompareFileTimes(TFileTime A, TFileTime B, bool MindSecs, bool MayLackTimeOfDay) {
  return MindSecs ? CompareFileTimes(A, B, true) : CompareFileTimesNoSecs(A, B, MayLackTimeOfDay);
}

int32_t CompareDateTimesNoSecs(TDateTime LocalA, TDateTime LocalB) {
  return CompareFileTimesNoSecs(DateTimeToFileTimeUTC(LocalA), DateTimeToFileTimeUTC(LocalB));
}

int32_t CompareFileTimesOfEntries(const TWin32FindData& A, const TWin32FindData& B, bool MindSecs) {
  return CompareFileTimes(A.ftLastWriteTime, B.ftLastWriteTime, MindSecs);
}

bool SetFileTimesLong(const UnicodeString& Path, TFileTime LastWrite, TFileTime Creation,
                      TFileTime LastAccess, bool DontFollowLink) {
  std::unique_ptr<tWinFile64> f = NewWinFile64();
  tWinFile64Stat stat;
  f->Name = Path;
  f->DontFollowLink = DontFollowLink;
  if (!f->OpenForAttributes(false)) return false;
  stat.CreationTime = Creation;
  stat.LastAccessTime = LastAccess;
  stat.LastWriteTime = LastWrite;
  f->SetTimes(stat);
  f->Close();
  return true;
}

bool SetFileTimesTo(const UnicodeString& Path, TDateTime UTCDateTime) {
  const TFileTime t = DayFractionToFileTime(UTCDateTime);
  return SetFileTimesLong(Path, t, t, t, true);
}

bool SetFileTimesToLocal(const UnicodeString& Path, TDateTime LocalDateTime) {
  const TFileTime t = DateTimeToFileTimeUTC(LocalDateTime);
  return SetFileTimesLong(Path, t, t, t, true);
}
