// Listing remote folders: reading a folder (or finding it in a recursive
// listing in memory) and handing out its entries one by one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "DozeRARTraverser.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"
#include "WideMasks.h"

using namespace remote_parts;

namespace remote_listing {

constexpr int64_t NoMoreFiles = 18, PathNotFound = 3, NotConnected = 55, NetworkFailure = 59;

bool IsDots(const AnsiString& N) {
  return N == "." || N == "..";
}

bool SameOrBelow(const AnsiString& Path, const AnsiString& Base) {
  AnsiString B = Base.empty() ? AnsiString("/") : Base;
  while (B.size() > 1 && B.back() == '/')
    B.pop_back();
  if (B == "/") return !Path.empty() && Path[0] == '/';
  return Path == B || Path.rfind(B + "/", 0) == 0;
}

} // namespace remote_listing

using namespace remote_listing;

bool HasTimeOfDay(TDateTime T) {
  const double F = T - std::floor(T);
  return int64_t(F * 86400000.0) != 999 && F > 5.787037037037037E-6;
}

int32_t RoundToHalfHour(double Minutes) {
  const int64_t Cut = int64_t(Minutes > 0 ? Minutes + 15 : Minutes - 15);
  return int32_t(Cut / 30 * 30);
}

// ---- listing ----

