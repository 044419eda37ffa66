// The transfer driver of the remote traverser: one object per QVGet or
// QVPut, shared by the attempt loop, the finishing steps and split parts.
// Not for users outside the remote traverser.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "DozeRARTraverser.h"

// Bits of TQVTransferOptions::OpFlags.
constexpr int32_t ofDestExists = 1;
constexpr int32_t ofVerify = 2;
constexpr int32_t ofRetryOnVerifyFailure = 4;
constexpr int32_t ofNoSizeCheck = 8;
constexpr int32_t ofDetectParts = 16;
constexpr int32_t ofFindParts = 32;
constexpr int32_t ofNeverSkipParts = 64;

namespace remote_transfer {

constexpr int64_t MinSplitSize = 10485760;
constexpr int32_t MaxParts = 9999;
// A resumable work file is continued only beyond this size.
constexpr int64_t MinResumable = 102400;
// Progress beyond this since the last start resets the retry count.
constexpr int64_t ProgressResetsRetries = 60000;
constexpr int32_t MaxPartTries = 6;

// Answers of TdmDozeRAR_Base::FTPRenameUnlessTaken.
constexpr int32_t Renamed = 1;
constexpr int32_t RenamedWorkStays = 2;
constexpr int32_t NameTaken = 0;
constexpr int32_t NoRenameUnlessTaken = -1;

// Comparison results.
constexpr int64_t Identical = 0;
constexpr int64_t Differs = 32767;
constexpr int64_t Cancelled = 32766;

// The program-wide FTPRetries, at least 2.
int32_t TransferRetries();
// The part name of part Number of a file of Total bytes.
std::string PartName(const std::string& Path, int64_t Total, int32_t Number);
// A work name of the program's own beside Path, short enough beside a name
// of 255 bytes; Ext ends it.
std::string WorkNameBeside(const std::string& Path, const char* Ext);

} // namespace remote_transfer

// A window of Length bytes (-1: open-ended) from Start of another stream,
// not owned. Sequential reads and writes pass straight through; the other
// stream is sought only when the window's position moved, so a stream that
// cannot seek serves a transfer that never goes back.
class TTransferWindow : public TStream {
public:
  TTransferWindow(TStream& Main, int64_t Start, int64_t Length, int64_t Filled = 0);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override;
  // Shortens what was written (the other stream too, where it can).
  void SetSize(int64_t NewSize) override;

private:
  bool Reach();
  TStream& FMain;
  int64_t FStart, FLength, FPos = 0, FFilled = 0;
  int64_t FMainAt;
};

class TRemoteTransfer {
public:
  TRemoteTransfer(tQVFTPFolderTraverse& T, const TQVTransferOptions& O);

  // Source from its position to its end as the server file Path; false
  // when it went as split parts.
  bool Put(TStream& Source, const std::string& Path, const UnicodeString& Shown);
  // The server file Path into Dest from its position (or, appending, after
  // what Dest holds).
  void Get(const std::string& Path, TStream& Dest, const UnicodeString& Shown);
  // After Put: the file under its name as the server answered for it after
  // the last write, with the time set; Known false when the adapter did
  // not tell (the name is then asked about).
  TdmDozeRAR_Base::TPutAnswer Placed;
  // After Put: the time the server lists for the file is that of the bytes
  // sent, as the server confirmed (TPutAnswer::VersionConfirmed).
  bool VersionConfirmed = false;

