// Restore of a file kept as a chain of slice archives: every archive of a
// chain holds the slices that changed since the archive it depends on. The
// file is rebuilt under a working name beside its destination, checked
// against the MD5 the backup recorded, and only then takes its final name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "Basics.h"
#include "BasicsPaths.h"
#include "Beneath.h"
#include "Classes.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "SyncCopyErrors.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "SyncRunKinds.h"
#include "WinErrors.h"

namespace {

// Files of this size and more log every step of their restore.
constexpr int64_t DetailedRestoreFromSize = 0x1900000000LL;

// False for a name of no slice member ("..._offs_<n>.part"); Pos is the
// byte position of the member's data, -1 for a number that does not convert.
bool SlicePositionOf(const UnicodeString& Name, int64_t& Pos) {
  const size_t O = Name.find(u"_offs_");
  if (O == UnicodeString::npos) return false;
  const size_t P = Name.find(u".part");
  // At least one character must lie between the two markers. In a_offs_1024.part they start at 1
  // and 11, so the four characters from 7 on give 1024.
  if (P == UnicodeString::npos || P < O + 7) return false;
  if (!TryStrToInt64(Name.substr(O + 6, P - O - 6), Pos)) Pos = -1;
  return true;
}

int64_t FileSizeOrMinus(const UnicodeString& Path) {
  struct stat St {};
  return BeneathStat(Native(Path), St) == 0 ? int64_t(St.st_size) : -1;
}

// Only the file name: members may lie in stored folders.
UnicodeString MemberFileName(const UnicodeString& Name) {
  const size_t S = Name.find_last_of(u"/\\");
  return S == UnicodeString::npos ? Name : Name.substr(S + 1);
}

// The working state of one restore.
struct TRestore {
  TFileCopyClass& C;
  TdmZIPPackages& Z;
  // False selects the first method, which walks back through the chain and takes only missing
  // slices; true selects the second, which goes forward and lets each later archive overwrite.
  const bool Second;
  bool Detailed = false;
  // Set from the comment of the first archive and fixed from then on, since Map and SliceCount are
  // counted in it.
  int64_t SliceSize = 512;
  int32_t SliceCount = 0;
  // One bit per slice, lowest bit first; Restored is the number of bits set.
  std::vector<uint8_t> Map;
  int32_t Restored = 0;
  std::vector<uint8_t> Visited;
  int32_t ZipIndex = 0, StartIndex = 0, LowerBound = 0, MismatchIndex = -1, DepIndex = -1;
  // Wrapped: the walk back has already started over from the end of the list. ViaDep: ZipIndex was
  // set from a dependency's name and is itself the next candidate.
  bool Wrapped = false, ViaDep = false;
  // Zero means that no ID is known, and then no candidate is turned away for its ID.
  uint32_t ExpectedID = 0, FoundID = 0;
  // Needed is the sequence number searched for, FoundNum that of the candidate in hand, where -1
  // marks one that does not fit.
  int32_t Needed = 0, FoundNum = 0, DepNum = -1;
  UnicodeString DepName, CurrentName, ExpectedMD5, OutName, ArchiveAtStart, ArchivePath;
  int OutFd = -1;
  // Done ends the walk, whatever its outcome. Completed says that the output passed its checks;
  // without it Finish deletes the output or moves it aside.
  bool Done = false, Completed = false;
  bool ArchiveOpen = true; // the archive to start from is open
  int32_t Cycle = 0;

  TRestore(TFileCopyClass& ACopier, bool ASecond)
      : C(ACopier), Z(*ACopier.dmZIPPackages), Second(ASecond) {}
  ~TRestore() {
    if (OutFd >= 0) close(OutFd);
  }

  TAlternateFileNames* Alt() const {
    return C.PFileRec ? C.PFileRec->GetAlternateFileNames() : nullptr;
  }
  int32_t AltCount() const { return Alt() ? Alt()->Count() : 0; }
  UnicodeString RawName(int32_t I) const {
    return I >= 0 && I < AltCount() ? Alt()->GetNameByIndex(I) : UnicodeString();
  }
  PDirType ItemAt(int32_t I) const {
    return I >= 0 && I < AltCount() ? Alt()->GetDirRecByIndex(I) : nullptr;
  }
  UnicodeString Plain(const UnicodeString& Name) const { return C.Sink->PlainVersionName(Name); }
  int32_t PlainIndexOf(const UnicodeString& Name) const {
    const UnicodeString W = Plain(Name);
    for (int32_t I = 0; I < AltCount(); ++I)
      if (Plain(RawName(I)) == W) return I;
    return -1;
  }
  UnicodeString SourceName() const { return ExtractFileNameAny(C.Source); }
  bool Aborting() const { return C.Sink->RunAborted(); }