int64_t tQVFTPFolderTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                                        const TFindOptions& Options) {
  // The same listing again, read from the side.
  TFindOptions Fresh = Options;
  Fresh.ForceFreshRead = true;
  TFTPThreadData& TD = ThreadData();
  // The listing's wish about cached cloud folders, for this call only.
  struct TCloudReadFlags {
    bool CacheNotAllowed = ThreadCloudCacheNotAllowed, FreshRead = ThreadCloudFreshRead;
    ~TCloudReadFlags() {
      ThreadCloudCacheNotAllowed = CacheNotAllowed;
      ThreadCloudFreshRead = FreshRead;
    }
  } RestoreCloudReadFlags;
  ThreadCloudCacheNotAllowed = !CloudCacheReadAllowed;
  ThreadCloudFreshRead = Options.ForceFreshRead;
  TD.LastFolderReturned.clear();
  TD.WantMD5IfEasy = Options.WantMD5IfEasy;
  TD.SubfoldersReturned.clear();
  TD.Attr = Attr;
  TD.WithFolders = (Attr & faDirectory) != 0;
  if (F) {
    delete F;
    F = nullptr;
  }
  TdmDozeRAR_Base* A = dmDozeRAR.get();
  const bool FtpProtocol = UseFTPLibrary >= 0 && UseFTPLibrary <= 2;
  if (A && FtpProtocol) {
    TD.NeedToListFoldersForServURecursive = A->ServerGreeting.find("Serv-U") != std::string::npos;
    if (FTPSettings.FTPCommandNumber == 0 &&
        A->ServerGreeting.find("Microsoft") != std::string::npos)
      AutoSwitchedToNonRecursive = true;
  }
  SetErrorMsg(UnicodeString());
  if (TopFindFirstFolder.empty()) TopFindFirstFolder = Path;

  // Folder and mask; empty components dropped.
  const std::string Full = ServerPath(Path);
  AnsiString Folder;
  for (size_t At = 0; At < Full.size();) {
    size_t Slash = Full.find('/', At);
    if (Slash == std::string::npos) break;
    if (Slash > At) Folder += "/" + Full.substr(At, Slash - At);
    At = Slash + 1;
  }
  if (Folder.empty()) Folder = "/";
  AnsiString Mask = RemoteNameOf(Full);
  if (Mask == "*" || Mask == "*.*") Mask.clear();
  TD.Mask = Mask;
  TD.Matcher.reset();
  if (Mask.find_first_of("*?") != AnsiString::npos) {
    try {
      TD.Matcher = std::make_shared<TWideMask>(FromNative(Mask), false, true);
    } catch (const EWideMaskException&) {
      SetInOutRes(123); // invalid name
      return 123;
    }
  }

  int64_t R = 0;
  // Folders a recursive listing could not read keep their error.
  if (A && A->DirectoryListing && A->DirectoryListing->MissedFolders) {
    const TStringList& M = *A->DirectoryListing->MissedFolders;
    for (int32_t I = 0; I < M.GetCount(); ++I)
      if (M.GetObject(I) && Native(M.Get(I)) == Folder) {
        R = NetworkFailure;
        SetErrorMsg(static_cast<const TUnicodeStringObject*>(M.GetObject(I))->Data);
        RemoteLogLine(u" FindFirst(" + Shown(Full) +
                      u") returning ERROR_UNEXP_NET_ERR due to MissedFolders: " + ErrorMsg());
      }
  }

  int32_t Attempts = 0;
  bool SwitchedInThisCall = false;
  // Lists the folder unless a recursive listing in memory covers it.
  auto ListingStep = [&](bool IsRetry) {
    if (EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
    ++Attempts;
    if (IsRetry) {
      try {
        CheckConnection();
      } catch (const std::exception&) {
        // The listing shows whether the connection is back.
      }
    }
    TD.NowListingFolderWide = VaxMode ? MakeVAXPath(Folder, false) : Folder;
    TdmDozeRAR_Base& Ad = *dmDozeRAR;
    if (Ad.FTPListingIsRecursive() && (!Options.ForceFreshRead || MultiThreadedMode()) &&
        !AutoSwitchedToNonRecursive && FolderIndexIsCurrent() &&
        SameOrBelow(Folder, Ad.DirListingBase) && Ad.DirectoryListing &&
        (Ad.DirectoryListing->Count() > 0 || Ad.RecursivelyDefinitelyEmpty))
      return;
    RaiseIfMultiThreaded(u"Trying to read folder directly: " + Shown(Folder));
    DropFolderIndex();
    DoFTPChangeDir(Folder, Options.MaxAttempts);
    if (!FindFirstFromInside) InListDirectory = true;
    // Plain listings with "-a": a bare LIST hides the names beginning with
    // "." on many servers, and a scan would take them for gone.
    if (AutoSwitchedToNonRecursive) Adapter().FTPSettings.FTPCommandNumber = 1;
    try {
      Adapter().FTPListDirectory(AnsiString(), Attr, true, true, Options.PrepareRecursive,
                                 Options.WantMD5IfEasy);
      InListDirectory = false;
    } catch (const std::exception& E) {
      InListDirectory = false;
      const UnicodeString Msg = ExceptionMessage(E);
      RemoteLogLine(u" FTPListDirectory exception: " + Msg);
      // A refused listing ("550", no permission) fails: it never reads as
      // an empty folder.
      if (!EnquireAborting() && FtpProtocol) {
        if (Msg.find(u"450 ") != UnicodeString::npos && !AutoSwitchedToNonRecursive) {
          AutoSwitchedToNonRecursive = true;
          SwitchedInThisCall = true;
        } else if (Adapter().FTPSettings.FTPCommandNumber == 0 && Options.PrepareRecursive) {
          AutoSwitchedToNonRecursive = !AutoSwitchedToNonRecursive;
          SwitchedInThisCall = true;
        }
      }
      throw;
    }
    if (Ad.FListParserClass == "VMS") {
      VaxMode = true;
      UsingBlockSize = 512;
    }
  };

  const int32_t Retries = RetriesSetting();
  while (R == 0) {
    try {
      ListingStep(false);
      break;
    } catch (const std::exception& E) {
      const ESideError* S = dynamic_cast<const ESideError*>(&E);
      const UnicodeString ClassText = ExceptionClassName(E);
      RemoteLogLine(u" FindFirst Exception " + ExceptionMessage(E) + u" (" + ClassText + u")");
      const bool Canceled = dynamic_cast<const EQVFTPCanceled*>(&E) != nullptr;
      const bool MayNotRetry = Canceled || ErrorClass.MayNotRetryError(E) || EnquireAborting();
      if (!MayNotRetry && Options.MaxAttempts > 1 && Attempts <= Retries) {
        const int64_t Wait = int64_t(std::min(Attempts, 10)) * 1000;
        bool Aborted = false;
        for (int64_t Done = 0; Done < Wait && !Aborted; Done += 250) {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          Aborted = EnquireAborting();
        }
        try {
          CheckConnection();
        } catch (const std::exception&) {
          // The next attempt shows whether the server is back.
        }
        continue;
      }
      SetErrorMsg(S ? S->Message() : ExceptionMessage(E));
      TD.FLastFTPError = ErrorMsg();
      if (dynamic_cast<const EQVFTPNotConnected*>(&E))
        R = NotConnected;
      else if (Canceled)
        // An abort is no answer about the folder.
        R = NetworkFailure;
      else {
        R = TRemoteErrorClass::ListingErrorCodeFromException(E, ClassText, Shown(Full),
                                                             TD.FLastFTPError);
        // The side's own number says more than "unexpected" (55: the
        // connection is gone, worth another run; 112: the side is full).
        if (R == NetworkFailure && S && S->Code != 0) R = S->Code;
      }
    }
  }

  const bool Recursive = R == 0 && dmDozeRAR->FTPListingIsRecursive();
  if (R == 0) {
    TD.FileIndex = 0;
    TD.FolderNum = 0;
    TD.GotExactFolder = false;
    TD.NowListingFolders = false;
    if (Recursive) {
      bool NeedIndex = false;
      {
        std::lock_guard<std::mutex> Lock(FolderIndexLock);
        NeedIndex = !FolderIndex;
      }
      if (NeedIndex) CreateFolderIndex();
      TD.FileIndex = FindCurrentFolderInIndex();
      if (TD.FileIndex < 0 && RecursiveListingShowsEmpty(Folder)) {
        R = NoMoreFiles;
      } else if (TD.FileIndex < 0) {
        // Not in the recursive listing: read it by itself, or, while
        // threads share the listing, fail; never an empty folder.
        if (!MultiThreadedMode() && !Options.ForceFreshRead) return FindFirst(Path, Attr, F, Fresh);
        R = NetworkFailure;
        SetErrorMsg(u"The recursive listing does not hold " + Shown(Folder));
      }
    }
    if (R == 0) R = FindNext(F);
  }

  if (R != 0 && FtpProtocol && (R == NoMoreFiles || R == PathNotFound)) {
    if (!AutoSwitchedToNonRecursive && !SwitchedInThisCall && FTPSettings.FTPCommandNumber == 0 &&
        !AtLeastOneRecursiveListingReturnedItems && Options.PrepareRecursive && Recursive) {
      AutoSwitchedToNonRecursive = true;
      delete F;
      F = nullptr;
      return FindFirst(Path, Attr, F, Fresh);
    }
    if (!Recursive && R == PathNotFound && Options.Attempt < Options.MaxAttempts) {
      delete F;
      F = nullptr;
      TFindOptions Again = Fresh;
      ++Again.Attempt;
      R = FindFirst(Path, Attr, F, Again);
      return R;
    }
  }
  // Written once, before threads share the traverser.
  if (R == 0 && Options.PrepareRecursive && !AutoSwitchedToNonRecursive &&
      !AtLeastOneRecursiveListingReturnedItems)
    AtLeastOneRecursiveListingReturnedItems = true;
  if (R != 0) {
    delete F;
    F = nullptr;
  }
  SetInOutRes(R);
  return R;
}

int64_t tQVFTPFolderTraverse::FindNext(PDirType& F) {
  TFTPThreadData& TD = ThreadData();
  if (!F) F = new DirType();
  int64_t R = NoMoreFiles;
  try {
    R = NextEntry(TD, *F);
  } catch (const std::exception& E) {
    SetErrorMsg(ExceptionMessage(E));
    R = PathNotFound;
  }
  SetInOutRes(R);
  return R;
}

// Skipped items are stepped over in this loop: a listing of many folders
// asked for without folders costs no depth.
int64_t tQVFTPFolderTraverse::NextEntry(TFTPThreadData& TD, DirType& E) {
  TdmDozeRAR_Base* A = dmDozeRAR.get();
  const TQVFTPListItems* L = A ? A->DirectoryListing.get() : nullptr;
  if (!L) return PathNotFound;
  const bool Recursive = A->FTPListingIsRecursive();
  // The listing was replaced under the reader: its positions mean nothing.
  if (Recursive && !FolderIndexIsCurrent())
    throw Exception(u"The listing changed while it was read");
  for (;;) {
    if (TD.FileIndex >= L->Count() && !Recursive) return NoMoreFiles;
    if (Recursive && !TD.NowListingFolders) {
      // The folder's own items, by the ranges the index holds for it.
      bool Found = false;
      while (TD.Ranges && TD.RangeNum < TD.Ranges->size()) {
        const TItemRange& Range = (*TD.Ranges)[TD.RangeNum];
        TD.FileIndex = std::max(TD.FileIndex, Range.first);
        if (TD.FileIndex < std::min(Range.second, L->Count())) {
          Found = true;
          break;
        }
        ++TD.RangeNum;
      }
      if (!Found) {
        if (!TD.WithFolders) return NoMoreFiles;
        TD.NowListingFolders = true;
        continue;
      }
    } else if (Recursive) {
      return NextSubfolder(TD, E);
    }
    if (TD.FileIndex >= L->Count()) return NoMoreFiles;
    if (ConvertItem(TD, *L->GetItems(TD.FileIndex), E, Recursive)) {
      ++TD.FileIndex;
      return 0;
    }
    ++TD.FileIndex;
  }
}

std::vector<std::pair<UnicodeString, UnicodeString>> tQVFTPFolderTraverse::TakeNamesPassedOver() {
  return dmDozeRAR ? dmDozeRAR->TakePassedOver()
                   : std::vector<std::pair<UnicodeString, UnicodeString>>();
}

bool tQVFTPFolderTraverse::ConvertItem(TFTPThreadData& TD, const TQVFTPListItem& Item, DirType& E,
                                       bool Recursive) {
  TdmDozeRAR_Base& A = *dmDozeRAR;
  AnsiString N = Item.UTF8FileName();
  if (Recursive) {
    const size_t Slash = N.rfind(A.FTPPathDelim);
    if (Slash != AnsiString::npos) N.erase(0, Slash + 1);
  }
  if (N.empty() || IsDots(N)) return false;
  const bool Folder = IsFolder(Item);
  if (Folder && !TD.WithFolders) return false;
  if (!(TD.Attr & faHidden) && N[0] == '.') return false;
  // The program's own work files (uploads under way or broken off by a
  // killed run, time-zone probes) never reach the scanner: they would be
  // copied on as files, or compared as ones.
  if (!Folder && !InTimezoneCheck && IsOwnWorkName(N)) return false;
  if (!TD.Mask.empty() && (TD.Matcher ? !TD.Matcher->Matches(FromServerBytes(N)) : N != TD.Mask))
    return false;
  if (Folder && Recursive && !TD.NowListingFolders) TD.SubfoldersReturned.insert(N);
  E.Attr = (Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
           (N[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
  E.Name = FromServerBytes(N);
  if (IsValidUTF8(N.data(), N.size()))
    E.NameUTF8.clear();
  else
    E.NameUTF8 = N;
  E.ReparseTag = 0;
  E.LinkCount = 1;
  E.SetFileIdentity(0, 0);
  E.ListedName.clear();
  E.Alternates.reset();
  const bool Seconds = A.FTPReportsSeconds();
  E.Flags = Seconds ? 0 : 0x8000;
  E.ItemFlags = 0;
  if (!Folder && !Item.ModifiedAvail()) E.ItemFlags |= 0x100000000LL;
  if (!Folder && Item.SizeApproximate()) E.ItemFlags |= 0x800000000LL;
  TDateTime T = Item.ModifiedDate();
  if (T < 0.0 || T > 500005.0) T = 0;
  // A listing that tells no time of day of its own: midnight is taken as a
  // bare date.
  if (!Seconds && !Item.ListedTimeOfDay() && Item.ModifiedAvail() && !HasTimeOfDay(T))
    E.Flags |= efNoTimeOfDay | efNoSeconds;
  E.Time = E.CreationTime = E.LastAccessTime = ListedTimeOf(Item, Seconds);
  E.Size = Folder ? 0 : (Item.Size() < 0 ? -1 : Item.Size());
  if (Item.NameOverLines()) E.ItemFlags |= ifNameOverLines;
  if (Item.NameHeldTwice()) E.ItemFlags |= ifNameHeldTwice;
  // The checksum a listing gives costs no request.
  if (const auto* M = dynamic_cast<const TQVFTPListItemWithMD5*>(&Item); M && !Folder) {
    E.MD5 = M->MD5;
    if (M->Unvouched) E.ItemFlags |= ifNameUnvouched;
  } else {
    E.MD5.clear();
  }
  return true;
}

TFileTime tQVFTPFolderTraverse::ListedTimeOf(const TQVFTPListItem& Item, bool Seconds) const {
  const TDateTime T = Item.ModifiedDate();
  if (!Item.ModifiedAvail() || T <= 0.0 || T > 500005.0) return 0;
  return ServerTimeToUTC(RemoteDateTimeToFileTime(T), Item.TimeIsUtc(),
                         Seconds || Item.ListedTimeOfDay());
}

void tQVFTPFolderTraverse::FindClose(PDirType& F) {
  // The status of a traverser that threads share is no folder's own.
  if (!MultiThreadedMode()) {
    SetFTPStatusTextUTF8(AnsiString());
    FTPStatusChanged = false;
  }
  delete F;
  F = nullptr;
}

void tQVFTPFolderTraverse::FreeDirectoryListing() {
  if (dmDozeRAR && dmDozeRAR->DirectoryListing) {
    dmDozeRAR->DirectoryListing->Clear();
    ++dmDozeRAR->ListingGeneration;
  }
}
