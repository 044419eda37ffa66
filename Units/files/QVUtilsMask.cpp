// Files by mask: small questions about local files answered through the
// long-path directory search, and pruning of folders.
#include "QVUtilsDates.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtilsNumbers.h"
#include "QVUtilsPaths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "BasicsPaths.h"
#include "Classes.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "WinFile64.h"

namespace {

// The most frequent file query reuses one search record per thread.
thread_local TSearchRecW GFileSizeSearchRec;

bool IsDotEntry(const UnicodeString& Name) {
  return Name == u"." || Name == u"..";
}

struct TTimedName {
  UnicodeString Name;
  int32_t Time;
};

// Plain files of Mask with their DOS times, in listing order.
std::vector<TTimedName> ListPlainFilesWithTime(const UnicodeString& Mask) {
  std::vector<TTimedName> r;
  TSearchRecW rec;
  for (uint64_t e = FindFirstLong(Mask, ListPlainFilesAttr, rec); e == 0; e = FindNextLong(rec))
    if (!IsDotEntry(rec.Name)) r.push_back({rec.Name, rec.Time});
  FindCloseLong(rec);
  return r;
}

// The folder of Mask as OldestFileInMask and KeepNewestFiles join it: Mask
// without its last level, "." when it has no delimiter. Local paths use "/"
// here where Windows uses "\".
UnicodeString MaskFolder(const UnicodeString& Mask) {
  if (Mask.find(PathDelimChar) == UnicodeString::npos) return u".";
  UnicodeString folder = Mask;
  CutLastPathLevel(folder, PathDelim);
  return folder;
}

UnicodeString InFolder(const UnicodeString& Folder, const UnicodeString& Name) {
  return CleanPathDelims(Folder + PathDelim + Name);
}

// The day fraction as a file time, no zone conversion, to the nearest unit.
TFileTime DayFractionToMaskTime(TDateTime D) {
  return static_cast<TFileTime>(
      std::llround((D + double(FileTimeDaysTo1899)) * double(FileTimeUnitsPerDay)));
}

// Opens Path with a 64-bit file object, runs Body on it and closes it; false
// when it cannot be opened. The file classes write nothing to the run log
// meanwhile when QuietRunLog.
template <class OpenFn, class BodyFn>
bool ProbeOpen(const UnicodeString& Path, bool QuietRunLog, OpenFn Open, BodyFn Body) {
  bool& runLogOpen = ThreadRunLogOpen();
  const bool saved = runLogOpen;
  if (QuietRunLog) runLogOpen = false;
  bool ok = false;
  try {
    std::unique_ptr<tWinFile64> f = NewWinFile64();
    f->Name = Path;
    ok = Open(*f);
    if (ok) {
      Body(*f);
      f->Close();
    }
  } catch (...) {
    ok = false;
  }
  if (QuietRunLog) runLogOpen = saved;
  return ok;
}

} // namespace

int64_t GetFileSizeTimeName(const UnicodeString& Path, TFileTime* LastWrite, UnicodeString* Name) {
  TSearchRecW& rec = GFileSizeSearchRec;
  int64_t size = -1;
  if (FindFirstLong(Path, ListAllEntriesAttr, rec) == 0) {
    size = (rec.Attr & FILE_ATTRIBUTE_DIRECTORY) != 0 ? -2 : rec.Size;
    if (LastWrite) *LastWrite = rec.FindData.ftLastWriteTime;
    if (Name) *Name = rec.Name;
  } else if (LastWrite) {
    *LastWrite = 0;
  }
  FindCloseLong(rec);
  return size;
}

bool CanOpenForReading(const UnicodeString& Path) {
  return ProbeOpen(
      Path, true, [](tWinFile64& f) { return f.OpenForReading(false); }, [](tWinFile64&) {});
}

int64_t GetFileSizeByOpen(const UnicodeString& Path) {
  int64_t size = -1;
  const bool ok = ProbeOpen(
      Path, true, [](tWinFile64& f) { return f.OpenForReading(false); },
      [&size](tWinFile64& f) { size = f.GetSize(); });
  return ok ? size : -1;
}

bool CanOpenForWriting(const UnicodeString& Path) {
  return ProbeOpen(
      Path, false, [](tWinFile64& f) { return f.OpenForWriting(); }, [](tWinFile64&) {});
}