  // An upload window's file (QVPutQueued): the checks of Put and PutWhole
  // before the first byte; false where the file must go by Put. Work is
  // its work name, noted as begun by the window (all its files in one
  // note) before its first request; Replaces: a file has the name.
  bool QueueForWindow(int64_t Size, const std::string& Path, const UnicodeString& Shown,
                      std::string& Work, bool& Replaces);
  // A replacing file the window left whole under Work put in place as
  // PutWhole puts its work file: only over the file the run listed.
  void PlaceWindowed(const std::string& Work, const std::string& Path);
  // The failure of a file of the window as Put would have raised it.
  std::exception_ptr WindowRefusal(const TdmDozeRAR_Base::TPutWindowFile& F);
  // After the window: the work file's note struck off where it is known
  // to stand no more (placed, or gone); into Ends where given, for the
  // window to strike off together.
  void WindowEnded(const std::string& Work, const std::string& Path, bool Placed, bool WorkGone,
                   std::vector<std::string>* Ends = nullptr);

private:
  // ---- one file ----
  // Uploads Src (a window from 0) as Path through a work name, checks,
  // verifies and renames it into place. Base: the file Path holds now,
  // when the offer of a block-level update applies to it.
  void PutWhole(TStream& Src, const std::string& Path, bool DestExists,
                const TQVFTPListItem* Base = nullptr);
  // A block-level update offered for Path: the interim name its old file
  // was renamed to, or empty (the offer's NotUsed says why).
  std::string SliceInterim(const std::string& Path, const TQVFTPListItem& Old);
  // The name the old file of Path (of BaseSize bytes) has during an update.
  static std::string SliceInterimName(const std::string& Path, int64_t BaseSize);
  // One attempt: rounds until the adapter's upload returned; Partial
  // writes only the changed slices into the work file.
  void PutAttempt(TStream& Src, const std::string& Work, bool Resumable, bool Partial);
  // Downloads Path into Out, checks its size and, when asked, its bytes;
  // Retried: this is the one more copy after a difference.
  void GetWhole(const std::string& Path, TTransferWindow& Out, int64_t Expected,
                bool Retried = false);
  void GetAttempt(const std::string& Path, TTransferWindow& Out);
  // One round of an attempt: Move runs from Offset; false when it failed
  // and another round is to go (from the Offset then set).
  bool Round(const std::string& Name, int64_t& Offset, const std::function<void()>& Move,
             const std::function<int64_t()>& Have);
  // After a failed round: whether and from where the next round goes.
  bool RetryNow(const std::exception& E, const std::string& Name, int64_t& Offset,
                const std::function<int64_t()>& Have);
  // Logs a copy of the wrong size; raises on the last attempt that may
  // decide so.
  void WrongSize(int64_t Size, int32_t Attempt);
  // The size of a server file, -1 when it is not there or cannot be asked.
  int64_t RemoteSize(const std::string& Path);
  // Raises when the copy is not found under Path: the server stored it
  // under a name of its own, which is removed when it is plainly this copy.
  void CheckStoredName(const std::string& Path);
  // Sleeps Ms in steps of 100 ms; raises the cancel when the run aborts.
  void Wait(int32_t Ms);
  void CancelIfAborting();
  void Log(const UnicodeString& Line);

  // ---- finishing ----
  // Compares the server file Path with Local (a window from 0):
  // Identical, Differs or Cancelled; other failures raise.
  int64_t Compare(const std::string& Path, TStream& Local, int64_t Size);
  // Logs a refusal, keeps it in FRenameError and answers false.
  bool TryRename(const std::string& From, const std::string& To);
  // Raises the side's own failure of the last refused rename, with its
  // kind ("Übertragungsfehler" when the side gave none).
  [[noreturn]] void RaiseRenameFailure();
  // Whether the last refused rename may pass when tried again: not when
  // the side said that repeating cannot cure it (a lock can pass).
  bool RenameRefusalMayPass() const;
  // True when the server file Path holds the bytes of Local; a comparison
  // that failed or was stopped raises.
  bool Verified(const std::string& Path, TStream& Local, int64_t Size);
  bool RenameIntoPlace(const std::string& Work, const std::string& Path, bool& DestExists);
  // Runs Attempt until it places the file, again while its refusal may
  // pass; raises the last refusal.
  void RenameRetrying(const std::function<bool()>& Attempt);
  // The work file renamed to Path by the adapter's rename that never
  // replaces: Renamed, RenamedWorkStays, NameTaken (nothing changed) or
  // NoRenameUnlessTaken (nothing sent); raises the last refusal.
  int32_t PlaceUnlessTaken(const std::string& Work, const std::string& Path);
  // Whether Path holds the file the run's listing saw there, or nothing, or
  // the listing saw nothing there (no request then).
  bool StillAsListed(const std::string& Path);
  // Removes the work file; false when the server did not.
  bool Drop(const std::string& Work);

  // ---- split parts ----
  int64_t PartSize(int64_t Total);
  void PutParts(TStream& Src, const std::string& Path, int64_t Total, int64_t Part);
  // A part already on the server with the same bytes.
  bool PartIsThere(const std::string& Part, TStream& Window, int64_t Length);
  // The first part of the split file Path stands for, or empty.
  std::string FindFirstPart(const std::string& Path, int64_t& Total);
  void GetParts(const std::string& First, int64_t Total, TTransferWindow& Out);

  tQVFTPFolderTraverse& FT;
  TQVTransferOptions FO;
  TdmDozeRAR_Base& FA;
  const int32_t FRetries;
  UnicodeString FShown;
  std::exception_ptr FRenameError;
  // Where the bytes of the file in hand begin in the whole transfer (the
  // offset of a part); progress is reported from there.
  int64_t FBase = 0;
  int64_t FExpected = -1;
  bool FCanResume = false;
  // The side has found it cannot set times: the copy keeps the server's.
  bool FKeepServerTime = false;
  // No file had the name as the transfer began.
  bool FNameWasFree = false;
  int32_t FInnerRetries = 0;
  int64_t FBestProgress = -1;
  bool FNeedsRename = false;
  bool FTransferOK = false;
};
