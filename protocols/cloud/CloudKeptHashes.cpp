// The hashes a store's listings gave its files, kept between runs in a cache
// database of the account and server: where the service keeps a file's
// time and size when another client replaces its bytes, only the hash tells
// that replacement from "unchanged" once this side's copy changed too.
#include "BasicsPaths.h"
#include "CloudBase.h"
#include "CloudCacheDB.h"
#include "CloudStorage.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"

namespace {

const char* const kKeptHashesIdentity = "kept hashes v1\n";

void KeptHashesLog(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
  LogCloudLine(Line);
}

} // namespace

UnicodeString KeptHashRecordPath(const UTF8String& FileID) {
  return u"\\" + CloudCacheDBName(UTF8DecodeLenient(FileID));
}

TCloudCacheRecord KeptHashRecord(const UTF8String& FileID, const TKeptHash& Kept) {
  TCloudCacheRecord Rec;
  Rec.Name = KeptHashRecordPath(FileID);
  Rec.Flags = cCacheRecFileFlags;
  Rec.OrigNames[0] = Kept.Both;
  Rec.OrigNames[1] = Kept.CameDown;
  return Rec;
}

namespace {
bool LowerHex(const AnsiString& H) {
  for (const char C : H)
    if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
  return true;
}
} // namespace

bool ReadKeptHashRecord(const TCloudCacheRecord& Rec, TKeptHash& Kept) {
  const AnsiString &Both = Rec.OrigNames[0], &CameDown = Rec.OrigNames[1];
  if (Rec.Flags != cCacheRecFileFlags || (Both.empty() && CameDown.empty()) || !LowerHex(Both) ||
      !LowerHex(CameDown))
    return false;
  for (int32_t I = 2; I < 5; ++I)
    if (!Rec.OrigNames[I].empty()) return false;
  Kept.Both = Both;
  Kept.CameDown = CameDown;
  return true;
}

UnicodeString TCustomCloudStorage::KeptHashesName() {
  return u"KeptHashes_Cache_" + MakeValidFileName(u"[" + CloudCacheID() + u"]", true);
}

namespace {

// The main drive's open cache of kept hashes, opened on first use; nullptr
// when there is none (no opener, a failure, which is logged once).
TCloudCacheDB* OpenKeptHashes(TCustomCloudStorage* M) {
  if (M->KeptHashesDB) return M->KeptHashesDB.get();
  if (M->KeptHashesFailed || !TCloudCacheDBHooks::Open) return nullptr;
  UnicodeString Name = M->KeptHashesName();
  try {
    std::unique_ptr<TCloudCacheDB> Db = TCloudCacheDBHooks::Open(M, Name, UnicodeString());
    if (!Db) throw Exception(u"not opened");
    // A file written for another account or server is never trusted.
    const AnsiString Mine = AnsiString(kKeptHashesIdentity) + UTF8Encode(M->CloudCacheID());
    AnsiString Stored;
    if (!Db->GetBinary(cIdentityRecordID, Stored) || Stored != Mine) {
      Db->DeleteAllEntries();
      Db->PutBinary(cIdentityRecordID, u"\\.KeptHashesIdentity", Mine);
      Db->CommitNow();
    }
    M->KeptHashesDB = std::move(Db);
  } catch (const std::exception& E) {
    M->KeptHashesFailed = true;
    KeptHashesLog(u"The kept hashes " + Name + u" cannot be used (" + ExceptionMessage(E) +
                  u"): files whose time the service keeps are decided without them.");
    return nullptr;
  }
  return M->KeptHashesDB.get();
}

} // namespace