int32_t ListFolderNamesTimed(const UnicodeString& Mask, uint32_t AttrMask, TQVWideFiles& Names,
                             double LimitSecs, bool CountOnly, bool& Incomplete) {
  int32_t count = 0;
  bool cutShort = false;
  Incomplete = false;
  try {
    if (!CountOnly) {
      Names.clear();
      Names.resize(1000);
    }
    const TDateTime start = NowUTC();
    const uint32_t folderBit = AttrMask & FILE_ATTRIBUTE_DIRECTORY;
    TSearchRecW rec;
    for (uint64_t e = FindFirstLong(Mask, AttrMask, rec); e == 0; e = FindNextLong(rec)) {
      if (IsDotEntry(rec.Name)) continue;
      if (AttrMask != ListAllEntriesAttr && (rec.Attr & FILE_ATTRIBUTE_DIRECTORY) != folderBit)
        continue;
      ++count;
      if (!CountOnly) {
        if (static_cast<size_t>(count) > Names.size())
          Names.resize(static_cast<size_t>(count) + 1000);
        Names[static_cast<size_t>(count) - 1] = rec.Name;
      }
      if (LimitSecs > 0 && count % 100 == 0 && (NowUTC() - start) * 86400.0 > LimitSecs) {
        cutShort = true;
        break;
      }
    }
    FindCloseLong(rec);
    if (!CountOnly) {
      Names.resize(static_cast<size_t>(count));
      SortWideFileNames(Names);
      // Dropped duplicates leave fewer names than were counted.
      count = static_cast<int32_t>(Names.size());
    }
  } catch (...) {
    if (!CountOnly) Names.resize(std::min(Names.size(), static_cast<size_t>(count)));
  }
  if (cutShort) {
    Incomplete = true;
    if (!CountOnly) {
      ++count;
      Names.push_back(u"*** List is incomplete - too many files in path \"" + Mask + u"\"***");
    }
  }
  return count;
}

void SortWideFileNames(TQVWideFiles& Names) {
  std::stable_sort(Names.begin(), Names.end(), [](const UnicodeString& A, const UnicodeString& B) {
    return CompareTextFolded(A, B) < 0;
  });
  // Names equal without case stand together now; within such a run keep the
  // first of each (the first of all of them unless the thread is
  // case-sensitive, where names differing in case are different files).
  const bool caseSensitive = GetCaseSensitiveMode();
  TQVWideFiles kept;
  kept.reserve(Names.size());
  size_t runStart = 0;
  for (UnicodeString& n : Names) {
    if (kept.empty() || CompareTextFolded(kept[runStart], n) != 0) {
      runStart = kept.size();
      kept.push_back(std::move(n));
      continue;
    }
    if (!caseSensitive) continue;
    if (std::find(kept.begin() + static_cast<std::ptrdiff_t>(runStart), kept.end(), n) ==
        kept.end())
      kept.push_back(std::move(n));
  }
  Names = std::move(kept);
}

int32_t CountSubFolders(const UnicodeString& Folder, int32_t Limit) {
  int32_t count = 0;
  try {
    TSearchRecW rec;
    const UnicodeString mask = CleanPathDelims(Folder + PathDelim + u"*");
    for (uint64_t e = FindFirstLong(mask, ListFoldersAttr, rec); e == 0; e = FindNextLong(rec)) {
      if (IsDotEntry(rec.Name) || (rec.Attr & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
      ++count;
      if (Limit > 0 && count >= Limit) break;
    }
    FindCloseLong(rec);
  } catch (...) {
  }
  return count;
}

UnicodeString OldestFileInMask(const UnicodeString& Mask) {
  try {
    const std::vector<TTimedName> files = ListPlainFilesWithTime(Mask);
    if (files.empty()) return UnicodeString();
    size_t oldest = 0;
    for (size_t i = 1; i < files.size(); ++i)
      if (files[i].Time < files[oldest].Time) oldest = i;
    return InFolder(MaskFolder(Mask), files[oldest].Name);
  } catch (...) {
    return UnicodeString();
  }
}

void DeleteFilesOlderThan(const UnicodeString& Mask, TDateTime LimitUTC) {
  try {
    const TFileTime limit = DayFractionToMaskTime(LimitUTC);
    const UnicodeString folder = ExtractFilePathAny(Mask);
    TSearchRecW rec;
    for (uint64_t e = FindFirstLong(Mask, ListPlainFilesAttr, rec); e == 0; e = FindNextLong(rec)) {
      if (IsDotEntry(rec.Name)) continue;
      if (CompareInt64(rec.FindData.ftLastWriteTime, limit) >= 0) continue;
      try {
        DeleteFileLong(JoinPathParts(folder, rec.Name, PathDelim));
      } catch (...) {
        // One file that cannot go does not stop the others.
      }
    }
    FindCloseLong(rec);
  } catch (...) {
  }
}

int32_t KeepNewestFiles(int32_t Keep, const UnicodeString& Mask, bool Halve) {
  std::vector<TTimedName> files;
  try {
    files = ListPlainFilesWithTime(Mask);
  } catch (...) {
    return 0;
  }
  int32_t count = static_cast<int32_t>(files.size());
  if (Keep < 0) Keep = count + Keep;
  if (count <= Keep && Halve && count > 20) Keep = count / 2;
  if (count <= 0 || count <= Keep) return count;
  // Oldest first, the first listed first on equal times.
  std::stable_sort(files.begin(), files.end(),
                   [](const TTimedName& A, const TTimedName& B) { return A.Time < B.Time; });
  const UnicodeString folder = MaskFolder(Mask);
  for (const TTimedName& f : files) {
    if (count <= 0 || count <= Keep) break;
    try {
      DeleteFileLong(InFolder(folder, f.Name));
    } catch (...) {
    }
    --count;
  }
  return count;
}