  // Slice 10 is bit 2 of byte 1. An index outside the file counts as not done.
  bool SliceDone(int64_t I) const {
    return I >= 0 && I < SliceCount && (Map[size_t(I / 8)] >> (I % 8)) & 1;
  }
  // Marking a slice twice changes nothing, so Restored reaches SliceCount only when no slice is
  // missing. The second method depends on this, as it writes the same slices again.
  void MarkSlice(int64_t I) {
    if (I < 0 || I >= SliceCount || SliceDone(I)) return;
    Map[size_t(I / 8)] |= uint8_t(1u << (I % 8));
    ++Restored;
    C.SetPosition(int64_t(Restored) * SliceSize);
  }

  // pwrite may take fewer bytes than offered, so the rest goes out in further rounds at the
  // advanced offset, and an interrupted call is repeated. The explicit offset lets slices arrive
  // in any order.
  void WriteOut(const char* Data, size_t Count, int64_t At) {
    while (Count > 0) {
      const ssize_t W = pwrite(OutFd, Data, Count, At);
      if (W < 0 && errno == EINTR) continue;
      if (W <= 0) throw EWriteError(u"Stream write error");
      Data += W;
      Count -= size_t(W);
      At += W;
    }
  }

  // Takes the chain data from the first member's comment. Only the first archive may set
  // SliceSize; that of a later one goes to Ignored, as Map is already laid out by then. Without
  // members the number and ID are 0 and the dependency is -1.
  void ReadComment(bool First) {
    const std::vector<TdmZIPPackages::TMemberInfo> M = Z.Members();
    int64_t Ignored = 512;
    int32_t Num = 0;
    uint32_t Id = 0;
    UnicodeString Name;
    int32_t Dep = -1;
    if (!M.empty())
      ParseSliceComment(M[0].Comment, First ? SliceSize : Ignored, Num, Dep, Id, Name, false);
    DepNum = Dep;
    DepName = Name;
    if (First) {
      Needed = Num;
      ExpectedID = Id;
    } else {
      FoundNum = Num;
      FoundID = Id;
    }
  }

  void ReadExpectedMD5() {
    // In the backup of a file that is itself named MD5.TXT, that member would be the file's
    // content and not its checksum, so none is read.
    if (UpperCase(MemberFileName(C.TheName)) == u"MD5.TXT") return;
    try {
      std::string Text;
      if (!Z.ReadMemberTo(u"MD5.TXT", [&](const char* P, size_t N) {
            Text.append(P, N);
            return Text.size() <= 64;
          })) {
        if (Z.PasswordProblem) throw EZipPasswordProblem(u"Password problem");
        throw Exception(Z.LastErrorMsg.empty() ? UnicodeString(u"MD5.TXT missing")
                                               : Z.LastErrorMsg);
      }
      if (Text.size() != 32) {
        if (Z.PasswordProblem) throw EZipPasswordProblem(u"Password problem");
        throw Exception(u"MD5 Len=" + IntToStr(int64_t(Text.size())));
      }
      ExpectedMD5 = UTF8DecodeLenient(Text);
    } catch (const EZipPasswordProblem&) {
      // A password problem must not pass for a missing checksum, which only clears ExpectedMD5 and
      // lets the restore go on without the comparison.
      throw;
    } catch (const Exception& E) {
      Log(u"MD5 checksum not found in backup for " + PathForDisplay(C.TheName) + u": " +
          E.Message());
      ExpectedMD5.clear();
    }
  }