namespace {

// The record of a file ID found, its folder's list kept locked until this
// goes, also when a step raises.
struct TFoundKept {
  TFoundKept(TCloudCacheDB* ADb, const UTF8String& FileID, const char16_t* AWhere)
      : Db(ADb), Path(KeptHashRecordPath(FileID)), Where(AWhere) {
    Num = Db->FindRecord(Path);
  }
  ~TFoundKept() {
    if (Num <= 0) return;
    try {
      Db->UnlockListUsage(Num, Where);
    } catch (...) {
      // The list's use ends with the database.
    }
  }
  // The hashes kept.
  bool Read(TKeptHash& Kept) {
    TCloudCacheRecord Rec;
    return Num > 0 && Db->ReadRecord(Num, Rec) && ReadKeptHashRecord(Rec, Kept);
  }
  TCloudCacheDB* Db;
  UnicodeString Path;
  const char16_t* Where;
  int64_t Num = 0;
};

} // namespace

void TCustomCloudStorage::KeepHash(const UTF8String& FileID, const AnsiString& Hash,
                                   bool BothSides) {
  if (!cTimeKeptOnReplace || FileID.empty() || FileID == "-1" || Hash.empty()) return;
  TCustomCloudStorage* M = GetMainDrive();
  std::lock_guard<std::mutex> G(M->KeptHashesLock);
  TCloudCacheDB* Db = OpenKeptHashes(M);
  if (!Db) return;
  const AnsiString H = LowerCaseAnsi(Hash);
  try {
    {
      TFoundKept Found(Db, FileID, u"KeepHash");
      TKeptHash Old;
      if (!Found.Read(Old)) Old = TKeptHash();
      TKeptHash New = Old;
      if (BothSides) {
        New.Both = H;
        New.CameDown.clear();
      } else if (H != Old.Both) {
        // The hash both sides held stays: until the side is seen to hold
        // the bytes that came down, the service may hold others than it.
        New.CameDown = H;
      }
      // What is kept already is not written again: a run that finds every
      // copy alike writes nothing.
      if (Found.Num > 0 && New == Old) return;
      const TCloudCacheRecord Rec = KeptHashRecord(FileID, New);
      if (Found.Num <= 0)
        Db->AddRecord(Found.Path, Rec);
      else
        Db->UpdateRecord(Found.Path, Found.Num, Rec);
    }
    Db->CommitNow();
  } catch (const std::exception& E) {
    KeptHashesLog(u"The hash of " + UTF8DecodeLenient(FileID) + u" is not kept (" +
                  ExceptionMessage(E) + u")");
  }
}

int32_t TCustomCloudStorage::HashSinceKept(const UTF8String& FileID, const AnsiString& Listed) {
  if (!cTimeKeptOnReplace || FileID.empty() || Listed.empty()) return -1;
  TCustomCloudStorage* M = GetMainDrive();
  std::lock_guard<std::mutex> G(M->KeptHashesLock);
  TCloudCacheDB* Db = OpenKeptHashes(M);
  if (!Db) return -1;
  try {
    TKeptHash Kept;
    if (!TFoundKept(Db, FileID, u"HashSinceKept").Read(Kept)) return -1;
    const AnsiString L = LowerCaseAnsi(Listed);
    // Bytes that came down are newer than the ones both sides held: the
    // same ones tell nothing (the side may not hold them), others changed.
    if (!Kept.CameDown.empty()) return L == Kept.CameDown ? 2 : 1;
    return L == Kept.Both ? 0 : 1;
  } catch (const std::exception& E) {
    KeptHashesLog(u"The kept hash of " + UTF8DecodeLenient(FileID) + u" cannot be read (" +
                  ExceptionMessage(E) + u")");
    return -1;
  }
}

void TCustomCloudStorage::CloseKeptHashes() {
  std::unique_ptr<TCloudCacheDB> Db;
  {
    std::lock_guard<std::mutex> G(KeptHashesLock);
    Db = std::move(KeptHashesDB);
  }
  if (!Db) return;
  try {
    Db->Close();
  } catch (const std::exception& E) {
    KeptHashesLog(u"Exception closing the kept hashes: " + ExceptionMessage(E));
  }
}
