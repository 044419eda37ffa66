// Folder traverser base: thread-data selection, the default answers of the
// capability questions, FindFileByMask and FindTopmostValidPath.
#include "QVFolderTraverse.h"
#include "SyncPackedDirList.h"

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVNiftyClasses.h"
#include "SideErrors.h"
#include "ScopeGuard.h"
#include "SyncFileStuffUrls.h"
#include "WideMasks.h"

// Gives every kind of side a common starting point: subclasses replace virtual methods, and what
// they leave alone either gives a fixed answer, refuses with ESideError or throws "Abstract
// Error". The results of an operation don't travel in return values alone; setters write them
// through TD() into a record that the getters read back, so they must be read on the thread that
// ran the operation and before the next one overwrites them. Two methods hold real algorithms
// built on the virtual calls: a mask search over FindFirst, FindNext and FindClose, and an upward
// walk over ChDir and GetDelim.
std::atomic<bool> FindingTopmostValidPath{false};

namespace {
int32_t ThreadDataClassID = 0;

// [[noreturn]] is what lets the value-returning stubs below end without a return statement.
[[noreturn]] void AbstractError() {
  throw Exception(u"Abstract Error");
}
} // namespace

UnicodeString RenameResultText(tRenameResult R) {
  switch (R) {
  case rrOK:
    return u"OK";
  case rrDestExists:
    return u"Dest Exists";
  case rrSourceLocked:
    return u"Source Locked";
  case rrOtherError:
    return u"Other Error";
  }
  // Reached for a value outside the enumeration, for example one cast from a raw byte; the text is
  // then empty.
  return UnicodeString();
}

// The shared record exists from construction on, even for a subclass that later sets
// FNeedThreadData, so the destructor can delete it unconditionally.
tQVFolderTraverse::tQVFolderTraverse() : FSharedData(new TQVFolderTraverseThreadData()) {}

tQVFolderTraverse::~tQVFolderTraverse() {
  // Per-thread records are looked up by this object's address, so they are cleaned up while that
  // address still belongs to it.
  if (ClassThreadVars) ClassThreadVars->CleanUpForOwner(this);
  delete FSharedData;
}

// FNeedThreadData alone picks the record: when false, all threads share FSharedData; when true,
// the calling thread gets its own. The result is null when per-thread data is wanted but
// ClassThreadVars does not exist.
TQVFolderTraverseThreadData* tQVFolderTraverse::TD() const {
  if (!FNeedThreadData) return FSharedData;
  if (!ClassThreadVars) return nullptr;
  return ClassThreadVars->GetClassThreadData<TQVFolderTraverseThreadData>(this, ThreadDataClassID);
}

int64_t tQVFolderTraverse::InOutRes() const {
  return TD()->FInOutRes;
}
void tQVFolderTraverse::SetInOutRes(int64_t V) {
  TD()->FInOutRes = V;
}
void tQVFolderTraverse::SetErrorMsg(const UnicodeString& V) {
  TD()->FErrorMsg = V;
}
UnicodeString tQVFolderTraverse::LastUploadedFile() const {
  return TD()->FLastUploadedFile;
}
void tQVFolderTraverse::SetLastUploadedFile(const UnicodeString& V) {
  TD()->FLastUploadedFile = V;
}
uint32_t tQVFolderTraverse::LastFileAttributes() const {
  return TD()->FLastFileAttributes;
}
void tQVFolderTraverse::SetLastFileAttributes(uint32_t V) {
  TD()->FLastFileAttributes = V;
}
TFileTime tQVFolderTraverse::LastFileTime() const {
  return TD()->FLastFileTime;
}
void tQVFolderTraverse::SetLastFileTime(TFileTime V) {
  TD()->FLastFileTime = V;
}
int64_t tQVFolderTraverse::LastFileFlags() const {
  return TD()->FLastFileFlags;
}
void tQVFolderTraverse::SetLastFileFlags(int64_t V) {
  TD()->FLastFileFlags = V;
}
bool tQVFolderTraverse::CacheUsed() const {
  return TD()->FCacheUsed;
}
void tQVFolderTraverse::SetCacheUsed(bool V) {
  TD()->FCacheUsed = V;
}

