// Files cut into numbered parts on the server, and joined again.
#include <algorithm>
#include <map>

#include "Basics.h"
#include "QVAnsiStringUtils.h"
#include "RemotePaths.h"
#include "RemoteTransferDriver.h"
#include "RemoteTraverserParts.h"
#include "SyncFileStuff.h"

using namespace remote_parts;
using namespace remote_transfer;

// ---- transfers ----

int64_t TRemoteTransfer::PartSize(int64_t) {
  int64_t Part = FA.GetMaxFileSize();
  if (FO.SplitSize >= MinSplitSize && (Part <= 0 || Part > FO.SplitSize)) Part = FO.SplitSize;
  return std::max<int64_t>(Part, 0);
}

void TRemoteTransfer::PutParts(TStream& Src, const std::string& Path, int64_t Total, int64_t Part) {
  int64_t Count = (Total - 1) / Part + 1;
  if (Count > MaxParts) {
    Part = (Total - 1) / MaxParts + 1;
    Count = (Total - 1) / Part + 1;
  }
  const UnicodeString Split = u"Splitting " + Shown(RemoteNameOf(Path)) + u" (" + IntToStr(Total) +
                              u") into " + IntToStr(Count) + u" parts.";
  Log(Split);
  ConsoleMessage(Split);
  const bool MaySkip = (FO.OpFlags & ofDestExists) && !(FO.OpFlags & ofNeverSkipParts);
  for (int32_t Number = 1; Number <= Count; ++Number) {
    const int64_t Offset = (Number - 1) * Part;
    const int64_t Length = std::min(Part, Total - Offset);
    const std::string Name = PartName(Path, Total, Number);
    TTransferWindow Window(Src, Offset, Length);
    FBase = Offset;
    if (MaySkip && PartIsThere(Name, Window, Length)) {
      const UnicodeString Skip =
          u"Skipping already uploaded part: " + Shown(Name) + u" (" + IntToStr(Length) + u")";
      Log(Skip);
      ConsoleMessage(Skip);
      continue;
    }
    const UnicodeString Up = u"Uploading " + Shown(Name) + u" (" + IntToStr(Length) + u")";
    Log(Up);
    ConsoleMessage(Up);
    Window.Seek(0, soBeginning);
    PutWhole(Window, Name, RemoteSize(Name) >= 0);
  }
  FBase = 0;
}

bool TRemoteTransfer::PartIsThere(const std::string& Part, TStream& Window, int64_t Length) {
  if (RemoteSize(Part) != Length) return false;
  // The same size is not the same content: the part is compared with the
  // bytes it should hold.
  try {
    return Compare(Part, Window, Length) == Identical;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    Log(u" " + Shown(Part) + u" could not be compared: " + UTF8Decode(E.what()));
    return false;
  }
}

std::string TRemoteTransfer::FindFirstPart(const std::string& Path, int64_t& Total) {
  const std::string Name = RemoteNameOf(Path);
  const UnicodeString Wide = FromNative(Name);
  if ((FO.OpFlags & ofDetectParts) && IsSplitPartName(Wide) && GetSplitPartTotalSize(Wide, Total) &&
      Total > 0) {
    // Whatever part was asked for, the file starts with part 1.
    Log(u"Downloading part 1: " + Wide);
    return Path.substr(0, Path.size() - 4) + "0001";
  }
  if (!(FO.OpFlags & ofFindParts)) return {};
  TQVFTPListItems Keep;
  if (FT.Stat(Path, Keep)) return {};
  // The file itself is not there: its first part may be.
  for (int32_t I = 0; I < Keep.Count(); ++I) {
    const TQVFTPListItem* It = Keep.GetItems(I);
    const UnicodeString N = FromNative(It->UTF8FileName());
    int64_t T = 0;
    if (IsFolder(*It) || It->Size() <= 0 || !IsFirstSplitPart(N) || !IsSplitPartName(N) ||
        !GetSplitPartTotalSize(N, T) || T <= 0 || StripPartSuffix(N) != Wide)
      continue;
    Total = T;
    return RemoteJoin(RemoteParentOf(Path), It->UTF8FileName());
  }
  return {};
}

void TRemoteTransfer::GetParts(const std::string& First, int64_t Total, TTransferWindow& Out) {
  const std::string Stem = First.substr(0, First.size() - 4);
  const UnicodeString Whole = StripPartSuffix(Shown(RemoteNameOf(First)));
  std::map<std::string, int64_t> Sizes;
  {
    TQVFTPListItems Keep;
    FT.ListFolder(RemoteParentOf(First), Keep);
    for (int32_t I = 0; I < Keep.Count(); ++I)
      if (!IsFolder(*Keep.GetItems(I)))
        Sizes[Keep.GetItems(I)->UTF8FileName()] = Keep.GetItems(I)->Size();
  }
  for (int32_t Number = 1; Number <= MaxParts; ++Number) {
    const int64_t Have = Out.Size();
    if (Have == Total) {
      Log(u"Downloaded " + IntToStr(Number - 1) + u" parts. Total file size: " + IntToStr(Have));
      return;
    }
    if (Have > Total)
      throw EQVFTPError(u"Downloaded parts sum up to a bigger file size than expected (" +
                        IntToStr(Have) + u" > " + IntToStr(Total) + u")");
    char Digits[8];
    snprintf(Digits, sizeof Digits, "%04d", Number);
    const std::string Name = Stem + Digits;
    const auto Found = Sizes.find(RemoteNameOf(Name));
    const int64_t Size = Found == Sizes.end() ? -1 : Found->second;
    if (Size <= 0) {
      Log(u"No further parts found for " + Whole + u" (part " + IntToStr(Number) + u" not found).");
      throw EQVFTPError(u"Not all parts found. Part " + IntToStr(Number) + u" not found for " +
                        Whole);
    }
    const UnicodeString Down = u"Downloading " + Shown(Name) + u" (" + IntToStr(Size) + u")";
    Log(Down);
    ConsoleMessage(Down);
    TTransferWindow Part(Out, Have, -1);
    FBase = Have;
    GetWhole(Name, Part, Size);
    FBase = 0;
    Out.Seek(0, soEnd);
  }
  if (Out.Size() != Total)
    throw EQVFTPError(u"Downloaded parts sum up to " + IntToStr(Out.Size()) + u", not " +
                      IntToStr(Total));
}
