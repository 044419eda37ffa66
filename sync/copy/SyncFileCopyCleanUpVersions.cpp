// The clean-up of incremental versions after an upload: the versions the
// database knows for the file, the plan of what no kept version needs, and
// the deletions, all under the database lock so that no other copier of the
// run reads the versions while they go.
#include <algorithm>
#include <memory>

#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "SyncDatabase.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopySink.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffUrls.h"
#include "SyncIncrementalVersions.h"
#include "SyncPartialUpdateLogic.h"
#include "SysUtilsW.h"
#include "QVUtilsFiles.h"

namespace {

// The time a version's name carries (local in V, as a file time in
// NameTime; 0 when none) and the chain tags it tells.
void DecodeVersionName(const UnicodeString& Name, TStoredVersion& V, TFileTime& NameTime) {
  TAlternateFileNames Tmp;
  Tmp.AddWithEmptyDirItem(Name, false);
  const PDirType D = Tmp.GetDirRecByIndex(0);
  if (!D) return;
  NameTime = D->Time;
  if (FileTimeHasTime(D->Time)) V.Time = FileTimeToLocalDateTime(D->Time);
  V.NameKnown = D->SeqID != 0 || D->CPKind != 0;
  V.NameSeqID = D->SeqID;
  V.NameSeqNum = D->SeqNum;
  V.NameDep = D->DependsOn;
  V.NameKind = D->CPKind;
}

} // namespace

void TPartialUpdateLogic::RemoveOldIncrementals(TFileListEntry* Row, const UnicodeString& Name,
                                                const UnicodeString& RightFolder, int32_t VolIdx,
                                                tQVFolderTraverse* Traverser) {
  const TCopySettings& Cfg = *Copier->Cfg;
  if (Cfg.TestIntegrityMode > 0) return;
  tSyncDatabase* Db = Sink ? Sink->StateDatabase() : nullptr;
  if (!Db) return;
  Log(u"RemoveOldIncrementals for " + Name);
  TDBLock Lock(*Db, "RemoveOldIncrementals");
  tDatabaseRec Rec;
  const int64_t Idx = Db->ReadRecord(Name, Rec, false, false);
  struct TRelease {
    tSyncDatabase& Db;
    int64_t Idx;
    ~TRelease() {
      if (Idx > 0) Db.UnlockListUsage(Idx, u"RemoveOldIncrementals");
    }
  } Release{*Db, Idx};
  if (Idx <= 0) return;
  Log(u"FileID: " + IntToStr(Rec.FileID) + u" VolIdx:" + IntToStr(VolIdx));
  std::unique_ptr<TAlternateFileNames> Alt(
      Db->GetAlternates(Rec, Idx, VolIdx, nullptr, nullptr, nullptr, nullptr));
  Log(u"Alternates for " + Name + u": " + IntToStr(Alt ? Alt->Count() : 0) +
      (Alt ? u" " + Alt->CommaText() : UnicodeString()));
  if (!Alt || Alt->Count() == 0) return;

  // The chain facts travel with each name: the database's arrays are in its
  // stored order, the list comes sorted.
  std::vector<TStoredVersion> Versions;
  std::vector<TFileTime> Times;
  for (int32_t I = 0; I < Alt->Count(); ++I) {
    const PDirType D = Alt->GetDirRecByIndex(I);
    TStoredVersion V;
    V.Name = Alt->GetNameByIndex(I);
    if (D) {
      V.SeqID = D->SeqID;
      V.SeqNum = D->SeqNum;
      V.Dep = D->DependsOn;
      V.Kind = D->CPKind;
    }
    TFileTime T = 0;
    DecodeVersionName(ExtractFileNameAny(V.Name), V, T);
    Versions.push_back(V);
    Times.push_back(T);
  }
  TCleanUpRules Rules;
  Rules.Now = Now();
  Rules.RowTime =
      Row && FileTimeHasTime(Row->RightTime) ? FileTimeToLocalDateTime(Row->RightTime) : 0;
  Rules.KeepAllYoungerThanDays = Cfg.RemoveIncrementalsOlderThanDays;
  Rules.Keeping = Cfg.RemoveCheckpoints;
  Rules.KeepOnlyXIfAllBlocksChange = Cfg.KeepOnlyXIfAllBlocksChange;
  Rules.MultipleVersions = Cfg.MultipleVersions;
  Rules.MaxVersions = Cfg.MaxVersions;
  TWrittenVersion W;
  W.SeqID = SequenceID;
  W.SeqNum = SeqNum;
  W.Dep = DependsOnSeqNum;
  W.Kind = Kind;
  const TCleanUpPlan Plan = PlanIncrementalCleanUp(Versions, W, Rules);
  for (const UnicodeString& L : Plan.Log)
    Log(L);
  const UnicodeString Delim(1, PathDelimChar);
  for (size_t I : Plan.Delete) {
    const TStoredVersion& V = Versions[I];
    const UnicodeString Path = JoinPathParts(RightFolder, ExtractFileNameAny(V.Name), Delim);
    const int64_t Err = Sink->DeleteVersionFile(Path, Times[I], Traverser, Row);
    if (Err != 0)
      Log(u"Could not delete " + PathForDisplay(Path) + u": " + SysErrorMessage(int(Err)));
    if (Row && Row->GetAlternateFileNames()) {
      TAlternateFileNames* Own = Row->GetAlternateFileNames();
      const int32_t At = Own->IndexOf(V.Name);
      if (At >= 0) Own->DeleteByIndex(At);
    }
  }
}

void TFileCopyClass::KeepIncrementalChain() {
  tSyncDatabase* Db = Sink->StateDatabase();
  if (!Cfg->PartialFileUpdating || !WeAreCopyingL2R || !Db) return;
  const bool Sliced = CompressIndividuallyThisFile && PUD.CreateMD5Data;
  const bool Whole = Cfg->CompressIndividuallyR && Cfg->MultipleVersions && !PUD.CreateMD5Data;
  if (!Sliced && !Whole) return;
  if (ContinuingZipSequenceFromPos == 0 &&
      (Cfg->RemoveOldIncrementals || (PUD.SlicesWritten == 0 && Cfg->KeepOnlyXIfAllBlocksChange) ||
       !PUD.CreateMD5Data))
    PUD.RemoveOldIncrementals(PFileRec, CleanPathDelims(RightSubPath + u"\\" + TheName), DestPath,
                              Db->RightVolIdx, DestTraverser);
  if (ContinuingZipSequenceFromPos > 0 || (Cfg->MultipleVersions && !PUD.CreateMD5Data)) {
    if (PFileRec) {
      PFileRec->EnsureAlternateFileNames();
      PFileRec->GetAlternateFileNames()->AddWithEmptyDirItem(ExtractFileNameAny(Dest), true);
    }
    ContinuingasKind = PUD.Kind;
    PUD.Kind = ContinuingZipSequenceFromPos > 0 ? ckIncomplete : ckNone;
  }
}