// Static, so that the pointer can be tested before anything is read through it. Under a debugger a
// missing traverser or record throws to stop at the cause; otherwise a fallback text is returned,
// which lets error reporting carry on.
UnicodeString tQVFolderTraverse::ErrorMsgOf(const tQVFolderTraverse* T) {
  if (!T) {
    if (IsDebuggerPresent()) throw Exception(u"not Assigned(self)");
    return u"Unknown Error (Traverser nil)";
  }
  TQVFolderTraverseThreadData* d = T->TD();
  if (!d) {
    if (IsDebuggerPresent()) throw Exception(u"not Assigned(FTD)");
    return u"Unknown Error (Traverser thread data empty)";
  }
  return d->FErrorMsg;
}

// Stores the mode and nothing else; which record TD() picks still depends on FNeedThreadData.
void tQVFolderTraverse::SetMultiThreadedMode(bool Value) {
  FMultiThreadedMode = Value;
}
bool tQVFolderTraverse::CanDoMultiThreadedFolderScanning() {
  return false;
}
bool tQVFolderTraverse::NeedSeparateTraversersForEachThread() {
  return true;
}
bool tQVFolderTraverse::IncompatibleWithCaseSensitivityMode(const UnicodeString&) {
  return false;
}
int32_t tQVFolderTraverse::ChDir(const UnicodeString&) {
  AbstractError();
}
bool tQVFolderTraverse::DirectoryExists(const UnicodeString&, bool) {
  AbstractError();
}
bool tQVFolderTraverse::FileExists(const UnicodeString&, bool, int32_t) {
  AbstractError();
}
int64_t tQVFolderTraverse::FileSize(const UnicodeString&, bool, int32_t) {
  AbstractError();
}
int64_t tQVFolderTraverse::FindFirst(const UnicodeString&, uint32_t, PDirType&,
                                     const TFindOptions&) {
  AbstractError();
}
int64_t tQVFolderTraverse::FindNext(PDirType&) {
  AbstractError();
}
void tQVFolderTraverse::FindClose(PDirType&) {
  AbstractError();
}
bool tQVFolderTraverse::ReadSomeSpecificFiles(const AnsiString&, bool, bool) {
  return true;
}
bool tQVFolderTraverse::ReadSomeSpecificFiles(TStringList*, bool, bool) {
  return true;
}
bool tQVFolderTraverse::HandleFindClose(THandle) {
  AbstractError();
}
// On false the two reference arguments keep their old values, so a caller has to test the result
// before using them.
bool tQVFolderTraverse::GetLastUploadedEffectiveFileTimeAndSize(TFileTime&, int64_t&) {
  return false;
}
bool tQVFolderTraverse::CanSetTimeStampForFiles(bool, bool) {
  return true;
}
void tQVFolderTraverse::NotifyAborting() {
  TravAborted = true;
}
bool tQVFolderTraverse::CanResume() {
  AbstractError();
}
bool tQVFolderTraverse::CanUpdateSlices() {
  return false;
}
bool tQVFolderTraverse::CanReadRanges() {
  return false;
}
uint32_t tQVFolderTraverse::CanRename() {
  AbstractError();
}
bool tQVFolderTraverse::CanDeleteFolders() {
  return true;
}
// Both outputs are overwritten even though the side cannot be asked, so no stale size or time
// survives the call.
int32_t tQVFolderTraverse::CheckOneFileDirectly(const UnicodeString&, bool, int64_t& Size,
                                                TFileTime& Time) {
  Size = -1;
  Time = 0;
  return -1;
}
bool tQVFolderTraverse::ShouldAssumeAllFoldersExistWhileScanning() {
  return false;
}
// FindTopmostValidPath cuts levels at this character, so a side with other separators must
// override it, as the local traverser does with '/'.
char16_t tQVFolderTraverse::GetDelim() {
  return u'\\';
}
bool tQVFolderTraverse::ShouldCheckEvenApparentlyAbsentFolders() {
  return false;
}
bool tQVFolderTraverse::MakeSurePathExists(const UnicodeString&, int32_t&, bool, bool) {
  AbstractError();
}
tRenameResult tQVFolderTraverse::RenameFolder(const UnicodeString&, const UnicodeString&) {
  AbstractError();
}
tRenameResult tQVFolderTraverse::RenameFile(const UnicodeString&, const UnicodeString&) {
  AbstractError();
}
void tQVFolderTraverse::DownloadFile(const UnicodeString&, const UnicodeString&) {
  AbstractError();
}
bool tQVFolderTraverse::SwitchPassiveMode() {
  return false;
}
bool tQVFolderTraverse::ExactFileTime(const UnicodeString&, TFileTime&) {
  return false;
}
bool tQVFolderTraverse::CanGetMD5() {
  return false;
}
int32_t tQVFolderTraverse::ListedHashMatches(const UnicodeString&, TStream&) {
  return -1;
}
int32_t tQVFolderTraverse::ListedHashSinceKept(const UnicodeString&) {
  return -1;
}
TMD5 tQVFolderTraverse::GetMD5(const UnicodeString&) {
  AbstractError();
}
bool tQVFolderTraverse::DeleteFile(const UnicodeString&, bool&) {
  AbstractError();
}
int64_t tQVFolderTraverse::DeleteFolder(const UnicodeString&) {
  AbstractError();
}
bool tQVFolderTraverse::CanHasDotDirs() {
  return true;
}
bool tQVFolderTraverse::CompatibleWithAutoResumeMode() {
  return true;
}
bool tQVFolderTraverse::CanAdjustFolderTimes() {
  return true;
}
void tQVFolderTraverse::FreeDirectoryListing() {}
bool tQVFolderTraverse::CachingAllowed() {
  return true;
}
bool tQVFolderTraverse::SetTimestampFromUTC(const UnicodeString&, TFileTime, TFileTime) {
  AbstractError();
}
std::set<char> tQVFolderTraverse::GetDisallowedChars() {
  return {};
}
// Paired with CopyDirectlyTo, which throws here: a subclass that answers true must override both.
bool tQVFolderTraverse::CanCopyDirectlyTo(tQVFolderTraverse&, bool) {
  return false;
}

