/*
 * Writes, tests, unpacks, joins and splits ZIP archives on top of TZipArchive. OpenArchive joins a
 * volume set into a work file first; adds are queued in FZip and written by Commit, at once or,
 * between BeginUpdate and EndUpdate, as one batch. Extract builds each file under a work name and
 * renames it when complete. Failures are gathered in flags and counters that the next open, add or
 * extract resets, so they have to be read before it. CloseArchive comes last: it writes what is
 * pending, puts a changed joined file in place, splits again and turns the flags into exceptions.
 */
#include "SyncZIPPackages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffTexts.h"
#include "SyncPartialUpdateLogic.h"
#include "SyncProtocolSharedTypes.h"
#include "WinErrors.h"
#include "ZipArchive.h"
#include "ZipSplit.h"
#include "zip.h"

namespace {

// The Windows code ERROR_DISK_FULL, stored in LastWin32Error where the system reports ENOSPC.
constexpr int64_t ErrorDiskFull = 112;

void Diag(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

UnicodeString NumText(int64_t N) {
  return UTF8Decode(std::to_string(N));
}

int64_t WinFromErrno(int E) {
  return E ? int64_t(WinErrorFromErrno(E)) : 0;
}

time_t UnixOf(TFileTime T) {
  return time_t((T - FileTimeUnixEpoch) / 10000000);
}

// The joined archive is on disk before it replaces a volume set.
bool FlushJoinedZipToDisk(const std::string& Path) {
  // fsync flushes the file's data whichever descriptor wrote it, so a read-only one is enough.
  const int Fd = BeneathOpen(Path, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Ok = fsync(Fd) == 0;
  close(Fd);
  return Ok;
}

UnicodeString MethodName(TZFCryptoAlgorithm C) {
  switch (C) {
  case caPkzipClassic:
    return u"PkzipClassic";
  case caAES_128:
    return u"AES128";
  case caAES_192:
    return u"AES192";
  case caAES_256:
    return u"AES256";
  }
  return u"";
}

// OpenArchive has already replaced classic by AES-256 in FEncryption, so the default branch agrees
// with the method that the log names.
TZipCrypto CryptoOf(TZFCryptoAlgorithm C) {
  switch (C) {
  case caAES_128:
    return TZipCrypto::AES128;
  case caAES_192:
    return TZipCrypto::AES192;
  default:
    return TZipCrypto::AES256; // classic is never written
  }
}

int LevelOf(TZFCompressionLevel L) {
  switch (L) {
  case clNone:
    return 0;
  case clFastest:
    return 1;
  case clNormal:
    return 6;
  case clMax:
    return 9;
  }
  // Reached only by a value outside the enumeration, which is treated like clNormal.
  return 6;
}

// The components of a stored name, split at "/" and "\" (archives written
// on Windows use either).
std::vector<std::string> Components(const std::string& Name) {
  std::vector<std::string> R;
  std::string Cur;
  for (char C : Name) {
    if (C == '/' || C == '\\') {
      R.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  // The last component is pushed even when it is empty: "dir/" gives "dir" and "". Extract drops
  // empty components and "." itself.
  R.push_back(Cur);
  return R;
}

// A stored name is safe below the target when it is relative (no leading
// delimiter, no drive) and has no ".." component.
bool SafeStoredName(const std::string& Name) {
  if (Name.empty() || Name[0] == '/' || Name[0] == '\\') return false;
  // Any name with a colon in second place is refused, so "a:b" falls under this rule as well as
  // "C:x".
  if (Name.size() >= 2 && Name[1] == ':') return false;
  // Whole components are compared: "a..b" passes, "a\..\b" does not.
  for (const std::string& C : Components(Name))
    if (C == "..") return false;
  return true;
}

// The delimiter is added only where Base lacks one, so "/" and "x" give "/x" and not "//x".
std::string JoinNative(const std::string& Base, const std::string& Rel) {
  if (Base.empty()) return Rel;
  return Base.back() == '/' ? Base + Rel : Base + "/" + Rel;
}

// The kind of a member that is neither a file nor a folder; empty for
// those.
UnicodeString SpecialKind(uint32_t UnixMode) {
  // The mask keeps the file type bits of a Unix mode. A member whose mode has none of them, as
  // when no Unix mode was stored, passes as an ordinary one.
  switch (UnixMode & 0170000) {
  case 0:
  case 0100000:
  case 0040000:
    return UnicodeString();
  case 0120000:
    return u"link";
  case 0010000:
    return u"FIFO";
  case 0020000:
  case 0060000:
    return u"device";
  case 0140000:
    return u"socket";
  }
  return u"unknown file type";
}

} // namespace

// ---------------------------------------------------------------------------
// Names and comments

UnicodeString ZipSliceMemberName(const UnicodeString& StoredPath, int64_t Start) {
  // "docs/big.img" at 1048576 becomes "big.img_offs_1048576.part". ArchiveContainsParts recognises
  // slices by "_offs_" and ".part", so the two have to change together.
  return ExtractFileNameAny(StoredPath) + u"_offs_" + NumText(Start) + u".part";
}

AnsiString ZipModifiedComment(TFileTime SrcDate) {
  const time_t T = UnixOf(SrcDate);
  struct tm Tm {};
  gmtime_r(&T, &Tm);
  char Buf[64];
  // struct tm counts years from 1900 and months from 0, so 124 and 0 are printed as 2024-01.
  snprintf(Buf, sizeof Buf, "Modified: %04d-%02d-%02d %02d:%02d:%02d UTC", Tm.tm_year + 1900,
           Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec);
  return Buf;
}

// Gives for example "SliceSize: 2048, SeqID: 7, SeqNum: 3, DepSeqNum: 2, DependsOn: a.zip".
// ParseSliceComment searches for these exact labels and needs SeqID before SeqNum. DependsOn has
// to stay last because its name is read up to the end of the comment and may itself contain
// commas.
AnsiString ZipSliceComment(int64_t SliceSize, uint32_t SeqID, int32_t SeqNum, int32_t DepSeqNum,
                           const UnicodeString& DependsOnName) {
  AnsiString R = "SliceSize: " + std::to_string(SliceSize) + ", SeqID: " + std::to_string(SeqID) +
                 ", SeqNum: " + std::to_string(SeqNum);
  if (DepSeqNum >= 0) R += ", DepSeqNum: " + std::to_string(DepSeqNum);
  if (!DependsOnName.empty()) R += ", DependsOn: " + UTF8Encode(DependsOnName);
  return R;
}

namespace {

// The leading decimal number of S (an optional "-"), else Default.
int64_t NumberOr(const std::string& S, int64_t Default) {
  // " 42 " gives 42; "", "-" and "12x" give Default.
  size_t I = 0;
  while (I < S.size() && S[I] == ' ')
    ++I;
  size_t J = I;
  if (J < S.size() && S[J] == '-') ++J;
  const size_t Digits = J;
  while (J < S.size() && S[J] >= '0' && S[J] <= '9')
    ++J;
  if (J == Digits) return Default;
  // Only blanks may follow the number: "12x" is no number.
  for (size_t K = J; K < S.size(); ++K)
    if (S[K] != ' ') return Default;
  // stoll throws when the digits do not fit 64 bits; that counts as no number too.
  try {
    return std::stoll(S.substr(I, J - I));
  } catch (...) {
    return Default;
  }
}

} // namespace

// Reads back what ZipSliceComment wrote. A comment that does not start with "SliceSize: " leaves
// SliceSize, SeqNum and SeqID as the caller set them, so they need initial values; only the two
// dependency results are always reset. Raises ERangeError when the sequence ID does not fit 32
// bits.
void ParseSliceComment(const AnsiString& Comment, int64_t& SliceSize, int32_t& SeqNum,
                       int32_t& DepSeqNum, uint32_t& SeqID, UnicodeString& DependsOnName,
                       bool SkipDependencies) {
  DepSeqNum = -1;
  DependsOnName.clear();
  static const std::string Head = "SliceSize: ";
  if (Comment.compare(0, Head.size(), Head) != 0) return;
  const size_t Comma = Comment.find(',');
  // 11 is the length of the head, and the number ends at the first comma. Unreadable text gives
  // 512.
  SliceSize = Comma == std::string::npos ? NumberOr(Comment.substr(11, 100), 512)
                                         : NumberOr(Comment.substr(11, Comma - 11), 512);
  // The leading comma and blank keep this search from finding the "SeqNum: " inside "DepSeqNum: ".
  const size_t P2 = Comment.find(", SeqNum: ");
  if (P2 != std::string::npos) {
    const size_t PDep = Comment.find(", DepSeqNum: ");
    const size_t POn = Comment.find(", DependsOn: ");
    const size_t From = P2 + 10;
    // The number has to be cut off exactly at the next label, since NumberOr refuses a number
    // followed by other text. Without a label the rest of the comment is taken, up to 100
    // characters.
    size_t To = PDep != std::string::npos ? PDep : POn != std::string::npos ? POn : From + 100;
    SeqNum = int32_t(NumberOr(Comment.substr(From, To > From ? To - From : 0), 0));
    const size_t P1 = Comment.find(", SeqID: ");
    // The ID is whatever lies between its label and SeqNum, so it is read only when it stands
    // before SeqNum.
    if (P1 != std::string::npos && P1 + 9 <= P2) {
      const int64_t Id = NumberOr(Comment.substr(P1 + 9, P2 - P1 - 9), 0);
      // Checked before the conversion, which would otherwise silently wrap to another sequence.
      if (Id < 0 || Id > int64_t(UINT32_MAX)) throw ERangeError("Range check error");
      SeqID = uint32_t(Id);
    }
    // When skipped, the results stay at -1 and the empty name, the same as for a version that
    // depends on nothing.
    if (!SkipDependencies) {
      if (PDep != std::string::npos) {
        const size_t F = PDep + 13;
        const size_t T = POn != std::string::npos && POn > F ? POn : F + 100;
        DepSeqNum = int32_t(NumberOr(Comment.substr(F, T - F), 0));
      }
      if (POn != std::string::npos) {
        DependsOnName = UTF8DecodeLenient(Comment.substr(POn + 13));
        // A name that starts with a backslash is a path; only its file name is kept.
        if (!DependsOnName.empty() && DependsOnName[0] == u'\\')
          DependsOnName = ExtractFileNameAny(DependsOnName);
      }
    }
  }
  // Keeps a stored 0 or negative size from reaching the caller.
  if (SliceSize < 512) SliceSize = 512;
}

// ---------------------------------------------------------------------------

namespace {

// Sources below a side's base are read through its descriptors; a link is
// followed only where it stays below the base.
int OpenZipSource(const std::string& Path) {
  return BeneathOpen(Path, O_RDONLY | O_CLOEXEC);
}

// Whether this user may read Path, asked in its folder reached from the
// base (the read itself follows a link only where it stays below).
bool ReadableBeneath(const std::string& Path) {
  const TBeneathPath R = BeneathResolve(Path);
  if (!R.Ok()) {
    // AddFile reads errno right after a false answer, so the resolver's error has to be there,
    // just as faccessat would leave its own.
    errno = R.Error;
    return false;
  }
  return faccessat(R.Dir, R.Name.c_str(), R_OK, R.Below ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

} // namespace

TdmZIPPackages::TdmZIPPackages() : FZip(std::make_unique<TZipArchive>()) {
  // From here on FZip opens the files to be packed through OpenZipSource and not by their plain
  // path.
  FZip->SetSourceOpener(OpenZipSource);
}

// Changes not yet committed are dropped, not written: whoever wants them kept calls CloseArchive
// before.
TdmZIPPackages::~TdmZIPPackages() {
  FZip->Discard();
  DropJoined();
}

// The file that FZip really works on: the joined work file of a volume set, else the archive under
// its own name.
std::string TdmZIPPackages::OpenedPath() const {
  return FJoined.empty() ? Native(CurrentFileName) : FJoined;
}

// An empty FJoined means that there is no work file, so repeated calls do nothing. A file that has
// been renamed into place must have its name cleared first, or it would be deleted here.
void TdmZIPPackages::DropJoined() {
  if (!FJoined.empty()) BeneathUnlink(FJoined);
  FJoined.clear();
  FJoinedChanged = false;
}

bool TdmZIPPackages::JoinVolumes(int32_t Volumes) {
  // A missing volume is asked for; none may be skipped.
  for (int32_t N = 1; N <= Volumes; ++N) {
    const UnicodeString V = ZipVolumeFileName(CurrentFileName, N);
    if (FileExistsLong(V)) continue;
    // The answer of the callback is not enough: the volume has to exist afterwards, or joining
    // stops with its number in FailedVolume.
    if (!OnRequestVolume || !OnRequestVolume(N, V) || !FileExistsLong(V)) {
      FailedVolume = N;
      GeneralZIPErrorOccurred = true;
      LastErrorMsg = (N == 1 ? u"First ZIP Part not found: " : u"Middle ZIP Part not found: ") + V;
      Diag(u"Zipping error for " + V +
           (N == 1 ? u", first zip part not found." : u", middle zip part not found."));
      return false;
    }
  }
  // The work file lies beside the archive, so CloseArchive can put it in place by a rename within
  // one folder.
  FJoined = Native(CurrentFileName) + ".$joined$";
  std::string Err;
  if (!JoinZipVolumes(
          Native(CurrentFileName), Volumes,
          [this](int N) { return Native(ZipVolumeFileName(CurrentFileName, N)); }, FJoined, Err,
          &FailedVolume)) {
    FJoined.clear();
    GeneralZIPErrorOccurred = true;
    LastErrorMsg = UTF8DecodeLenient(Err);
    LogRefusedLinkFolder();
    return false;
  }
  return true;
}

bool TdmZIPPackages::Active() const {
  return FZip->IsOpen();
}

// Also records the cancellation: JustCanceled stays set until ResetForOperation.
bool TdmZIPPackages::Poll() {
  if (AbortPoll && AbortPoll()) {
    JustCanceled = true;
    return true;
  }
  return false;
}

// Clears the flags and counters only. FailedFileList goes on growing over several operations, and
// LastWin32Error is cleared by AddFile and Extract themselves.
void TdmZIPPackages::ResetForOperation() {
  SourceFileSpecificErrorOccurred = GeneralZIPErrorOccurred = JustCanceled = PasswordProblem =
      false;
  LockedSourceFiles = MissingSourceFiles = TotalSourceFileErrors = 0;
}

// Records a failure that concerns one file and lets the operation go on; failures of the whole
// archive set GeneralZIPErrorOccurred instead.
void TdmZIPPackages::PerFileFailure(const UnicodeString& Name, int64_t Win32, int32_t Code,
                                    const UnicodeString& Msg) {
  LastWin32Error = Win32;
  SourceFileSpecificErrorOccurred = true;
  ++TotalSourceFileErrors;
  LastErrorCode = Code;
  LastErrorMsg = Msg;
  // Windows codes: 5 access denied, 32 sharing violation, 33 lock violation; below, 2 file not
  // found and 3 path not found.
  if (Win32 == 5 || Win32 == 32 || Win32 == 33) ++LockedSourceFiles;
  if (Win32 == 2 || Win32 == 3) ++MissingSourceFiles;
  FailedFileList.emplace_back(Name, Win32);
  Diag(u"Zipping error for " + Name + u", native code:" + NumText(Win32) + u", error code:" +
       NumText(Code) + u", msg:" + Msg);
}

// Returns false with LastErrorMsg when the archive or its volume set cannot be opened, but raises
// for a password that UTF-8 cannot carry. Pending changes of an archive opened before are
// discarded.
bool TdmZIPPackages::OpenArchive(const UnicodeString& Path, const UnicodeString& ThePassword,
                                 TZFCryptoAlgorithm EncryptionType) {
  ResetForOperation();
  CurrentFileName = Path;
  TotalUncompressed = 0;
  VolumeNumber = 0;
  FailedVolume = -1;
  // A lone surrogate cannot go to UTF-8 unchanged: such a password would
  // silently become another one.
  FPassword = UTF8Encode(ThePassword);
  if (UTF8Decode(FPassword) != ThePassword)
    throw Exception(
        u"Das Verschlüsselungspasswort enthält Zeichen, die nicht als UTF-8 dargestellt werden "
        u"können.");
  // New members are never written with the classic method: asking for it gives AES-256.
  FEncryption = EncryptionType == caPkzipClassic ? caAES_256 : EncryptionType;
  FInUpdate = false;
  // FZip lets go of the old archive before its joined file is deleted.
  FZip->Discard();
  DropJoined();
  FZip->SetReadPassword(FPassword);
  std::string Target = Native(Path);
  // Above 0 when the file is the end of a volume set. The set is then joined, and every later read
  // or write goes to the joined copy until CloseArchive.
  const int Named = ZipVolumesNamed(Target);
  if (Named > 0) {
    if (!JoinVolumes(Named)) return false;
    VolumeNumber = Named;
    Target = FJoined;
  }
  std::string Err;
  if (!FZip->Open(Target, true, Err)) {
    LastErrorMsg = UTF8DecodeLenient(Err);
    LogRefusedLinkFolder();
    return false;
  }
  return FZip->IsOpen();
}

// Until EndUpdate the adds only queue their members, so many files cost one writing of the archive
// and not one each. Their sources must stay readable until then.
void TdmZIPPackages::BeginUpdate() {
  FInUpdate = true;
}

void TdmZIPPackages::EndUpdate() {
  if (!FInUpdate) return;
  FInUpdate = false;
  // Without pending changes the archive is left untouched.
  if (FZip->IsOpen() && FZip->PendingChanges()) Commit();
}

// Writes all queued changes. When that fails without a cancellation, the queued sources are tried
// one by one, the unreadable ones are dropped and the write is repeated once. If it still fails,
// everything queued is discarded and the archive is opened again as it was.
bool TdmZIPPackages::Commit(bool KeepOpen) {
  // Returning true stops the write; both the progress callback and AbortPoll can ask for it. Done
  // is a fraction and is passed on as a percentage.
  FZip->Progress = [this](double Done) {
    bool Cancel = false;
    if (OnFileProgress) OnFileProgress(CurrentFileName, Done * 100.0, poAdd, ppProcess, Cancel);
    if (Poll()) Cancel = true;
    if (Cancel) JustCanceled = true;
    return Cancel;
  };
  std::string Err;
  bool Cancelled = false;
  // Shared by the first try and the repetition, so both end in the same way: open after Commit,
  // closed after Close.
  auto Write = [&] {
    return KeepOpen ? FZip->Commit(Err, &Cancelled) : FZip->Close(Err, &Cancelled);
  };
  bool Ok = Write();
  if (!Ok && !Cancelled && FZip->IsOpen()) {
    // A source that went away or became unreadable fails the whole write:
    // drop those members, count them as failed files, and write the rest.
    bool Dropped = false;
    // FQueued pairs each member name with its source. Opening a source again tells whether it is
    // to blame, and the errno of that attempt becomes the reason recorded for the file.
    for (auto It = FQueued.begin(); It != FQueued.end();) {
      const int Fd = OpenZipSource(It->second);
      if (Fd >= 0) {
        close(Fd);
        ++It;
        continue;
      }
      const int E = errno;
      FZip->DeleteMatching(It->first);
      PerFileFailure(FromNative(It->second), WinFromErrno(E), ZIP_ER_OPEN,
                     UTF8DecodeLenient(strerror(E)));
      Dropped = true;
      It = FQueued.erase(It);
    }
    // Repeated only when a member was removed; otherwise the same write would meet the same error,
    // and the first one stands.
    if (Dropped) Ok = Write();
  }
  // From here on the members are either written or discarded, so a later Commit must not look for
  // their sources again.
  FQueued.clear();
  if (Ok) {
    // Tells CloseArchive that the volume set no longer holds the current content and has to be
    // replaced.
    if (!FJoined.empty()) FJoinedChanged = true;
    return true;
  }
  if (Cancelled) {
    JustCanceled = true;
    LastErrorMsg = u"Operation abgebrochen";
  } else {
    GeneralZIPErrorOccurred = true;
    LastErrorMsg = UTF8DecodeLenient(Err);
    LogRefusedLinkFolder();
    LastErrorCode = FZip->LastZipError();
    const int64_t W = WinFromErrno(FZip->LastSystemError());
    // A failure without a system error leaves the code recorded before.
    if (W) LastWin32Error = W;
    if (FZip->LastSystemError() == ENOSPC) {
      LastWin32Error = ErrorDiskFull;
      Diag(u"Zipping error for " + CurrentFileName + u", disk full.");
    }
  }
  // Nothing half-written stays: the archive is as it was before the batch.
  FZip->Discard();
  std::string E2;
  // Opened again so that further calls still find an archive; for a volume set that is the joined
  // file.
  FZip->Open(OpenedPath(), true, E2);
  return false;
}

// Queues Len bytes of a file from Start as a member of its own. TheComment has to be set before
// each call, as it is used up by a successful one. Len must be the real byte count, because it is
// added to TotalUncompressed.
bool TdmZIPPackages::AddFileRange(const UnicodeString& Path, const UnicodeString& Name,
                                  int64_t Start, int64_t Len, TFileTime SrcDate) {
  TZipAddOptions O;
  O.Level = LevelOf(CompressionLevel);
  O.MTime = UnixOf(SrcDate);
  O.Comment = TheComment;
  // An empty range is stored without encryption even when a password is set, as AddFile does with
  // empty files.
  if (!FPassword.empty() && Len > 0) {
    O.Crypto = CryptoOf(FEncryption);
    O.Password = FPassword;
  }
  std::string Err;
  const std::string N = UTF8Encode(Name);
  if (!FZip->AddFileRange(Native(Path), N, uint64_t(Start), Len, O, Err)) {
    PerFileFailure(Path, 0, FZip->LastZipError(), UTF8DecodeLenient(Err));
    return false;
  }
  // Remembered for Commit, which opens the source again by this path if the write fails.
  FQueued.emplace_back(N, Native(Path));
  TheComment.clear();
  TotalUncompressed += Len;
  return FInUpdate ? true : Commit();
}

// The text comes from memory, so there is no source to enter in FQueued, and a failure counts
// against the archive and not against a file.
bool TdmZIPPackages::AddTextMember(const UnicodeString& Name, const AnsiString& Text) {
  TZipAddOptions O;
  O.Level = LevelOf(CompressionLevel);
  O.MTime = time(nullptr);
  if (!FPassword.empty() && !Text.empty()) {
    O.Crypto = CryptoOf(FEncryption);
    O.Password = FPassword;
  }
  std::string Err;
  if (!FZip->AddBuffer(UTF8Encode(Name), Text, O, Err)) {
    GeneralZIPErrorOccurred = true;
    LastErrorMsg = UTF8DecodeLenient(Err);
    return false;
  }
  return FInUpdate ? true : Commit();
}

// Does not commit, even outside a batch: the deletion is written with the next Commit or by
// CloseArchive.
int32_t TdmZIPPackages::DeleteFiles(const UnicodeString& Mask) {
  return FZip->DeleteMatching(UTF8Encode(Mask));
}

// Adds one file, either whole or, when PUD asks for slices or digests, through AddPartially.
// Failures come back as false with the flags and LastErrorMsg set; exceptions derived from
// Exception are caught here. A file skipped by OnlyIfNewer counts as success.
bool TdmZIPPackages::AddFile(const UnicodeString& Path, const UnicodeString& StoredPath,
                             bool Exclusive, bool OnlyIfNewer, bool StorePath,
                             TPartialUpdateLogic* PUD, TFileTime SrcDate, int64_t SrcSiz,
                             int64_t DstSiz, int64_t _MaxZipSize, bool* PIsIncomplete,
                             bool ReopenArchiveOnError, bool DontMirrorTimestamps,
                             int64_t ContinuePartialFromPos, const struct stat* Known) {
  // Linux has no share modes: a source that changes while it is read is
  // found by the slice-wise adding's second look at its time and size.
  (void)Exclusive, (void)SrcSiz, (void)_MaxZipSize;
  ResetForOperation();
  TheComment.clear();
  LastWin32Error = 0;
  if (PIsIncomplete) *PIsIncomplete = false;
  bool Result = false;
  try {
    if (!FZip->IsOpen()) throw Exception(u"ZIP archive not open: " + CurrentFileName);
    if (PUD && (PUD->UsePartial || PUD->CreateMD5Data)) {
      // The exception is caught at the end of this method, so the caller sees false and this
      // message.
      if (ContinuePartialFromPos > 0)
        throw Exception(u"Continuing a slice archive is not available in this version: " + Path);
      AddPartially(Path, StoredPath, *PUD, SrcDate, DstSiz);
      Result = !SourceFileSpecificErrorOccurred && !GeneralZIPErrorOccurred && !JustCanceled;
      TheComment.clear();
      return Result;
    }
    UnicodeString Stored = StorePath ? StoredPath : ExtractFileNameAny(Path);
    // Member names use "/" and have no leading delimiter: "\docs\a.txt" becomes "docs/a.txt".
    // Extract would refuse a name that starts with a delimiter.
    for (char16_t& C : Stored)
      if (C == u'\\') C = u'/';
    while (!Stored.empty() && Stored[0] == u'/')
      Stored.erase(0, 1);
    const std::string NPath = Native(Path);
    struct stat St {};
    // With Known the caller's earlier stat is used and only readability is still asked.
    if (Known) St = *Known;
    // Asked now so that an unreadable source fails alone; found only during Commit, it would cost
    // a second write of the whole batch.
    if ((!Known && BeneathStat(NPath, St, true) != 0) || !ReadableBeneath(NPath)) {
      const int E = errno;
      PerFileFailure(Path, WinFromErrno(E), ZIP_ER_OPEN, UTF8DecodeLenient(strerror(E)));
    } else if (!S_ISREG(St.st_mode)) {
      // Reported as access denied, which also counts it among the locked files.
      PerFileFailure(Path, 5, ZIP_ER_OPEN, u"not a regular file");
    } else {
      bool Skip = false;
      time_t Have = 0;
      // An equal time counts as up to date. The comparison is in whole seconds.
      if (OnlyIfNewer && FZip->MemberTime(UTF8Encode(Stored), Have) && Have >= St.st_mtime)
        Skip = true;
      if (!Skip) {
        TZipAddOptions O;
        O.Level = LevelOf(CompressionLevel);
        // Marks the member as a regular file and drops the setuid and setgid bits: 04755 is stored
        // as 0100755.
        O.UnixMode = 0100000 | (St.st_mode & 07777 & ~06000);
        O.MTime = DontMirrorTimestamps ? time(nullptr) : St.st_mtime;
        if (!DontMirrorTimestamps) TheComment = ZipModifiedComment(SrcDate);
        O.Comment = TheComment;
        // Empty files are never encrypted: there is nothing to hide and
        // some readers refuse an encrypted empty member.
        if (!FPassword.empty() && St.st_size > 0) {
          O.Crypto = CryptoOf(FEncryption);
          O.Password = FPassword;
          Diag(u"Encrypting (" + MethodName(FEncryption) + u", pwdlen=" +
               NumText(int64_t(ThePasswordLength())) + u") " + Path + u" to " + CurrentFileName);
        } else {
          Diag(u"Zipping " + Path + u" to " + CurrentFileName);
        }
        std::string Err;
        const std::string N = UTF8Encode(Stored);
        // Start 0 with length -1 takes the whole file.
        if (!FZip->AddFileRange(NPath, N, 0, -1, O, Err)) {
          PerFileFailure(Path, 0, FZip->LastZipError(), UTF8DecodeLenient(Err));
        } else {
          FQueued.emplace_back(N, NPath);
          TotalUncompressed += St.st_size;
          // The result is not needed here: Commit leaves a failure in the flags, from which Result
          // is formed below.
          if (!FInUpdate) Commit();
        }
      }
    }
    Result = !SourceFileSpecificErrorOccurred && !GeneralZIPErrorOccurred && !JustCanceled;
  } catch (const Exception& E) {
    if (LastWin32Error == 0) LastWin32Error = GetLastError();
    LastErrorMsg = u"Zipping exception " + E.ClassName() + u": " + E.Message();
    Diag(LastErrorMsg);
    Result = false;
  }
  TheComment.clear();
  // Inside a batch the other queued files must survive the failure of this one, so nothing is
  // discarded. Outside a batch there is nothing else to keep.
  if (!Result && !FInUpdate) {
    std::string Err;
    FZip->Discard();
    if (ReopenArchiveOnError) FZip->Open(OpenedPath(), true, Err);
  }
  return Result;
}

// Counts UTF-16 units and not UTF-8 bytes. Only this number goes into the log, never the password.
size_t TdmZIPPackages::ThePasswordLength() const {
  return UTF8Decode(FPassword).size();
}

// ---------------------------------------------------------------------------
// Reading

void TdmZIPPackages::ExtractFilesTo(const UnicodeString& Path,
                                    const UnicodeString& ForcedFilename) {
  Extract(Path, false, ForcedFilename, false);
}

void TdmZIPPackages::ExtractFilesRelativeTo(const UnicodeString& Path) {
  Extract(Path, true, u"", false);
}

void TdmZIPPackages::TestTheFiles() {
  Extract(u"", false, u"", true);
}

// Common path of unpacking and testing. Each member passes the name and type checks, then is
// either read without output or written below Base. A failure of one member is recorded and the
// loop goes on; a cancellation, a full disk or a member over the unpack limit ends it.
void TdmZIPPackages::Extract(const UnicodeString& Path, bool KeepFolders,
                             const UnicodeString& Forced, bool TestOnly) {
  ResetForOperation();
  LastWin32Error = 0;
  if (!FZip->IsOpen()) {
    GeneralZIPErrorOccurred = true;
    LastErrorMsg = u"ZIP archive not open: " + CurrentFileName;
    return;
  }
  std::string Base;
  std::unique_ptr<TBeneathBase> Guard;
  if (!TestOnly) {
    if (Path.empty()) {
      GeneralZIPErrorOccurred = true;
      LastErrorMsg = u"No folder to extract to: " + CurrentFileName;
      return;
    }
    Base = Native(Path);
    // Trailing delimiters go, but a lone "/" stays.
    while (Base.size() > 1 && Base.back() == '/')
      Base.pop_back();
    if (!MakeSurePathExistsBool(Path)) {
      GeneralZIPErrorOccurred = true;
      LastWin32Error = WinFromErrno(errno);
      LastErrorMsg = u"Cannot create folder " + Path;
      return;
    }
    // Registered as a base, every folder below it is opened without
    // following links: a link that an earlier member left cannot lead out.
    // Below a side's base it is reached from there: a base registered here
    // would open its path as it stands, a folder swapped for a link too.
    if (!BeneathResolve(Base).Below) Guard = std::make_unique<TBeneathBase>(Base);
  }
  const std::vector<TZipMember> All = FZip->Members();
  // The targets written so far: of two members with one target the first
  // stays and the second is refused.
  std::set<std::string> Targets;
  for (size_t I = 0; I < All.size(); ++I) {
    const TZipMember& M = All[I];
    const UnicodeString MName = UTF8DecodeLenient(M.Name);
    if (Poll()) break;
    // The name and type checks come before the branch for testing, so a test reports the same
    // refusals as unpacking.
    if (!SafeStoredName(M.Name)) {
      PerFileFailure(MName, 5, ZIP_ER_INVAL, u"Unsafe name in archive refused: " + MName);
      continue;
    }
    const UnicodeString Kind = SpecialKind(M.UnixMode);
    if (!Kind.empty()) {
      PerFileFailure(MName, 5, ZIP_ER_INVAL,
                     u"Special file in archive refused (" + Kind + u"): " + MName);
      continue;
    }
    if (TestOnly) {
      if (M.IsFolder) continue;
      std::string Err;
      int ZE = 0;
      // The member is read to its end and its bytes are dropped; what counts is whether the read
      // succeeds.
      if (!FZip->ReadMember(
              M.Index, [](const char*, size_t) { return true; }, Err, ZE)) {
        // Setting JustCanceled ends the test at the first password problem instead of repeating it
        // for each further member.
        if (ZE == ZIP_ER_NOPASSWD || ZE == ZIP_ER_WRONGPASSWD)
          PasswordProblem = JustCanceled = true;
        PerFileFailure(MName, 0, ZE, UTF8DecodeLenient(Err));
      }
      bool Cancel = false;
      if (OnFileProgress) OnFileProgress(MName, 100, poTest, ppEnd, Cancel);
      if (Cancel) JustCanceled = true;
      if (JustCanceled) break;
      continue;
    }
    // The target below Base.
    std::vector<std::string> Parts;
    // "./a//b" comes down to "a" and "b".
    for (const std::string& C : Components(M.Name))
      if (!C.empty() && C != ".") Parts.push_back(C);
    if (M.IsFolder) {
      // Without KeepFolders all files land directly in Base, so folder members have nothing to
      // create.
      if (!KeepFolders || Parts.empty()) continue;
    } else if (Parts.empty()) {
      continue;
    }
    std::string Rel;
    // "docs/x/a.txt" gives Rel "docs/x/" with KeepFolders and an empty Rel without it.
    if (KeepFolders) {
      for (size_t K = 0; K + 1 < Parts.size(); ++K)
        Rel += Parts[K] + "/";
    }
    std::string FileName = Parts.back();
    // The forced name applies to every file member, so with several of them in one folder only the
    // first is unpacked and the others are refused as duplicates.
    if (!M.IsFolder && !Forced.empty()) FileName = Native(Forced);
    // Parts have been checked already; this catches a forced name that is no plain file name.
    if (FileName == "." || FileName == ".." || FileName.find('/') != std::string::npos) {
      PerFileFailure(MName, 5, ZIP_ER_INVAL, u"Unsafe name in archive refused: " + MName);
      continue;
    }
    // Folders on the way, opened and made from the base down.
    bool FolderOk = true;
    std::string Sofar;
    // The number of folders to create: 2 for the file "a/b/c.txt" and 3 for the folder "a/b/c/".
    const size_t Depth = M.IsFolder ? Parts.size() : (KeepFolders ? Parts.size() - 1 : 0);
    for (size_t K = 0; K < Depth; ++K) {
      Sofar += (Sofar.empty() ? "" : "/") + Parts[K];
      const std::string Full = JoinNative(Base, Sofar);
      // An existing entry is fine as long as the stat below finds it to be a folder.
      if (BeneathMkdir(Full, 0755) != 0 && errno != EEXIST) FolderOk = false;
      struct stat St {};
      if (FolderOk && (BeneathStat(Full, St) != 0 || !S_ISDIR(St.st_mode))) FolderOk = false;
      if (!FolderOk) {
        const int E = errno ? errno : ENOTDIR;
        PerFileFailure(MName, WinFromErrno(E), ZIP_ER_INVAL,
                       u"Cannot create folder " + FromNative(Full) + u" for " + MName);
        break;
      }
    }
    if (!FolderOk || M.IsFolder) continue;
    const std::string Target = JoinNative(Base, Rel + FileName);
    // The name is taken before the file is written, so it stays taken even if this member fails
    // later.
    if (!Targets.insert(Rel + FileName).second) {
      PerFileFailure(MName, 5, ZIP_ER_INVAL,
                     u"Duplicate name in archive, only the first is unpacked: " + MName);
      continue;
    }
    // A member that would unpack to far more than it takes is refused, by
    // its own word first and then by what it gives.
    const uint64_t Limit = UnpackLimit(M.CompressedSize);
    auto TooLarge = [&](const UnicodeString& What) {
      GeneralZIPErrorOccurred = true;
      LastErrorCode = ZIP_ER_INCONS;
      LastErrorMsg = u"Unpacking stopped: " + MName + u" " + What + u", the limit is " +
                     NumText(int64_t(Limit)) + u" bytes (" + NumText(UnpackRatio) +
                     u" times its compressed " + NumText(int64_t(M.CompressedSize)) +
                     u" bytes, at least " + NumText(UnpackFloor) + u")";
      FailedFileList.emplace_back(MName, 5);
      ++TotalSourceFileErrors;
      Diag(LastErrorMsg);
    };
    // Checked before anything is created. A limit of 0 switches the check off. Going over it ends
    // the whole extraction, not just this member.
    if (Limit && M.Size > Limit) {
      TooLarge(u"declares " + NumText(int64_t(M.Size)) + u" bytes");
      break;
    }
    std::string Err;
    int ZE = 0;
    // Written under a work name and renamed when complete: a failed member
    // leaves nothing half-written under its own name.
    const std::string Work = Target + ".$zipx$";
    // A leftover of an interrupted run would make the O_EXCL open fail.
    BeneathUnlink(Work);
    // Only the owner can read the file while it is incomplete; its final mode is set once all
    // bytes are there.
    TUniqueFd Fd(BeneathOpen(Work, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!Fd.Valid()) {
      const int E = errno;
      PerFileFailure(MName, WinFromErrno(E), ZIP_ER_OPEN,
                     u"Cannot create " + FromNative(Target) + u": " +
                         UTF8DecodeLenient(strerror(E)));
      continue;
    }
    int WriteErr = 0;
    uint64_t Written = 0;
    bool Over = false;
    const bool Ok = FZip->ReadMember(
        M.Index,
        [&](const char* P, size_t N) {
          // Counted before writing, so a chunk that crosses the declared size or the limit is not
          // written at all.
          Written += N;
          if (Written > M.Size || (Limit && Written > Limit)) {
            Over = true;
            return false;
          }
          while (N > 0) {
            // write may take only part of the chunk or be interrupted by a signal; the loop goes
            // on with the rest.
            const ssize_t W = write(Fd.Get(), P, N);
            if (W < 0) {
              if (errno == EINTR) continue;
              WriteErr = errno;
              return false;
            }
            P += W;
            N -= size_t(W);
          }
          // Asks for a cancellation after each chunk, so a large member can be stopped midway.
          return !Poll();
        },
        Err, ZE);
    if (Ok) {
      // Mode and times are set after the last write, which would change the time again, and before
      // the rename, so the file appears under its name complete.
      fchmod(Fd.Get(), ModeOf(M.UnixMode));
      const struct timespec Times[2] = {{M.MTime, 0}, {M.MTime, 0}};
      futimens(Fd.Get(), Times);
    }
    // Some file systems report a failed write only on close, so its result decides too. Release
    // hands the descriptor over, so that Fd does not close it a second time.
    const bool Closed = close(Fd.Release()) == 0;
    if (!Ok || !Closed) {
      BeneathUnlink(Work);
      // Asked first, because stopping the sink also makes ReadMember fail and would otherwise look
      // like an ordinary read error.
      if (Over) {
        TooLarge(Written > M.Size
                     ? u"gives more than the " + NumText(int64_t(M.Size)) + u" bytes it declares"
                     : u"gives more than that");
        break;
      }
      if (JustCanceled) break;
      if (ZE == ZIP_ER_NOPASSWD || ZE == ZIP_ER_WRONGPASSWD) PasswordProblem = JustCanceled = true;
      // A full disk would fail the following members too, so the loop ends here.
      if (WriteErr == ENOSPC) {
        GeneralZIPErrorOccurred = true;
        LastWin32Error = ErrorDiskFull;
        LastErrorMsg = UTF8DecodeLenient(strerror(WriteErr));
        Diag(u"Zipping error for " + FromNative(Target) + u", disk full.");
        break;
      }
      // An error of writing is the cause when there is one; the archive's own message is used only
      // without it.
      PerFileFailure(MName, WinFromErrno(WriteErr), ZE,
                     WriteErr ? UTF8DecodeLenient(strerror(WriteErr)) : UTF8DecodeLenient(Err));
      continue;
    }
    if (BeneathRename(Work, Target, 0) != 0) {
      const int E = errno;
      BeneathUnlink(Work);
      PerFileFailure(MName, WinFromErrno(E), ZIP_ER_WRITE, UTF8DecodeLenient(strerror(E)));
      continue;
    }
    // Lists only files that have reached their final name.
    if (PutFilenamesIn) PutFilenamesIn->push_back(FromNative(Target));
    bool Cancel = false;
    if (OnFileProgress) OnFileProgress(MName, 100, poExtract, ppEnd, Cancel);
    if (Cancel) {
      JustCanceled = true;
      break;
    }
  }
}

// Compressed size times UnpackRatio, but at least UnpackFloor; 0 means no limit. With a ratio of
// 100 and a floor of 1000000, 500 compressed bytes may give 1000000 and 20000 may give 2000000.
uint64_t TdmZIPPackages::UnpackLimit(uint64_t Compressed) const {
  if (UnpackRatio <= 0) return 0;
  const uint64_t Ratio = uint64_t(UnpackRatio);
  // A product beyond 64 bits becomes the largest value instead of wrapping to a small one.
  const uint64_t ByRatio = Compressed > UINT64_MAX / Ratio ? UINT64_MAX : Compressed * Ratio;
  return std::max(ByRatio, uint64_t(std::max<int64_t>(UnpackFloor, 0)));
}

// The permissions of an unpacked file. Without CarryMemberModes the umask applies: no stored mode
// and a umask of 022 give 0644. With it, an ordinary user gets the stored mode whole, while root
// gets it without setuid, setgid, sticky and write for others: 04777 becomes 0775.
mode_t TdmZIPPackages::ModeOf(uint32_t UnixMode) const {
  const mode_t Stored = UnixMode ? mode_t(UnixMode & 07777) : 0666;
  // A user's own file may carry what the user could set anyway.
  if (CarryMemberModes && ::geteuid() != 0) return Stored;
  mode_t Mode = Stored & 0777;
  if (!CarryMemberModes) Mode &= ~ProcessUmask();
  return Mode & ~mode_t(S_IWOTH);
}

bool TdmZIPPackages::ArchiveContainsParts() {
  const std::vector<TZipMember> All = FZip->Members();
  // Only the first two members are asked, and one of them has to carry both marks of
  // ZipSliceMemberName.
  for (size_t I = 0; I < All.size() && I < 2; ++I) {
    if (All[I].Name.find("_offs_") != std::string::npos &&
        All[I].Name.find(".part") != std::string::npos)
      return true;
  }
  return false;
}

// For an opened volume set this is the size of the joined file, not that of the last volume. A
// failed stat gives 0.
int64_t TdmZIPPackages::ArchiveSize() const {
  struct stat St {};
  if (BeneathStat(OpenedPath(), St) != 0) return 0;
  return St.st_size;
}

int64_t TdmZIPPackages::FileCount() const {
  return FZip->Count();
}

// Index is the one that Members gives. The flags are not reset here, so PasswordProblem stays set
// until the next open, add or extract. A closed archive gives false.
bool TdmZIPPackages::ReadMemberAt(uint64_t Index,
                                  const std::function<bool(const char*, size_t)>& Sink) {
  if (!FZip->IsOpen()) {
    LastErrorMsg = u"ZIP archive not open: " + CurrentFileName;
    return false;
  }
  std::string Err;
  int ZE = 0;
  if (FZip->ReadMember(Index, Sink, Err, ZE)) return true;
  if (ZE == ZIP_ER_NOPASSWD || ZE == ZIP_ER_WRONGPASSWD) PasswordProblem = true;
  LastErrorCode = ZE;
  LastErrorMsg = UTF8DecodeLenient(Err);
  return false;
}

// Compares the stored name byte for byte, so case and delimiters must agree. Of several members
// with one name the first is read.
bool TdmZIPPackages::ReadMemberTo(const UnicodeString& Name,
                                  const std::function<bool(const char*, size_t)>& Sink) {
  const std::vector<TZipMember> All = FZip->IsOpen() ? FZip->Members() : std::vector<TZipMember>();
  const std::string N = UTF8Encode(Name);
  for (size_t I = 0; I < All.size(); ++I)
    if (All[I].Name == N) return ReadMemberAt(All[I].Index, Sink);
  LastErrorMsg = u"No member " + Name + u" in " + CurrentFileName;
  return false;
}

// Names that are not valid UTF-8 are decoded leniently and may not lead back to the stored bytes;
// Index with ReadMemberAt still finds such a member.
std::vector<TdmZIPPackages::TMemberInfo> TdmZIPPackages::Members() const {
  std::vector<TMemberInfo> R;
  for (const TZipMember& M : FZip->Members())
    R.push_back({UTF8DecodeLenient(M.Name), int64_t(M.Size), M.Comment, M.EncryptionMethod != 0,
                 M.Index, M.CompressedSize});
  return R;
}

// The order matters: write pending changes, put a changed joined file in place, delete the work
// file, split, delete surplus old volumes, and only then raise, so the cleaning up is done in any
// case. Failures of single source files raise only on request, and so does a cancellation that
// comes without an archive error.
void TdmZIPPackages::CloseArchive(bool RaiseExceptionIfAnySourceFileError, bool RaiseIfCanceled) {
  if (FZip->IsOpen()) {
    if (FZip->PendingChanges()) {
      FInUpdate = false;
      Commit(false);
    }
    FZip->Discard(); // everything is written: nothing left to discard
  }
  FInUpdate = false;
  const bool WasJoined = !FJoined.empty();
  // Kept because VolumeNumber is overwritten below, while the old count is needed to find surplus
  // volumes.
  const int32_t OldVolumes = WasJoined ? VolumeNumber : 0;
  bool Rewritten = false;
  // A joined file that was not changed, or whose operation failed, is merely deleted; the volume
  // set on disk stays as it was.
  if (WasJoined && FJoinedChanged && !GeneralZIPErrorOccurred && !JustCanceled) {
    // The extended archive takes the last volume's place whole: from then
    // on it names no volume, so the old ones are stale, never read, until
    // the new set has been written over them.
    const std::string Last = Native(CurrentFileName);
    // Flushed before the rename, so that a crash cannot leave the archive's name on content that
    // never reached the disk.
    if (FlushJoinedZipToDisk(FJoined) && BeneathRename(FJoined, Last, 0) == 0) {
      // Cleared so that DropJoined has nothing to unlink.
      FJoined.clear();
      Rewritten = true;
      VolumeNumber = 0;
    } else {
      GeneralZIPErrorOccurred = true;
      LastErrorMsg =
          u"Cannot replace " + CurrentFileName + u": " + UTF8DecodeLenient(strerror(errno));
      LastWin32Error = WinFromErrno(errno);
    }
  }
  DropJoined();
  // A set that was joined only for reading is still whole on disk and is not split again.
  if ((!WasJoined || Rewritten) && !GeneralZIPErrorOccurred && !JustCanceled &&
      SpanningMode == smSplitting && FileExistsLong(CurrentFileName)) {
    std::string Err;
    int Volumes = 0;
    if (!SplitZipArchive(
            Native(CurrentFileName), CustomVolumeSize,
            [this](int N) { return Native(ZipVolumeFileName(CurrentFileName, N)); }, Volumes,
            Err)) {
      GeneralZIPErrorOccurred = true;
      LastErrorMsg = UTF8DecodeLenient(Err);
      if (errno == ENOSPC) LastWin32Error = ErrorDiskFull;
    }
    // If the old set had 5 volumes and the new one has 3, volumes 4 and 5 are deleted below; if
    // nothing was split, VolumeNumber is 0 and all 5 go.
    VolumeNumber = Volumes;
  }
  // Volumes of the old set beyond the new one.
  if (Rewritten && !GeneralZIPErrorOccurred)
    for (int32_t N = VolumeNumber + 1; N <= OldVolumes; ++N)
      BeneathUnlink(Native(ZipVolumeFileName(CurrentFileName, N)));
  if (GeneralZIPErrorOccurred || (JustCanceled && RaiseIfCanceled) ||
      (SourceFileSpecificErrorOccurred && RaiseExceptionIfAnySourceFileError)) {
    // A cancellation goes before other errors, so callers can tell it by its own exception type.
    if (JustCanceled) throw EQVFTPCanceled(u"Operation abgebrochen");
    throw Exception(u"Zipping Error: " + LastErrorMsg);
  }
}

bool TdmZIPPackages::DeleteArchiveFile(const UnicodeString& Path) {
  // The count is read from the archive file itself, so it has to be taken before that file is
  // deleted.
  const int Volumes = ZipVolumesNamed(Native(Path));
  // The main file goes first: if it cannot be deleted, its volumes stay and the set is still
  // complete.
  if (!DeleteFileLong(Path)) return false;
  for (int N = 1; N <= Volumes; ++N)
    BeneathUnlink(Native(ZipVolumeFileName(Path, N)));
  return true;
}

bool TdmZIPPackages::IsValidArchiveFile(const UnicodeString& Path) {
  return TZipArchive::IsValidArchiveFile(Native(Path));
}
