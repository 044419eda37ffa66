// The block-level partial-update state of one copier: the slice digests of
// the source (made while it is copied) and of the base version of the
// destination (from the database of file states or the working copy), and
// the per-slice decisions of the transfer loop: a slice whose digests match
// is skipped, any other is written.
#pragma once

#include <cstdint>
#include <memory>

#include "QVNiftyClasses.h"
#include "SysUtils.h"

class TFileCopyClass;
class TCopySink;
class TFileListEntry;
class tQVFolderTraverse;

struct TPartialUpdateLogic {
  std::unique_ptr<TDBByteArray> SrcMD5, DstMD5;
  int64_t SliceCount = 0;
  int64_t MD5DataLength = 0;
  int64_t MD5SliceSize = 0; // 0 = not chosen yet
  int64_t MD5ForFileSize = 0;
  // The row whose source digests SrcMD5 holds after a copy (nullptr: none).
  TFileListEntry* SrcMD5Entry = nullptr;
  uint32_t SequenceID = 0, SeqNum = 0;
  TCopySink* Sink = nullptr;
  TFileCopyClass* Copier = nullptr;
  int64_t SliceNumber = 0;
  bool UsePartial = false;
  bool CreateMD5Data = false;
  bool RecalcSrcMD5 = false;
  bool SrcMD5Known = false;
  bool DstMD5Valid = false;
  bool RemoteMD5Source = false;
  bool NeedDstData = false;
  bool WriteAll = false;
  bool WriteThisSlice = true;
  int32_t Kind = 6;
  int32_t DesiredKind = 0, MaxDistanceDays = 0;
  int32_t DependsOnSeqNum = -1;
  UnicodeString DependsOnName;
  TDateTime LastMD5Date = 0;
  int32_t LastMD5Kind = 0;
  // The slice handling of this copy is done elsewhere; only the written
  // counter moves.
  bool Disabled = false;
  bool CopyingL2R = false;
  UnicodeString NotPartialReason;
  int64_t SlicesWritten = 0, SlicesSkipped = 0;
  std::unique_ptr<TDBBooleanArray> WrittenSlices;
  // The remote service's digests: the answer they came from, and the
  // seconds waited for that file's (kept across the attempts of one file).
  UnicodeString RemoteMD5FileName;
  int32_t RemoteMD5WaitedSeconds = 0;
  // The digests of the destination came from the remote service.
  bool DstFromRemoteService = false;

  void Init(TCopySink* ASink, TFileCopyClass* ACopier);
  void Reset(bool LeftToRight);
  void Finalize();
  void ComputeSliceSize(int64_t Size);
  // Before the transfer loop: one slice per step while digests are made.
  void PrepareSlices(int64_t& UseBufSize, int64_t DstSize, int64_t Total);
  // Per step: hashes the step's bytes into their slot and decides
  // WriteThisSlice. A short step other than the last raises. Digest, when
  // given, is the MD5 of the step's bytes, already computed.
  void CheckSlice(const void* Buffer, int64_t Position, int64_t Count, int64_t DstSize,
                  bool IsDstData, const uint8_t* Digest = nullptr);
  static bool SlicesMatch(const uint8_t* A, const uint8_t* B);
  void SliceWritten(int64_t Position, int64_t Count);
  void SliceSkipped(int64_t Count);
  void CreateWrittenSlicesMap();
  // The start of the nearest slice before X written in this copy (0: none).
  int64_t PreviousWrittenSliceBefore(int64_t X);
  // The name tag of the version being written; empty without digests.
  UnicodeString IncrementalTag(int32_t KindForTag) const;
  // After an upload that wrote a version of Row: deletes the versions that
  // no kept version needs, by the profile's rules, under the database lock.
  // Name is the file's path below the right base as the database knows it,
  // RightFolder the folder of the versions, VolIdx the database's volume of
  // the right side. Nothing goes when the list of versions cannot be
  // trusted; a failed deletion does not stop the others.
  void RemoveOldIncrementals(TFileListEntry* Row, const UnicodeString& Name,
                             const UnicodeString& RightFolder, int32_t VolIdx,
                             tQVFolderTraverse* Traverser);
};
