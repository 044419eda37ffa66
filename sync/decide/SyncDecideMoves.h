// The passes that turn a copy plus a deletion of the same item into a move
// or a rename: functions over the finished file list, a settings value and
// a sink that answers what only the run knows (the storage, the list's
// look-up, its counters, a stop).
#pragma once

#include <string>

#include "SyncDecideSettings.h"
#include "SyncFileStuff.h"

struct TMoveSettings {
  TDecisionSettings Base;
  TMVActions MVAction = mvaAdjustOnRight;
  // Names compare byte for byte; otherwise case-blind.
  bool CaseSensitive = false;
  // The entries of the list proper; a range reaching beyond is a fault.
  int32_t EntryCount = 0;
};

class TMoveSink {
public:
  virtual ~TMoveSink() = default;
  virtual void Log(const UnicodeString& Line) = 0;
  // Whether the run is to stop (the passes ask now and then).
  virtual bool Aborting() = 0;
  // Whether the storage of that side holds an item under the relative name
  // ("\"-separated bytes); a failed check counts as taken.
  virtual bool TargetTaken(const std::string& Rel, bool Right) = 0;
  // An entry whose deletion was counted as kept by the rule no longer is.
  virtual void UnCountSCA(TFileListEntry* E) = 0;
  // The list's entry of that folder and name, or none.
  virtual TFileListEntry* FindEntry(const UnicodeString& Sub, const UnicodeString& Name) = 0;
  // The exact mirror's deletion of a copy a folder move leaves over.
  virtual void ExactMirrorDeletion(TFileListEntry* E) = 0;
  virtual void CountMovedFolder(bool Right) = 0;
};

// Files deleted in one place and added in another, with one partner
// exactly. Sorted: the list sorted by names; the orphans: files found on
// one side only.
void DecideMovedFiles(TFileListEntryList& Sorted, int32_t LeftOrphans, int32_t RightOrphans,
                      const TMoveSettings& S, TMoveSink& Sink);
// Whole folders moved or renamed, found from the pairs of DecideMovedFiles.
void DecideMovedFolders(TFileListEntryList& L, const TMoveSettings& S, TMoveSink& Sink);
// A deletion and a copy of one file (same size and time, one partner only)
// become a rename.
void DecideRenamedFiles(TFileListEntryList& L, const TMoveSettings& S, TMoveSink& Sink);
// In a list built from change events: deletions and copies that contradict
// a rename or a copy of the same item are dropped.
void DropActionsConflictingWithRenames(TFileListEntryList& L, const TMoveSettings& S,
                                       TMoveSink& Sink);