void tQVFolderTraverse::CopyDirectlyTo(const UnicodeString& Source, tQVFolderTraverse&,
                                       const UnicodeString&, bool) {
  throw ESideError(TSideErrorKind::GiveUp,
                   u"This side cannot copy on its server: " + PathForDisplay(Source), 0);
}

uint32_t tQVFolderTraverse::AdditionalFeatures() {
  return 0;
}

// Composed afresh on each call from virtual methods, so overrides show up by themselves. CanRename
// and CanResume throw in this class, so a subclass must supply both before this can be called.
// CaseSensitive is asked for BasePath, so the answer can depend on BasePath being set first.
TSideCapabilities tQVFolderTraverse::Capabilities() {
  TSideCapabilities C;
  C.Rename = TRenameAbilities::FromBits(CanRename());
  C.SetFileTimes = CanSetTimeStampForFiles(false, false) ? cstDefinitelySo : cstNotAtAll;
  C.SetFolderTimes = CanAdjustFolderTimes();
  C.Resume = CanResume();
  C.SliceUpdates = CanUpdateSlices();
  C.RangedReads = CanReadRanges();
  C.Hashes = CanGetMD5();
  C.CaseSensitive = !IncompatibleWithCaseSensitivityMode(BasePath);
  C.Delimiter = GetDelim();
  C.ParallelListing = CanDoMultiThreadedFolderScanning();
  C.DeleteFolders = CanDeleteFolders();
  C.DotDirs = CanHasDotDirs();
  C.DisallowedChars = GetDisallowedChars();
  C.Features = AdditionalFeatures();
  return C;
}

void tQVFolderTraverse::QVGet(const UnicodeString& Source, TStream&, const TQVTransferOptions&) {
  throw ESideError(TSideErrorKind::GiveUp, u"This side cannot read files: " + Source, 50);
}

void tQVFolderTraverse::QVPut(TStream&, const UnicodeString& Dest, const TQVTransferOptions&) {
  throw ESideError(TSideErrorKind::GiveUp, u"This side cannot write files: " + Dest, 50);
}

int64_t tQVFolderTraverse::QVGetRange(const UnicodeString& Source, int64_t, int64_t, TStream&,
                                      TFileTime*) {
  throw ESideError(TSideErrorKind::GiveUp, u"This side cannot read a piece of a file: " + Source,
                   50);
}

