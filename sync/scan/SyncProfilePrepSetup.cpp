// The last set-up before the scan: masks, flags, the folder test and the
// binding of the database's volume slots to this run's base folders.
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "ProtocolRecords.h"
#include "SideRegistry.h"
#include "SyncDatabase.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"

namespace {
constexpr const char16_t* PathsMismatchText =
    u"Die Datenbankpfade passen nicht zueinander. Bitte überprüfen Sie die Angaben im Profil "
    u"unter Spezial->Datenbank.";
} // namespace

bool tSyncProfilePrep::AdditionalPreparationsBeforeBuildingTheFileList(bool RespectOnlySelected,
                                                                       UnicodeString& LeftPath,
                                                                       UnicodeString& RightPath,
                                                                       bool CanRetry) {
  Checkpoint("AddPrp1");
  PrepareFileMasks(false);
  OnlySelected = RespectOnlySelected &&
                 (UseSubfolderSelection ||
                  (Selection && Selection->ExcludedItems && Selection->ExcludedItems->Count() > 0));
  BinaryComparePerc = 0;
  // A web folder's side: its pages' late links get their own pass, and the
  // pages it keeps on the other side are the run's own files there.
  const auto WebPages = [](const UnicodeString& Path, const TFTPSettings& S) {
    const TProtocolRecord* R = KindRecord(SideKindOf(Path, S));
    return R && R->ListsWebPages;
  };
  LeftIsHTTP = WebPages(LeftPath, LeftFTPSettings);
  RightIsHTTP = WebPages(RightPath, RightFTPSettings);
  Checkpoint("AddPrp2");
  FilteredItems = std::make_unique<TThreadsafeStringList>(u"FilteredItems");
  HadAccessProblems = false;
  Checkpoint("AddPrp3");
  if (!CheckFolderExistences(LeftPath, RightPath, CanRetry)) return false;
  if (!Database) {
    Checkpoint("AddPrpX");
    return true;
  }
  Checkpoint("AddPrp4");
  if (!Database->Open) {
    // Nothing to bind: a closed database answers no slot query.
    Checkpoint("AddPrpA");
    Database.reset();
    Checkpoint("AddPrpX");
    return true;
  }
  {
    // A new database has no configuration row yet: its slots are all free.
    tDBConfigRec Config;
    if (!Database->ReadConfig(Config)) Database->WriteConfig(tDBConfigRec{});
  }
  Database->DetermineDatabaseVolIndices(NowCopyingFromInterim ? OrigThisLeftPath : LeftPath,
                                        RightPath, DBLeftBasePath, DBRightBasePath, false);
  Checkpoint("AddPrp5");
  if (FilenameEncryption && FoldernameEncryption && !Database->RightPathOffset.empty()) {
    UnrecoverableError = true;
    throw EPrepException(UnicodeString(PathsMismatchText) + u", RightPathOffset=" +
                         Database->RightPathOffset);
  }
  Checkpoint("AddPrp6");
  if (!Database->OffsetsOK()) {
    // The stored paths cannot be verified and fixed here: deciding from
    // records bound to other folders would be wrong.
    UnrecoverableError = true;
    throw EPrepException(PathsMismatchText);
  }
  Checkpoint("AddPrp7");
  LogLine(u"Verwendung der Referenzdatenbank " + Database->dbfilename + u" (" +
          Database->StatisticsString() + u")");
  if (ProgramSettings.FLogRavelmark)
    LogLine(u"Volume indices used for Ravelmark database: " + IntToStr(Database->LeftVolIdx) +
            u", " + IntToStr(Database->RightVolIdx));
  Checkpoint("AddPrp8");
  if (Database->Open) {
    if (Database->LeftVolIdx == 0 || Database->RightVolIdx == 0) {
      Checkpoint("AddPrp9");
      UnicodeString L, R;
      Database->DetermineDatabaseVolIndices(RealLeftPath, RealRightPath, L, R, true);
    }
    Database->ThirdVolIdx = 0;
  } else {
    Checkpoint("AddPrpA");
    Database.reset();
  }
  Checkpoint("AddPrpX");
  return true;
}