  void CreateOutput() {
    OutName = C.TheActualFileNameAtDest + u".$";
    // A name of our own, created here: nothing that is there is reused.
    for (int Tries = 0; Tries < 1000; ++Tries, OutName += u"$") {
      if (FileExistsLong(OutName)) continue;
      // O_EXCL makes the creation fail when the name was taken after the check above; the next
      // name, one $ longer, is then tried. Any other error ends the loop and leaves errno to the
      // caller. Read access is needed by CheckMD5.
      OutFd =
          BeneathOpen(Native(OutName), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (OutFd >= 0 || errno != EEXIST) break;
    }
  }

  // The members of the archive in hand into the output.
  void ApplyArchive() {
    StartIndex = ZipIndex;
    if (ZipIndex >= 0 && ZipIndex < AltCount()) {
      Visited[size_t(ZipIndex)] = 1;
      // Entries just before this one with the same plain name stand for the same version, so they
      // are marked too and not opened later.
      const UnicodeString Same = Plain(RawName(ZipIndex));
      for (int32_t I = ZipIndex - 1; I >= 0 && Plain(RawName(I)) == Same; --I)
        Visited[size_t(I)] = 1;
    }
    if (!ArchiveOpen) return;
    ArchiveOpen = false;
    const std::vector<TdmZIPPackages::TMemberInfo> M = Z.Members();
    const UnicodeString FileName = MemberFileName(C.TheName);
    for (size_t K = 0; K < M.size(); ++K) {
      if (K % 10 == 9)
        C.Sink->ShowProcessingFile(C.Cfg->TxtCopying + u" " + C.TheName + u", Datei Nr.  " +
                                       IntToStr(ZipIndex) + u", Sequence # " + IntToStr(FoundNum) +
                                       u", Part " + IntToStr(int64_t(K + 1)) + u" of " +
                                       IntToStr(int64_t(M.size())),
                                   &C);
      int64_t Pos = -1;
      // A member without a slice position counts only when it bears the file's own name, and then
      // starts at byte 0. Others, such as MD5.TXT, are skipped, as is a slice whose number did not
      // convert.
      if (!SlicePositionOf(M[K].Name, Pos)) Pos = MemberFileName(M[K].Name) == FileName ? 0 : -1;
      if (Pos < 0) continue;
      // With 512-byte slices a member at 1024 starts at slice 2. The count is then cut to the
      // slices the file has, so that no index reaches past Map.
      const int64_t First = Pos / SliceSize;
      int64_t Slices = CalcMD5SliceCount(M[K].Size, SliceSize);
      Slices = std::min<int64_t>(Slices, int64_t(SliceCount) - First);
      if (Slices <= 0) continue;
      // The first method takes only slices that no newer archive gave.
      std::vector<bool> Take(size_t(Slices), true);
      bool Any = Second;
      // The assignment stands left of the || so that it runs for each slice. The other way round,
      // Take would stay true for slices after the first missing one, and newer data would be
      // overwritten.
      for (int64_t I = 0; I < Slices && !Second; ++I)
        Any = (Take[size_t(I)] = !SliceDone(First + I)) || Any;
      if (!Any) continue;
      // A member that would unpack to far more than it takes is refused,
      // by its own word first and then by what it gives.
      const uint64_t Limit = Z.UnpackLimit(M[K].CompressedSize);
      auto TooLarge = [&](const UnicodeString& What) {
        return Exception(u"Unpacking stopped: " + M[K].Name + u" in " +
                         PathForDisplay(ArchivePath) + u" " + What + u", the limit is " +
                         IntToStr(int64_t(Limit)) + u" bytes (" + IntToStr(Z.UnpackRatio) +
                         u" times its compressed " + IntToStr(int64_t(M[K].CompressedSize)) +
                         u" bytes, at least " + IntToStr(Z.UnpackFloor) + u")");
      };
      if (Limit && uint64_t(M[K].Size) > Limit)
        throw TooLarge(u"declares " + IntToStr(M[K].Size) + u" bytes");
      // The member streams in once; a slice restored from a newer archive is
      // left as it is.
      const int64_t Cover = Slices * SliceSize;
      int64_t Off = 0;
      uint64_t Given = 0;
      bool Over = false;
      C.CurrentActivity = acCopying;
      const bool Read = Z.ReadMemberAt(M[K].Index, [&](const char* P, size_t N) {
        if (Aborting()) return false;
        Given += N;
        if (Given > uint64_t(M[K].Size) || (Limit && Given > Limit)) {
          Over = true;
          return false;
        }
        // Chunks do not end where slices do, so each is cut at slice borders: with 512-byte
        // slices, 100 bytes at offset 500 give 12 to slice 0 and 88 to slice 1. Bytes beyond Cover
        // count in Given but are not written.
        while (N > 0 && Off < Cover) {
          const int64_t Slice = Off / SliceSize;
          const int64_t InSlice = std::min<int64_t>(int64_t(N), (Slice + 1) * SliceSize - Off);
          if (Take[size_t(Slice)]) WriteOut(P, size_t(InSlice), Pos + Off);
          P += InSlice;
          N -= size_t(InSlice);
          Off += InSlice;
        }
        return true;
      });
      C.CurrentActivity = acUnzipping;
      // The callback's own false ends up here too, so its reasons, abort and excess, are tested
      // before the archive's error is reported.
      if (!Read) {
        if (Aborting()) throw EQVFTPCanceled(u"Operation abgebrochen", QVNoEcho{});
        if (Over)
          throw TooLarge(u"gives more than the " + IntToStr(M[K].Size) + u" bytes it declares");
        Log(u"Cannot read " + PathForDisplay(ArchivePath) + u", member " + M[K].Name + u": " +
            Z.LastErrorMsg);
        if (Z.PasswordProblem) throw EZipPasswordProblem(u"Password problem");
        throw Exception(u"Stream read error, copied only " + IntToStr(Off) + u" of " +
                        IntToStr(M[K].Size) + u": " + Z.LastErrorMsg);
      }
      if (Off < std::min(Cover, M[K].Size))
        throw Exception(u"Stream read error, copied only " + IntToStr(Off) + u" of " +
                        IntToStr(std::min(Cover, M[K].Size)));
      // Marked only after the whole member came through, so a slice that was cut short does not
      // count as restored.
      for (int64_t I = 0; I < Slices; ++I)
        if (Take[size_t(I)]) MarkSlice(First + I);
    }
    Z.CloseArchive(false, false);
  }

  // A chain member that is no zip: its missing slices, then the chain ends.
  void ApplyPlainFile() {
    const int Fd = BeneathOpen(Native(ArchivePath), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
      throw Exception(u"Cannot open " + PathForDisplay(ArchivePath) + u": " +
                      SysErrorMessage(int64_t(WinErrorFromErrno(errno))));
    struct stat St {};
    fstat(Fd, &St);
    const int64_t Slices = std::min<int64_t>(CalcMD5SliceCount(St.st_size, SliceSize), SliceCount);
    std::vector<char> Buf(static_cast<size_t>(SliceSize));
    C.CurrentActivity = acCopying;
    try {
      for (int64_t I = 0; I < Slices; ++I) {
        if (SliceDone(I)) continue;
        if (Aborting()) throw EQVFTPCanceled(u"Operation abgebrochen", QVNoEcho{});
        // The last slice may be short: in a file of 1300 bytes with 512-byte slices, slice 2 has
        // 276.
        const int64_t Len = std::min<int64_t>(SliceSize, St.st_size - I * SliceSize);
        int64_t Got = 0;
        while (Got < Len) {
          const ssize_t R = pread(Fd, Buf.data() + Got, size_t(Len - Got), I * SliceSize + Got);
          if (R < 0 && errno == EINTR) continue;
          if (R <= 0) break;
          Got += R;
        }
        if (Got < Len)
          throw Exception(u"Stream read error, copied only " + IntToStr(Got) + u" of " +
                          IntToStr(Len));
        WriteOut(Buf.data(), size_t(Len), I * SliceSize);
        MarkSlice(I);
      }
    } catch (...) {
      close(Fd);
      C.CurrentActivity = acUnzipping;
      throw;
    }
    close(Fd);
    C.CurrentActivity = acUnzipping;
  }

  void ResetFound() {
    FoundNum = -1;
    FoundID = 0;
    DepName.clear();
    DepNum = -1;
  }

  // Opens the entry at ZipIndex and judges it: afterwards the first method may apply the archive
  // if FoundNum equals Needed. A file that is no zip is applied right here and ends the walk.
  void OpenCandidate() {
    const UnicodeString Raw = RawName(ZipIndex);
    const UnicodeString PlainName = Plain(Raw);
    if (RemovePartSuffix(Raw) == RemovePartSuffix(SourceName()))
      ArchivePath = ArchiveAtStart;
    else
      ArchivePath = CleanPathDelims(ExtractFilePathAny(C.OrigSource) + Raw);
    if (UpperCase(ExtractFileExtAny(Plain(ExtractFileNameAny(ArchivePath)))) != u".ZIP") {
      ResetFound();
      ApplyPlainFile();
      Done = true;
      return;
    }
    if (!FileExistsLong(ArchivePath)) {
      ResetFound();
      Log(u"File does not exist: " + PathForDisplay(ArchivePath));
    } else {
      if (!Z.OpenArchive(ArchivePath, Z.Password(), caAES_256))
        throw Exception(u"Cannot open " + PathForDisplay(ArchivePath) + u": " + Z.LastErrorMsg);
      ArchiveOpen = true;
      FoundNum = 0;
      FoundID = 0;
      // Kept because ReadComment replaces DepName, while the checks below need the name that the
      // previous archive gave.
      const UnicodeString PrevDep = DepName;
      if (Z.FileCount() > 0) {
        ReadComment(false);
        if (Second) ReadExpectedMD5();
        // An archive that the previous one named as its dependency is accepted although its number
        // is one too low: with 5 needed and 4 found, it goes on as 5.
        if (!Second && FoundNum + 1 == Needed && Plain(PrevDep) == PlainName) FoundNum = Needed;
      } else {
        // An archive without members has no comment to tell its number, so being named by the
        // previous archive is enough. The second method takes it in any case.
        if (Second || Plain(PrevDep) == PlainName) {
          FoundNum = Needed;
          FoundID = ExpectedID;
        }
        DepName.clear();
        DepNum = -1;
      }
    }
    C.Sink->ShowProcessingFile(C.Cfg->TxtCopying + u" " + C.TheName + u", Datei Nr.  " +
                                   IntToStr(ZipIndex) + u", Sequence # " + IntToStr(FoundNum),
                               &C);
    // Two known IDs that differ mean another chain, so the number is voided and the first method
    // keeps searching.
    if (FoundID != 0 && ExpectedID != 0 && FoundID != ExpectedID) {
      Log(u"Next zip#" + IntToStr(ZipIndex) + u": " + PlainName + u", incorrect sequence ID: " +
          UIntToStr(FoundID) + u", sequence #" + IntToStr(FoundNum) + u", need #" +
          IntToStr(Needed));
      FoundNum = -1;
    }
    // Without an ID to match, this candidate sets the chain to follow: its number and ID become
    // the expected ones, so it fits at once.
    if (ExpectedID == 0) {
      Needed = FoundNum;
      ExpectedID = FoundID;
      LowerBound = 0;
    }
    if (FoundNum == 0) LowerBound = ZipIndex;
    // Remembers where the current run of misfits began. PreviousCandidate resumes there once it
    // has lowered Needed.
    if (FoundNum == Needed || Second)
      MismatchIndex = -1;
    else if (MismatchIndex == -1)
      MismatchIndex = ZipIndex;
    if (Detailed && FoundNum >= 0)
      Log(u"Next zip#" + IntToStr(ZipIndex) + u": " + PlainName + u", sequence #" +
          IntToStr(FoundNum) + (Second ? UnicodeString() : u", need #" + IntToStr(Needed)));
    if (Second) Needed = FoundNum;
  }

  // The first method walks back through the chain; false ends the search.
  bool PreviousCandidate(int32_t& Steps) {
    for (int32_t Guard = 0; Guard < 4 * (AltCount() + 2); ++Guard) {
      // A dependency found by name is tried as it is; without this exception the first step would
      // move past it.
      if (!(Steps == 0 && ViaDep)) --ZipIndex;
      ++Steps;
      if (ZipIndex < LowerBound) {
        // The list was searched again from its end and nothing with this ID fitted. Dropping the
        // ID lets OpenCandidate adopt that of the next archive it opens. The walk goes on below
        // StartIndex, or from the end of the list when that is 0.
        if (Wrapped && ExpectedID != 0) {
          Log(u"Partial file #" + IntToStr(Needed) + u" not found with sequence ID " +
              UIntToStr(ExpectedID) + u", now allowing a change of sequence ID.");
          ExpectedID = 0;
          Wrapped = false;
        }
        if (!Wrapped) {
          if (ExpectedID == 0 && StartIndex > 0) {
            ZipIndex = StartIndex - 1;
            StartIndex = 0;
          } else {
            ZipIndex = AltCount() - 1;
            Wrapped = true;
          }
        } else {
          Log(u"Warning: incremental file #" + IntToStr(Needed) + u" missing for " +
              PathForDisplay(C.TheName));
          // The missing number is given up and the next lower one searched for, from the first
          // misfit on; below 0 nothing is left to look for.
          if (--Needed < 0) {
            Done = true;
            return false;
          }
          ZipIndex = MismatchIndex;
          Wrapped = false;
        }
      }
      if (ZipIndex < 0) return false;
      if (Visited[size_t(ZipIndex)]) continue;
      if (Plain(RawName(ZipIndex)) == CurrentName) continue;
      if (RawName(ZipIndex) == SourceName()) continue;
      return true;
    }
    // Every name was looked at more than once: the chain has no such member.
    Done = true;
    return false;
  }

  // The second method goes forward: the next version of the same chain by
  // its sequence number, whatever the order of the names.
  bool NextCandidate() {
    const PDirType Cur = ItemAt(ZipIndex);
    if (!Cur) return false;
    int32_t Best = -1;
    for (int32_t I = 0; I < AltCount(); ++I) {
      const PDirType D = ItemAt(I);
      if (Visited[size_t(I)] || !D || D == Cur || D->SeqNum <= Cur->SeqNum) continue;
      if (Cur->SeqID != 0 && D->SeqID != Cur->SeqID) continue;
      // The smallest higher number wins: after 3, with 7, 5 and 4 unvisited, it is 4. Of equal
      // numbers the one with the lowest index stays.
      if (Best < 0 || D->SeqNum < ItemAt(Best)->SeqNum) Best = I;
    }
    if (Best < 0) return false;
    ZipIndex = Best;
    return true;
  }

  void EnsureDependencyListed() {
    if (Restored >= SliceCount || !C.PFileRec || DepName.empty()) return;
    if (Alt() && PlainIndexOf(DepName) >= 0) return;
    C.PFileRec->EnsureAlternateFileNames();
    // Appended, not sorted in: the indices held here stay valid.
    DepIndex = Alt()->AddWithEmptyDirItem(DepName, false);
    Visited.resize(size_t(std::max(1, AltCount())), 0);
  }

  void CheckMD5() {
    if (ExpectedMD5.size() != 32) return;
    C.CurrentActivity = acVerifying;
    THandleStream S(OutFd);
    S.Seek(0, soBeginning);
    struct TPoll {
      static void Step(TObject* Obj, int64_t Pos, bool& Stop) {
        auto* Self = reinterpret_cast<TRestore*>(Obj);
        Self->C.SetPosition(Pos);
        if (Self->Aborting()) Stop = true;
      }
    };
    // Only the file's own bytes: a member may reach past its end, and the
    // output is cut to the size at the end only.
    const AnsiString Got =
        CalcStreamMD5Hex(&S, reinterpret_cast<TObject*>(this), &TPoll::Step, 0, C.SrcSize);
    // An abort leaves the digest incomplete, so it is tested before the comparison; otherwise it
    // would count as a mismatch and start the second method.
    if (Aborting()) throw EQVFTPCanceled(u"Operation abgebrochen", QVNoEcho{});
    if (UTF8DecodeLenient(Got) != ExpectedMD5) {
      const UnicodeString Msg = u"MD5 checksum mismatch after restore: " + C.TheName;
      Log(Msg);
      throw ERestoreChecksumMismatch(Msg);
    }
    Log(u"MD5 verified successfully for " + C.TheName);
  }

  void LogProcessed() {
    if (!Detailed) return;
    UnicodeString Path = ArchivePath == C.Dest ? C.Source : ArchivePath;
    UnicodeString L = u"Processed zip#" + IntToStr(ZipIndex) + u", seq#" + IntToStr(Needed) +
                      u": " + PathForDisplay(Path);
    if (Restored <= SliceCount)
      L += u", copied " + IntToStr(Restored) + u"/" + IntToStr(SliceCount) + u" slices";
    Log(L + u" done=" + UnicodeString(Done ? u"True" : u"False") + u", dependsonseqnum=" +
        IntToStr(DepNum) + u", dependsonname=" + DepName);
  }

  // Each cycle applies the archive in hand, then picks and opens the next. In its first cycle the
  // second method applies nothing and only opens the archive at its start index; from then on it
  // checks the MD5 after each archive, and a mismatch ends the restore by exception.
  void MainLoop() {
    do {
      ++Cycle;
      ++C.UnzipPart;
      if (!Second || Cycle > 1) {
        ApplyArchive();
        if (Second) CheckMD5();
      }
      DepIndex = -1;
      if (!Second) EnsureDependencyListed();
      Done = Second ? (!C.PFileRec || ZipIndex >= AltCount())
                    : (Restored == SliceCount || !C.PFileRec || AltCount() == 0);
      if (!Second || Cycle > 1) LogProcessed();
      if (Done) break;
      CurrentName = Plain(RawName(ZipIndex));
      if (!Second) {
        ViaDep = false;
        const int32_t I = DepName.empty() ? -1 : DepIndex >= 0 ? DepIndex : PlainIndexOf(DepName);
        if (I >= 0) {
          Needed = DepNum;
          // A named dependency must be tried even if it was visited before, or PreviousCandidate
          // would skip it. The cycle limit at the end stops a chain whose names lead round in a
          // circle.
          Visited[size_t(I)] = 0;
          ZipIndex = I;
          ViaDep = true;
        } else {
          --Needed;
        }
      } else if (Cycle > 1) {
        ++Needed;
      }
      Wrapped = false;
      int32_t Steps = 0;
      for (int32_t Round = 0;; ++Round) {
        if (!Second) {
          if (!PreviousCandidate(Steps)) {
            Done = true;
            break;
          }
        } else if (Cycle > 1 && !NextCandidate()) {
          Done = true;
          break;
        }
        if (Detailed) {
          const UnicodeString Raw = RawName(ZipIndex), P = Plain(Raw);
          Log(u"Up Next: ZipNum=" + IntToStr(ZipIndex) + u", Name=" + Raw +
              (P != Raw ? u" = " + P : UnicodeString()));
        }
        if (ZipIndex < 0)
          Done = true;
        else
          OpenCandidate();
        if (Second && ZipIndex >= AltCount()) Done = true;
        if (Done || Second || FoundNum == Needed || Needed < 0) break;
        // Each pass of the search looks at another name; a chain longer than
        // the list cannot be walked.
        if (Round > 4 * (AltCount() + 2)) {
          Done = true;
          break;
        }
      }
      // A sound chain applies each of its archives once.
      if (Cycle > AltCount() + 2) Done = true;
    } while (!Done);
  }
};

} // namespace

// Needs an open archive. Trouble with the destination comes back as a Windows error, a failure of
// the restore itself as an exception; once the output was to be created, Finish runs before either
// leaves.
int64_t TFileCopyClass::HandlePartialExtraction(bool SecondTry) {
  if (!dmZIPPackages || !dmZIPPackages->Active())
    throw Exception(u"No archive open to restore " + PathForDisplay(TheName) + u" from");
  TRestore R(*this, SecondTry);
  const UnicodeString DestAtStart = Dest;
  int64_t Result = 0;
  R.Detailed =
      ProgramSettings.FLogSyntheticDetails || SrcSize >= DetailedRestoreFromSize || SecondTry;
  if (DstIsFTP) throw Exception(u"Cannot restore via Internet Protocol.");
  // Chain members come from the source's own folder: fetching them through
  // a traverser or an external tool is not part of this build.
  if (SrcIsFTP)
    throw ERunException(u"Restoring from an Internet folder is not available in this version: " +
                        PathForDisplay(Source));
  if (ExternalToolManager)
    throw ERunException(
        u"Restoring through an external copying tool is not available in this version: " +
        PathForDisplay(Source));
  R.ArchiveAtStart = dmZIPPackages->CurrentFileName;
  R.ArchivePath = R.ArchiveAtStart;
  // Comes before the slice count, which depends on the slice size read here.
  R.ReadComment(true);
  if (!SecondTry) R.ReadExpectedMD5();
  R.SliceCount = int32_t(CalcMD5SliceCount(SrcSize, R.SliceSize));
  if (R.Detailed)
    Log(u"Restoring " + PathForDisplay(TheName) + u", size:" + IntToStr(SrcSize) +
        u", slicecount:" + IntToStr(R.SliceCount) + u", slicesize:" + IntToStr(R.SliceSize) +
        u", sequence ID:" + UIntToStr(R.ExpectedID) + u", MD5: " + R.ExpectedMD5);
  // Rounded up to whole bytes: 10 slices need 2.
  R.Map.assign(size_t((int64_t(R.SliceCount) + 7) / 8), 0);
  CurrentActivity = acUnzipping;
  UnzipPart = 0;
  R.Visited.assign(size_t(std::max(1, R.AltCount())), 0);

  // Closes what is open and deals with an unfinished output: an empty one is deleted, one with
  // data is moved to the .uncertainrestore name. An empty OutName tells it that there is no output
  // to touch.
  auto Finish = [&] {
    dmZIPPackages->CloseArchive(false, false);
    if (R.OutFd >= 0) {
      close(R.OutFd);
      R.OutFd = -1;
    }
    if (!R.Completed && !R.OutName.empty()) {
      const int64_t Size = FileSizeOrMinus(R.OutName);
      if (Size <= 0) {
        DeleteFileLong(R.OutName);
      } else if (MoveFileLong(R.OutName, TheActualFileNameAtDest + u".uncertainrestore")) {
        Log(u"Error - downloaded file saved as " + PathForDisplay(TheActualFileNameAtDest) +
            u".uncertainrestore");
        Log(u"");
      }
    }
    Dest = DestAtStart;
    CurrentActivity = acCopying;
  };

  R.CreateOutput();
  Total = SrcSize;
  if (R.OutFd < 0) {
    // errno is still that of CreateOutput, so no call may come in between.
    Result = int64_t(WinErrorFromErrno(errno));
    Log(u"Fehler beim Erstellen: " + PathForDisplay(TheActualFileNameAtDest) + u" (" +
        SysErrorMessage(Result) + u")");
    DstError = true;
    Sink->AddWritingErrors(1);
    ErrorWas = ewDestination;
    // This name was not created here, and Finish would otherwise delete or move whatever bears it.
    R.OutName.clear();
    Finish();
    return Result;
  }

  try {
    if (!PFileRec || R.AltCount() == 0) {
      R.ZipIndex = 0;
    } else if (!SecondTry) {
      R.ZipIndex = R.AltCount() - 1;
      for (int32_t I = R.AltCount() - 1; I >= 0; --I)
        if (R.RawName(I) == R.SourceName()) {
          R.ZipIndex = I;
          break;
        }
    } else {
      bool BaseSeen = false;
      for (int32_t I = R.AltCount() - 1; I >= 0; --I) {
        const PDirType D = R.ItemAt(I);
        if (!D) continue;
        // Going down the list, the lowest entry with the expected ID becomes the start. Entries
        // without an ID are taken only until a base of the chain has been seen.
        if (D->SeqID == R.ExpectedID) {
          R.ZipIndex = I;
          if (D->DependsOn == -1 || (D->SeqNum == 0 && D->CPKind == 6)) BaseSeen = true;
        } else if (D->SeqID == 0 && !BaseSeen) {
          R.ZipIndex = I;
        }
      }
    }
    R.MainLoop();

    // Without a recorded MD5 the slice count is the only proof of completeness; with one, CheckMD5
    // decides.
    if (R.ExpectedMD5.empty() && R.Restored != R.SliceCount) {
      const UnicodeString Msg = u"Restore error, restored slices: " + IntToStr(R.Restored) +
                                u" of " + IntToStr(R.SliceCount) + u" (slice size: " +
                                IntToStr(R.SliceSize) + u")";
      Log(Msg);
      throw Exception(Msg);
    }
    // The last slice may have been written beyond the file's size, so the excess is cut off before
    // the final check.
    struct stat St {};
    if (fstat(R.OutFd, &St) == 0 && St.st_size > SrcSize && ftruncate(R.OutFd, SrcSize) != 0)
      throw EWriteError(u"Stream write error");
    R.CheckMD5();
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (fsync(R.OutFd) != 0) throw EWriteError(u"Stream write error");
    R.Completed = true;
    close(R.OutFd);
    R.OutFd = -1;
    if (OrigStat)
      SetFileTimesLong(R.OutName, OrigStat->LastWriteTime, OrigStat->CreationTime,
                       OrigStat->LastAccessTime, true);
  } catch (const std::exception& E) {
    if (const auto* X = dynamic_cast<const Exception*>(&E))
      Log(u"Exception: " + X->Message() + u".");
    Finish();
    throw;
  }

  // Put in place: what is at the destination goes as the profile says,
  // then the restored file takes the name.
  Dest = OriginalDest;
  if (!Dst) Dst = MakeFileObject();
  Dst->Name = Dest;
  DestExistenceChecked = false;
  // Kept across HandleDestinationFile and put back, so that the rename goes to the name from which
  // the working name was built.
  const UnicodeString FinalName = TheActualFileNameAtDest;
  Result = HandleDestinationFile(Dst, true, false, false);
  TheActualFileNameAtDest = FinalName;
  Dst.reset();
  if (Result == 0 && DontCopy) {
    // The destination is to stay as it is after all.
    DeleteFileLong(R.OutName);
    R.OutName.clear();
  } else if (Result == 0) {
    if (!MoveFileExNoRedir(R.OutName, FinalName, MOVEFILE_REPLACE_EXISTING)) {
      Result = GetLastError();
      // A result of 0 would report success, so a failed rename without a usable code becomes
      // access denied.
      if (Result == 0 || Result == ERROR_ALREADY_EXISTS) Result = ERROR_ACCESS_DENIED;
      ErrorWas = ewDestination;
      Log(u"Could not rename restored file to " + PathForDisplay(FinalName) + u": Error " +
          IntToStr(Result) + u" (" + SysErrorMessage(Result) + u")");
      Log(u"");
      // Makes Finish keep the restored file under the .uncertainrestore name instead of leaving it
      // under the working name.
      R.Completed = false;
    }
  } else {
    R.Completed = false;
  }
  Finish();
  return Result;
}

// Runs the first method and, only when its output has the wrong MD5, the second. Any other
// exception goes to the caller, and so does a second mismatch.
int64_t TFileCopyClass::RestorePartialBackup() {
  if (PFileRec) {
    PFileRec->EnsureAlternateFileNames();
    TAlternateFileNames* Alt = PFileRec->GetAlternateFileNames();
    if (Alt->Count() == 0) Alt->AddWithEmptyDirItem(PFileRec->GetRightOriginalName(false), true);
  }
  // Taken now because the first attempt closes the archive, and the retry has to open it again.
  const UnicodeString Archive = dmZIPPackages->CurrentFileName;
  try {
    return HandlePartialExtraction(false);
  } catch (const ERestoreChecksumMismatch&) {
  }
  DeleteFileLong(TheActualFileNameAtDest + u".uncertainrestore");
  Log(u"\n********\nRETRYING THE RESTORE WITH DIFFERENT METHOD\n********");
  if (!dmZIPPackages->OpenArchive(Archive, dmZIPPackages->Password(), caAES_256))
    throw Exception(u"Cannot open " + PathForDisplay(Archive) + u": " +
                    dmZIPPackages->LastErrorMsg);
  return HandlePartialExtraction(true);
}