// The returned path carries the name as the side stores it, still encrypted if it was, while
// matching uses the decrypted name. ASize is written just when a file is found.
UnicodeString tQVFolderTraverse::FindFileByMask(const UnicodeString& Path, int64_t& ASize,
                                                bool FilenameEncryption,
                                                const DecryptionFunc& PossiblyDecryptFilename) {
  auto decrypt = [&](const UnicodeString& S) {
    return PossiblyDecryptFilename ? PossiblyDecryptFilename(S) : S;
  };
  UnicodeString result;
  // Stored encrypted names would not fit a readable mask, so with encryption the mask is left off
  // the listing path and the filtering happens in the loop below.
  UnicodeString listPath = FilenameEncryption ? ExtractFilePathAny(Path) : Path;
  UnicodeString mask = decrypt(ExtractFileNameAny(Path));
  PDirType F = nullptr;
  int64_t res = FindFirst(listPath, 0x1FF, F, {.ForceFreshRead = true, .MaxAttempts = 2});
  if (res != 0) return result;
  // Set up once FindFirst has delivered an item; it closes the listing on the normal return and on
  // the "not found" exception alike.
  TScopeGuard Close([&] { FindClose(F); });
  while (F) {
    UnicodeString plain;
    // The part suffix is not encrypted, so the stem is decrypted alone and the suffix put back.
    // For a name of 12 characters with a stem of 8, the last 4 are appended unchanged.
    if (IsSplitPartName(F->Name)) {
      UnicodeString stem = StripPartSuffix(F->Name);
      plain = decrypt(stem) + F->Name.substr(stem.size());
    } else {
      plain = decrypt(F->Name);
    }
    if (WideMaskMatches(plain, mask, false)) break;
    // Any non-zero code ends the search here, with the decrypted mask in the message.
    if (FindNext(F) != 0) throw Exception(mask + u" not found");
  }
  ASize = F->Size;
  size_t slash = Path.rfind(u'/');
  UnicodeString folder = slash == UnicodeString::npos ? UnicodeString() : Path.substr(0, slash + 1);
  result = JoinPathParts(folder, F->Name, u"/");
  // Time, attributes and flags reach the caller through the Last... getters; they are copied while
  // F is still open.
  SetLastFileTime(F->Time);
  SetLastFileAttributes(F->Attr);
  SetLastFileFlags(F->Flags);
  return result;
}

// Climbs one level at a time and stops at the first parent ChDir refuses, returning the last one
// entered. The starting path itself is not tested, so it comes back unchanged when its parent is
// refused.
UnicodeString tQVFolderTraverse::FindTopmostValidPath(const UnicodeString& path,
                                                      UnicodeString* adjustoffset) {
  UnicodeString result = path;
  UnicodeString work = path;
  FindingTopmostValidPath = true;
  try {
    UnicodeString delim(1, GetDelim());
    for (;;) {
      if (!CutLastPathLevel(work, delim)) break;
      // The comparison ends the loop if a cut leaves the path as it was; otherwise the walk could
      // repeat forever.
      if (work == result || ChDir(work) != 0) break;
      if (adjustoffset) {
        UnicodeString& off = *adjustoffset;
        // Going up one level uses up one leading "..": "\..\x" becomes "\x" and "..\x" becomes
        // "x".
        if (off.rfind(u"\\..\\", 0) == 0 || off.rfind(u"..\\", 0) == 0)
          off.erase(0, 3);
        else if (off == u"\\..")
          off.clear();
        else {
          // Otherwise the level just cut goes in front: if "/a/b" was cut to "/a", the offset "\c"
          // becomes "\b\c". This needs result to hold the previous level still, so result is
          // updated after it.
          off = result.substr(work.size()) + off;
          for (auto& c : off)
            if (c == u'/') c = u'\\';
        }
      }
      result = work;
    }
  } catch (...) {
  }
  // Exceptions are swallowed above so that this reset is reached and the levels already climbed
  // still count.
  FindingTopmostValidPath = false;
  return result;
}

// A null list is accepted, and clearing the caller's pointer makes a second call harmless. The
// list must own its items, since each non-null one is freed.
void CleanFiles(TList*& List) {
  if (!List) return;
  for (int32_t i = 0; i < List->Count(); ++i) {
    void* item = List->Items(i);
    // A listing being made may hold packed items.
    if (item) PackedItems::Free(item);
  }
  delete List;
  List = nullptr;
}
