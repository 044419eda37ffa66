// Records of items gone from both sides since the last run. Kept, such a
// record makes an item restored later on one side (from a backup, with its
// old size and time) look deleted on the other side, and the run deletes it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "SyncFileStuff.h"

class tSyncDatabase;

// In the base folder and in every folder entry whose listing both sides
// gave (ifListedBothSides), removes the records whose names no entry of
// List holds, a folder's record with its records below. Names are compared
// in their composed form, as the database stores them, and without case
// only where the database itself ignores case: no record an entry uses is
// removed, and of "FOO" and "foo" in a case-sensitive database the one gone
// from both sides goes. Returns how many records went.
int32_t ForgetItemsGoneFromBothSides(tSyncDatabase& DB, const TFileListEntryList& List);

// Compares the stored records of one folder with the entries listed in
// it (Level, all of one folder, both sides listed completely), while the
// scan has them: a file entry with nothing to do whose record is current
// gets ifRecordCurrent, so that the pass need not read it again. True when
// every stored record is of a listed entry: the folder has none gone from
// both sides to forget. A failed read raises and marks nothing.
bool CompareFolderRecords(tSyncDatabase& DB, const TFileListEntryList& Level);

// The same, folder by folder, where the pass has each folder's records at
// hand: BeforeRecordOf(E), called before the record of an entry is read or
// updated, first forgets the gone records of E's folder (once per folder),
// which the cache then still holds for E's record; ForgetRest() forgets in
// the folders no entry led to. Only for a pass that copies, moves and
// renames nothing: the forgetting must see each folder as the scan left it,
// with no copier using the database beside it. A folder entry with
// ifNoGoneRecords was found so by the scan and is passed over.
class TGoneRecords {
public:
  TGoneRecords(tSyncDatabase& DB, const TFileListEntryList& List);
  ~TGoneRecords();
  TGoneRecords(const TGoneRecords&) = delete;
  TGoneRecords& operator=(const TGoneRecords&) = delete;

  void BeforeRecordOf(const TFileListEntry& E);
  // Result: all records forgotten so far.
  int32_t ForgetRest();
  int32_t Forgotten() const { return FForgotten; }
  const tSyncDatabase* Database() const { return &FDB; }

private:
  class TListing;
  int32_t ForgetIn(const UnicodeString& Folder);

  tSyncDatabase& FDB;
  std::unique_ptr<TListing> FListed;
  std::set<UnicodeString> FPending;
  std::string FLastRaw;
  bool FHaveLast = false;
  int32_t FForgotten = 0;
};
