#include "CloudUploads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "Classes.h"
#include "DateUtils.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "QVExceptionReport.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsSystem.h"
#include "SyncMangling.h"
#include "SyncProtocolSharedTypes.h"
#include "TextFiles.h"

namespace {
thread_local bool GoesOverAListedFile = false;
thread_local bool UploadedVersionConfirmed = false;
} // namespace

// ---------------------------------------------------------------------------
// Names

namespace {

bool AllDigits(const UnicodeString& S) {
  if (S.empty()) return false;
  for (char16_t C : S)
    if (C < u'0' || C > u'9') return false;
  return true;
}

// Cuts the text from the last "." off Name into Tail; false without a ".".
bool SplitLastDot(const UnicodeString& Name, UnicodeString& Head, UnicodeString& Tail) {
  const size_t P = Name.rfind(u'.');
  if (P == UnicodeString::npos) return false;
  Head = Name.substr(0, P);
  Tail = Name.substr(P + 1);
  return true;
}

} // namespace

bool IsIncompleteFileName(const UnicodeString& FileName) {
  return HasMangledMarker(FileName);
}

UnicodeString StripIncompleteSuffix(const UnicodeString& Name) {
  const UnicodeString Ext = IncompleteExt.empty() ? UnicodeString(u".$quorvanta") : IncompleteExt;
  if (Name.size() < Ext.size() || Name.compare(Name.size() - Ext.size(), Ext.size(), Ext) != 0 ||
      Ext.front() != u'.')
    return Name;
  UnicodeString R = Name.substr(0, Name.size() - Ext.size());
  UnicodeString Head, Tail;
  if (!SplitLastDot(R, Head, Tail) || Tail.size() < 2 || Tail[0] != u's' ||
      !AllDigits(Tail.substr(1)))
    return R;
  R = Head;
  if (!SplitLastDot(R, Head, Tail) || Tail.size() < 17 || Tail[0] != u'd' || Tail[9] != u'-' ||
      Tail[10] != u'u' || !AllDigits(Tail.substr(1, 8)) || !AllDigits(Tail.substr(11, 6)))
    return R;
  return Head;
}

UnicodeString NewTempUploadSuffix() {
  UnicodeString G = NewGUIDText();
  G.front() = u'_';
  G.back() = u'_';
  return G + u"quorvanta";
}

UnicodeString TempUploadNameFor(const UnicodeString& FinalName) {
  const size_t P = FinalName.rfind(u'.');
  return NewTempUploadSuffix() + (P == UnicodeString::npos ? UnicodeString() : FinalName.substr(P));
}

namespace {
const char16_t* const AsideMark = u".aside.";
constexpr size_t AsideMarkLength = 7, SuffixLength = 47, LongestName = 255;
} // namespace

UnicodeString MovedAsideNameFor(const UnicodeString& FinalName) {
  const UnicodeString Named = NewTempUploadSuffix() + AsideMark + FinalName;
  return Named.size() <= LongestName ? Named : TempUploadNameFor(FinalName);
}

UnicodeString NameMovedAsideFrom(const UnicodeString& Name) {
  if (Name.size() <= SuffixLength + AsideMarkLength ||
      Name.compare(SuffixLength, AsideMarkLength, AsideMark) != 0 ||
      !TCustomCloudStorage::IsTempUploadName(Name.substr(0, SuffixLength + 1)))
    return UnicodeString();
  return Name.substr(SuffixLength + AsideMarkLength);
}

// ---------------------------------------------------------------------------
// Failures

namespace {

UnicodeString ClassOf(const std::exception& E) {
  if (auto* X = dynamic_cast<const Exception*>(&E)) return X->ClassName();
  return u"Exception";
}

UnicodeString MessageOf(const std::exception& E) {
  if (auto* X = dynamic_cast<const Exception*>(&E)) return X->Message();
  return UTF8DecodeLenient(E.what());
}

} // namespace

bool IsNoDelayError(const std::exception& E) {
  const UnicodeString C = ClassOf(E);
  if (C == u"EQVFTPErrorDoNotRetry" || C == u"EQVFTPCanceled" || C == u"EFolderDoesNotExist")
    return true;
  const UnicodeString M = MessageOf(E);
  if (TCloudBase::IsNotFoundMessage(M)) return true;
  const UnicodeString U = UpperCase(M);
  for (const char16_t* W : {u"NOT FOUND", u"SOCKET", u"IN TRASH", u"PURGED"})
    if (U.find(W) != UnicodeString::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The job-wide pause

int64_t SetCloudDelayAfterFailure(TSessionData* Session, int32_t RetryDelayMs, int32_t Attempt,
                                  bool NoDelayError, TCloudProtocolLink* Log) {
  if (!Session || RetryDelayMs <= 0) return 0;
  int64_t Ms = 250;
  if (!NoDelayError) {
    Ms = int64_t(Attempt) * Attempt * RetryDelayMs;
    if (Ms / 1000 > 0 && Log)
      Log->NotifyLog(u"Enforcing delay for " + IntToStr(Ms / 1000) + u" seconds");
  }
  Ms = std::min(Ms, cMaxUploadPauseMs);
  const int64_t Now = TickCount64Offset(), Until = Now + Ms;
  int64_t Cur = Session->LockStamp.load();
  while (Cur < Until && !Session->LockStamp.compare_exchange_weak(Cur, Until)) {
  }
  // What the pause grows by is waited for retries ("CloudRetryWaitLimit").
  if (Cur < Until) Session->RetryWaitedMs += Until - std::max(Cur, Now);
  return Ms;
}

namespace {

UnicodeString SecondsText(int64_t Ms) {
  char B[32];
  std::snprintf(B, sizeof B, "%.1f", Ms / 1000.0);
  return UTF8Decode(B);
}

} // namespace

int64_t WaitIfCollapse(TSessionData* Session, int32_t NumberWithinJob,
                       const std::atomic<bool>* Aborting, TCloudProtocolLink* Link) {
  if (!Session) return 0;
  const int64_t Start = TickCount64Offset();
  bool Shown = false, Logged = false;
  for (int64_t i = 0;; ++i) {
    const int64_t Tick = TickCount64Offset();
    // Read anew each round: a pause set meanwhile by another connection
    // counts too.
    const int64_t Target = Session->LockStamp.load() + 100 * int64_t(NumberWithinJob);
    if (Tick >= Target || (Aborting && Aborting->load()) || TCloudHost::HostAbortRequested()) break;
    const int64_t Remaining = Target - Tick;
    if (i % 50 == 25 && Remaining > 2000 && Link) {
      Link->NotifyFTPStatus(u"Waiting for " + SecondsText(Remaining) + u" seconds", false);
      CheckpointW(u"WaitIfCollapse");
      Shown = true;
    }
    TCloudHost::HostProcessMessages();
    TCloudHost::Sleep(static_cast<int32_t>(std::min<int64_t>(Remaining, 100)));
    if (!Logged && i + 1 >= 10 && Remaining > 2000 && Link) {
      const UnicodeString T = u"Waiting for " + SecondsText(Remaining) + u" seconds";
      Link->NotifyLog(T);
      Link->NotifyFTPStatus(T, false);
      Logged = Shown = true;
    }
  }
  const int64_t Waited = TickCount64Offset() - Start;
  if (Shown && Link)
    Link->NotifyFTPStatus(u"Cloud related delay (" + IntToStr(Waited / 1000) +
                              u" sec) processed until " + FormatDateTime(u"hh:nn:ss", Now()),
                          false);
  return Waited;
}

// ---------------------------------------------------------------------------
// Upload slots

int32_t ParallelUploadsFromJobShare(TSessionData* Session, int32_t Cap) {
  Cap = std::max(1, Cap);
  if (!Session) return Cap;
  double S = Session->JobSpecificMaxParallelUploads.load();
  if (S < 1.0) {
    S = Cap;
    Session->JobSpecificMaxParallelUploads = S;
  }
  return std::clamp(static_cast<int32_t>(std::floor(S)), 1, Cap);
}

namespace {

int32_t JitterBelow(int32_t N) {
  thread_local std::mt19937 G{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, N - 1)(G);
}

} // namespace

void WaitUntilUploadSlotFree(TCustomCloudStorage* Drive) {
  std::atomic<int32_t>* C = Drive->GetCurrentActiveUploads();
  if (!C) return;
  for (;;) {
    const int32_t Max = std::max(1, Drive->GetMaxParallelUploads());
    int32_t Cur = C->load();
    while (Cur < Max)
      if (C->compare_exchange_weak(Cur, Cur + 1)) return;
    TCloudHost::Sleep(100 + JitterBelow(100));
    TCloudHost::RaiseIfAbortingHook(u"WaitUntilUploadSlotFree");
  }
}

void ReleaseUploadSlot(TCustomCloudStorage* Drive) {
  if (std::atomic<int32_t>* C = Drive->GetCurrentActiveUploads()) C->fetch_sub(1);
}

void WaitAgainUntilUploadSlotFree(TCustomCloudStorage* Drive) {
  ReleaseUploadSlot(Drive);
  try {
    WaitUntilUploadSlotFree(Drive);
  } catch (...) {
    // The upload's final release expects a held slot.
    if (std::atomic<int32_t>* C = Drive->GetCurrentActiveUploads()) C->fetch_add(1);
    throw;
  }
}

// ---------------------------------------------------------------------------
// One upload

UnicodeString CloudUploadFullPath(const UnicodeString& CurrentDir, const UnicodeString& ADestFile) {
  const UnicodeString Joined =
      !ADestFile.empty() && ADestFile.front() == u'/' ? ADestFile : CurrentDir + u"/" + ADestFile;
  UnicodeString R;
  R.reserve(Joined.size());
  for (char16_t C : Joined) {
    if (C == u'/' && (R.empty() || R.back() == u'/')) continue;
    R += C;
  }
  return R;
}

namespace {

enum TPhase { phFind, phTransfer, phDeleteOld, phProperties };

struct TUploadRun {
  TCloudUploadTarget& T;
  TCustomCloudStorage* D;
  TCustomCloudStorage* Main;
  TSessionData* S;
  UnicodeString Dest;

  void Log(const UnicodeString& L) const {
    if (T.Link) T.Link->NotifyLog(L);
  }
  bool IsAborting() const {
    return (T.Aborting && T.Aborting->load()) || TCloudHost::HostAbortRequested();
  }
  // The steps at the start of every attempt of every phase.
  void StartAttempt(const char16_t* Label) {
    if (D->cRetryDelay > 0) WaitIfCollapse(S, T.NumberWithinJob, T.Aborting, T.Link);
    if (T.Aborting && T.Aborting->load())
      throw EQVFTPCanceled(UnicodeString(u"Aborting (") + Label + u")");
    TCloudHost::RaiseIfAbortingHook(Label);
    WaitAgainUntilUploadSlotFree(D);
  }
  // A failed attempt n of phase P: raises, or returns true to retry, false
  // when the failure is to be ignored.
  bool Failed(TPhase P, int32_t n, const std::exception& E) {
    const UnicodeString M = MessageOf(E), C = ClassOf(E);
    static const char16_t* const Lines[] = {
        u"Exception checking folder for ", u"Exception uploading ",
        u"Exception deleting the existing file ", u"Exception updating properties for "};
    Log(Lines[P] + Dest + u": " + M + u" (" + C + u")");
    CheckpointW(u"UploadFailed: " + M + u" (" + C + u")");
    const bool DoNotRetry = dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) != nullptr;
    if (P == phDeleteOld && IsNoDelayError(E)) return false;
    // A transfer that failed, not stopped: the full report for the run log.
    if (P == phTransfer && !(T.Aborting && T.Aborting->load()) && ThreadRunLogOpen())
      ThreadLogLine(MaskCloudLogText(ExceptionReportText(E, u"FTPPut: " + Dest)));
    if (P == phProperties && M.find(u"already exists") != UnicodeString::npos) throw;
    if (D->cRetryDelay > 0 && !IsAborting() && !(P != phFind && DoNotRetry))
      SetCloudDelayAfterFailure(S, D->cRetryDelay, n, IsNoDelayError(E), T.Link);
    if (TCloudBase::IsAuthFailureMessage(M)) D->CheckDriveConnected(true);
    static const char16_t* const StartOver[] = {
        u" StartOver0: FTPPut.FileName:", u" StartOver1: FTPPut.FileName:",
        u" StartOver2: FTPPut.FileName:", u" StartOver3: FTPPutToTempOrDirectly.FileName:"};
    if (EnsureThreadProtocolLog()) {
      ThreadProtocolLog().Writeln(MaskCloudLogText(DateTimeToStr(Now()) + StartOver[P] + Dest +
                                                   u". " + M + u" (" + C + u")"));
      ThreadProtocolLog().Flush();
    }
    // A stop ends the upload as a stop, not as a failed file.
    if (DoNotRetry || dynamic_cast<const EQVFTPCanceled*>(&E)) throw;
    if (P == phTransfer && dynamic_cast<const ESeriousError*>(&E)) throw;
    const int32_t Limit = P == phProperties ? 10 : 5;
    if (n > Limit || IsAborting()) {
      const UnicodeString Tail = M + u" (" + C + u")";
      switch (P) {
      case phFind:
        throw EFinalCloudException(u"Not retrying uploading new file (5attempts) for \"" + Dest +
                                   u"\"");
      case phTransfer:
        throw EFinalCloudException(Tail + u" (" + IntToStr(n) + u" attempts uploading stream)");
      case phDeleteOld:
        throw EFinalCloudException(Tail + u" (" + IntToStr(n) + u" attempts deleting old file)");
      case phProperties:
        throw EFinalCloudException(Tail + u" (" + IntToStr(n) + u" attempts updating properties)");
      }
    }
    // Past the run's bound of retry waits the file fails, naming the answer.
    D->BeforeRetryWait(0, M);
    return true;
  }
};

// Deletes one file the upload replaces. One that is gone already (or out
// of reach) is passed over, so the others still go.
void DeleteReplaced(TUploadRun& R, const UTF8String& ID, const UTF8String& FolderID) {
  try {
    R.D->DeleteFile(ID, FolderID, R.T.RecycleOverwrittenFiles, false, R.D->GetIsMultiParent(ID));
  } catch (const std::exception& E) {
    if (!IsNoDelayError(E) || dynamic_cast<const EQVFTPCanceled*>(&E)) throw;
    R.Log(u"Exception deleting the existing file " + R.Dest + u": " + MessageOf(E) + u" (" +
          ClassOf(E) + u")");
  }
}

void RenameItem(TCustomCloudItem* Item, const UnicodeString& Name) {
  Item->EnterParentCS();
  try {
    Item->SetFileName(Name);
  } catch (...) {
    Item->LeaveParentCS();
    throw;
  }
  Item->LeaveParentCS();
}

// Names the replaced file (ID), which the upload's item does not describe
// by then, through the item's own rename.
void RenameOld(TUploadRun& R, TCustomCloudItem* Item, const UTF8String& ID,
               const UTF8String& FolderID, const UnicodeString& Name) {
  const UTF8String Own = Item->FileIDUTF8();
  Item->EnterParentCS();
  Item->SetFileIDUTF8(ID);
  Item->LeaveParentCS();
  try {
    R.D->UpdateProperties(Item, FolderID, Name, 0, nullptr, nullptr, nullptr);
  } catch (...) {
    Item->EnterParentCS();
    Item->SetFileIDUTF8(Own);
    Item->LeaveParentCS();
    throw;
  }
  Item->EnterParentCS();
  Item->SetFileIDUTF8(Own);
  Item->LeaveParentCS();
}

TDateTime FileTimeToDateTime(int64_t FT) {
  return FT / 864000000000.0 - 109205.0;
}

} // namespace

UnicodeString CloudUploadStream(TCloudUploadTarget& T, TStream* ASource, PFileTime timestamp,
                                PFileTime creationtimestamp, const UnicodeString& ADestFile,
                                int64_t SourceSize, PDateTime UploadedTimestamp,
                                bool UploadToTempAndRename) {
  TCustomCloudStorage* D = T.Drive;
  TCustomCloudStorage* Main = D->GetMainDrive();
  TSessionData* S = D->SessionData() ? D->SessionData() : Main->SessionData();
  TUploadRun R{T, D, Main, S, ADestFile};
  bool ItemExisted = false, ExistingDeleted = false, NewInPlace = false;
  // The name the replaced file was moved aside to, while it is there.
  UnicodeString OldAside;
  TCustomCloudItem* Folder = nullptr;
  TCustomCloudItem* Item = nullptr;
  UTF8String ExistingID, FolderID;
  // The version of the replaced file the listing saw.
  AnsiString ListedChecksum, ListedVersion;
  int64_t ListedSize = 0;
  UnicodeString FullPath = CloudUploadFullPath(T.CurrentDir, ADestFile);
  {
    const size_t Slash = FullPath.rfind(u'/');
    const UnicodeString Name = Slash == UnicodeString::npos ? FullPath : FullPath.substr(Slash + 1);
    if (IsIncompleteFileName(Name))
      FullPath = FullPath.substr(0, FullPath.size() - Name.size()) + StripIncompleteSuffix(Name);
  }
  const size_t Slash = FullPath.rfind(u'/');
  const UnicodeString FolderPath =
      Slash == UnicodeString::npos ? UnicodeString() : FullPath.substr(0, Slash);
  const UnicodeString FinalName =
      Slash == UnicodeString::npos ? FullPath : FullPath.substr(Slash + 1);
  // Every attempt sends the source from where the upload found it.
  const int64_t SourceStart = ASource->Position();

  WaitUntilUploadSlotFree(D);
  bool InTree = false;
  try {
    if (T.EnterProtectDriveTree) T.EnterProtectDriveTree();
    InTree = true;
  } catch (...) {
    ReleaseUploadSlot(D);
    throw;
  }
  D->CurrentlyUploading = true;
  TDateTime ServSideUploadTime = 0;
  bool NeedUpdateProperties = false;
  bool Confirmed = false;
  T.VersionConfirmed = false;
  UnicodeString UploadName = FinalName;
  try {
    // Phase A: find or create the item.
    if (T.Link) T.Link->NotifyFTPWorkBegin(0);
    for (int32_t n = 1;; ++n) {
      // An item an earlier attempt added goes before the next looks again.
      if (Item && !ItemExisted) FreeCloudItemLocked(Item);
      Folder = nullptr;
      Item = nullptr;
      ItemExisted = false;
      try {
        R.StartAttempt(u"FTPPut");
        TCustomCloudItems* Base = GetBaseFolderItems(Main);
        Item = Base ? FindItemInCollection(Main, Base, S ? S->FBaseFolderId : UTF8String(),
                                           FullPath, UnicodeString(), ciFile, true, false, true,
                                           UTF8String(), true, false)
                    : nullptr;
        if (Item) {
          Folder = Item->ParentFolder();
          ItemExisted = true;
          if (Main->cUseTempFilenameToReplace) UploadToTempAndRename = true;
        } else {
          D->CheckDriveConnected(false);
          if (T.EnterFolderUsage) T.EnterFolderUsage(FolderPath);
          try {
            Folder = FindCreateDir2(Main, GetBaseFolderItem(Main), FolderPath);
            if (Folder && !Folder->Folder()) {
              Folder->AllocateFolder(Main);
              const UnicodeString Complete =
                  S && !S->BaseFolder.empty() ? S->BaseFolder + u"/" + FolderPath : FolderPath;
              D->GetFolderInfo(Folder->Folder(), Folder->FileIDUTF8(), Complete, false, true, true);
            }
            TCustomCloudItems* Into = Folder ? Folder->Folder() : GetBaseFolderItems(Main);
            if (!D->cSupportsNotReadingAnyFoldersMode)
              TCloudBase::CheckError(Into && Into->FolderRead(),
                                     Folder ? "Uploading to a folder that has not been read yet"
                                            : "Uploading to basefolder that has not been read yet");
            TCloudBase::CheckError(Into != nullptr, "NewFileItem = Nil");
            RefuseNameOfOtherKind(Main, Into, FinalName, ciFile, FullPath);
            Item = Into->Add();
            Item->SetItemType(ciFile);
            // A temporary name keeps the item out of listings until done.
            Item->EnterParentCS();
            Item->SetFileName(UploadToTempAndRename ? TempUploadNameFor(FinalName) : FinalName);
            Item->LeaveParentCS();
          } catch (...) {
            if (T.LeaveFolderUsage) T.LeaveFolderUsage(FolderPath);
            throw;
          }
          if (T.LeaveFolderUsage) T.LeaveFolderUsage(FolderPath);
        }
        FolderID = Folder ? Folder->FileIDUTF8() : (S ? S->FBaseFolderId : UTF8String());
        TCloudBase::CheckError(Item != nullptr, "NewFileItem = Nil");
        if (Folder && FolderID.empty() && !D->cAvoidFileIDField &&
            !D->cSupportsNotReadingAnyFoldersMode)
          throw EQVFTPErrorDoNotRetry(u"Folder.ID is empty");
        ExistingID = UTF8Encode(Trim(UTF8Decode(Item->FileIDUTF8())));
        ListedChecksum = Item->md5Checksum();
        ListedSize = Item->Size();
        ListedVersion = Item->ListedVersion();
        break;
      } catch (const std::exception& E) {
        R.Failed(phFind, n, E);
      }
    }

    // Phase B: the transfer.
    int32_t n = 0;
    for (;;) {
      ++n;
      try {
        R.StartAttempt(u"FTPPut");
        UploadName = UploadToTempAndRename ? TempUploadNameFor(FinalName) : FinalName;
        D->CheckDriveConnected(false);
        R.Log(u"Starting upload of " + ADestFile + u" (" + IntToStr(SourceSize) + u" Bytes)");
        NeedUpdateProperties = D->cRequireUpdateTimestamp || UploadToTempAndRename;
        ASource->Seek(SourceStart, soBeginning);
        if (UploadToTempAndRename && !ItemExisted) RenameItem(Item, UploadName);
        // Written over in place: only the version listed.
        if (ItemExisted && !UploadToTempAndRename && !ExistingID.empty())
          D->RefuseIfNotAsListed(ExistingID, ListedChecksum, ListedSize, ListedVersion, FinalName);
        if (UploadToTempAndRename && ItemExisted) {
          // A file of its own beside the old one, also where the service
          // would write over the old one by its ID.
          Item->EnterParentCS();
          Item->SetFileIDUTF8("");
          Item->LeaveParentCS();
        }
        {
          struct TOver {
            explicit TOver(bool On) { GoesOverAListedFile = On; }
            ~TOver() { GoesOverAListedFile = false; }
          } Over(ItemExisted && !UploadToTempAndRename);
          UploadedVersionConfirmed = false;
          D->UploadFromStream(Folder, Item, UploadName, FinalName, ASource, ServSideUploadTime,
                              UnicodeString(), timestamp, creationtimestamp, UploadedTimestamp,
                              NeedUpdateProperties);
          Confirmed = UploadedVersionConfirmed;
          UploadedVersionConfirmed = false;
        }
        TCloudBase::CheckError(!Item->FileIDUTF8().empty(), "NewFileItem.FileId is empty");
        break;
      } catch (const std::exception& E) {
        R.Failed(phTransfer, n, E);
        // A file the failed attempt left at the service goes before the
        // next attempt makes another one.
        const UTF8String Left = Item->FileIDUTF8();
        if (!Left.empty() && Left != ExistingID && (UploadToTempAndRename || !ItemExisted)) {
          try {
            D->Delete(Item, FullPath, false);
          } catch (const std::exception& X) {
            R.Log(u"Exception deleting incomplete upload: " + MessageOf(X));
          }
          Item->EnterParentCS();
          Item->SetFileIDUTF8(ExistingID);
          Item->LeaveParentCS();
        }
        R.Log(u"Retrying: " + ADestFile);
        TCloudHost::RaiseIfAbortingHook(u"FTPPut");
      }
    }
    if (!UploadToTempAndRename) RenameItem(Item, FinalName);
    // Only the property update gives a temporary upload its final name.
    if (UploadToTempAndRename) NeedUpdateProperties = true;
    // A property update may give the file another time than the one
    // confirmed.
    T.VersionConfirmed = Confirmed && !NeedUpdateProperties;

    // Phase C: delete what the upload replaces.
    auto DeleteOld = [&] {
      n = 0;
      for (;;) {
        ++n;
        try {
          R.StartAttempt(u"FTPPut");
          if (!ExistingID.empty() && ExistingID != Item->FileIDUTF8()) {
            D->CheckDriveConnected(false);
            R.Log(u"Deleting existing destination file: " + ADestFile);
            DeleteReplaced(R, ExistingID, FolderID);
            ExistingDeleted = true;
            // Done: a retry for the further IDs must not ask for it again.
            ExistingID.clear();
          }
          while (Item->AdditionalIDs() && Item->AdditionalIDs()->Count() > 0) {
            const UTF8String Extra = UTF8Encode(Item->AdditionalIDs()->Get(0));
            DeleteReplaced(R, Extra, FolderID);
            Item->EnterParentCS();
            Item->AdditionalIDs()->Delete(0);
            Item->LeaveParentCS();
          }
          break;
        } catch (const std::exception& E) {
          if (!R.Failed(phDeleteOld, n, E)) break;
          R.Log(u"Retrying to delete existing file: " + ADestFile);
        }
      }
      n = 0;
    };
    const bool DeletesOld = UploadToTempAndRename || D->cNeedToDeleteExistingFilesToAvoidDuplicates;
    // A new item beside the old one takes its name before the old goes, so
    // that the name always holds one of them.
    const bool Beside =
        UploadToTempAndRename && !ExistingID.empty() && ExistingID != Item->FileIDUTF8();
    if (DeletesOld && !Beside) DeleteOld();
    if (Beside && !D->cNeedToDeleteExistingFilesToAvoidDuplicates) {
      // Names are unique in a folder: the old one moves aside to a name of
      // ours, which a later listing knows as a leftover and puts back while
      // its name stays empty.
      const UnicodeString Aside = MovedAsideNameFor(FinalName);
      for (n = 1;; ++n) {
        try {
          R.StartAttempt(u"FTPPut");
          D->CheckDriveConnected(false);
          D->RefuseIfNotAsListed(ExistingID, ListedChecksum, ListedSize, ListedVersion, FinalName);
          R.Log(u"Moving the existing " + ADestFile + u" aside as " + Aside);
          // Set first: a move whose answer was lost is undone too.
          OldAside = Aside;
          RenameOld(R, Item, ExistingID, FolderID, Aside);
          break;
        } catch (const std::exception& E) {
          R.Failed(phProperties, n, E);
        }
      }
      n = 0;
    }

    // Phase D: name and time stamps.
    while (NeedUpdateProperties) {
      ++n;
      try {
        R.StartAttempt(u"FTPPut");
        D->CheckDriveConnected(false);
        TCloudBase::CheckError(!Item->FileIDUTF8().empty(), "NewFileItem.FileId is empty");
        R.Log(u"Updating properties for " + ADestFile);
        D->UpdateProperties(Item, FolderID, FinalName, ServSideUploadTime, timestamp,
                            creationtimestamp, UploadedTimestamp);
        if (D->cCanSetTimestamp == cstDefinitelySo) {
          if (timestamp) Item->SetModifiedDate(FileTimeToDateTime(*timestamp));
          if (creationtimestamp) Item->SetCreationDate(FileTimeToDateTime(*creationtimestamp));
        }
        RenameItem(Item, FinalName);
        break;
      } catch (const std::exception& E) {
        R.Failed(phProperties, n, E);
        R.Log(u"Retrying property update for " + ADestFile);
      }
    }
    NewInPlace = Beside;
    if (Beside) DeleteOld();
  } catch (const std::exception& E) {
    T.VersionConfirmed = false;
    R.Log(u"Final exception uploading " + ADestFile + u": " + MessageOf(E) + u" (" + ClassOf(E) +
          u")");
    // fall through to the clean-up, then raise again
    if (Item) {
      if (T.SetNoAbort) T.SetNoAbort(true);
      const UTF8String ID = Item->FileIDUTF8();
      // Only what this upload created goes: never the file it replaces in
      // place, nor an old file that a temporary upload has not reached.
      const bool Created = !ID.empty() && (ID != ExistingID || ExistingDeleted) &&
                           (UploadToTempAndRename || !ItemExisted);
      if (!NewInPlace && !OldAside.empty()) {
        // The new item never took the name: the old one goes back under it.
        try {
          D->CheckDriveConnected(false);
          RenameOld(R, Item, ExistingID, FolderID, FinalName);
          OldAside.clear();
        } catch (const std::exception& X) {
          R.Log(u"The existing " + ADestFile + u" is kept as " + OldAside + u": " + MessageOf(X));
        }
      }
      if (Created && (NewInPlace || ExistingDeleted || !OldAside.empty())) {
        // The new upload stands under its name, or is one of the copies left.
        if (!NewInPlace) {
          R.Log(u"The new content of " + ADestFile + u" is kept as " + UploadName);
          if (UploadToTempAndRename) RenameItem(Item, UploadName);
        }
      } else if (Created) {
        try {
          D->CheckDriveConnected(false);
          D->Delete(Item, FullPath, false);
        } catch (const std::exception& X) {
          R.Log(u"Exception deleting incomplete upload: " + MessageOf(X));
        }
        Item->SetFileIDUTF8("");
      }
      if (T.SetNoAbort) T.SetNoAbort(false);
      if (ItemExisted && !ExistingDeleted && !NewInPlace && OldAside.empty() &&
          !ExistingID.empty()) {
        // The old file is still there: the item describes it again.
        Item->EnterParentCS();
        Item->SetFileIDUTF8(ExistingID);
        Item->SetFileName(FinalName);
        Item->LeaveParentCS();
      }
      if (Item->FileIDUTF8().empty()) FreeCloudItemLocked(Item);
    }
    ReleaseUploadSlot(D);
    if (InTree && T.LeaveProtectDriveTree) T.LeaveProtectDriveTree();
    D->CurrentlyUploading = false;
    throw;
  }
  ReleaseUploadSlot(D);
  if (InTree && T.LeaveProtectDriveTree) T.LeaveProtectDriveTree();
  D->CurrentlyUploading = false;
  R.Log(u"Upload complete: " + ADestFile);
  CheckpointW(u"Upload complete: " + ADestFile);
  return FullPath;
}

// ---------------------------------------------------------------------------
// Parts of one file on the worker pool

void UploadChunksInWorkers(TCustomCloudStorage* Drive, int32_t PartCount, int32_t MaxThreads) {
  Drive->InitUploadWorkerThreads(MaxThreads);
  try {
    for (int32_t Part = 1; Part <= PartCount; ++Part)
      if (!StartChunkUploadInWorker(Drive, Part))
        throw EQVFTPCanceled(u"Aborting (UploadChunksInWorkers)");
  } catch (...) {
    // The failure that stopped the hand-out wins over the workers' own.
    try {
      FreeWorkerThreads(Drive);
    } catch (...) {
    }
    throw;
  }
  FreeWorkerThreads(Drive);
}

bool TCustomCloudStorage::UploadGoesOverAListedFile() {
  return GoesOverAListedFile;
}

void TCustomCloudStorage::ConfirmUploadedVersion() {
  UploadedVersionConfirmed = true;
}

void TCustomCloudStorage::RaiseNotAsListed(const UnicodeString& Service,
                                           const UnicodeString& Name) {
  throw EQVFTPErrorDoNotRetry(Service + u" holds another version of " + Name +
                              u" than the one this run listed (stored by another client since): "
                              u"it is not replaced");
}

void TCustomCloudStorage::RefuseCopyAtService(bool Copy, const UnicodeString& Service) {
  if (Copy) throw EQVFTPErrorDoNotRetry(Service + u": copies at the service are not offered");
}
