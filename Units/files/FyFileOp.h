// File operations on lists of files and folders in one call (copy, move,
// delete, rename), with deletion into the recycle bin, and RecycleAndWait,
// through which the run engine recycles deleted files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Classes.h"
#include "SysUtils.h"

enum TFyFileOperationOption : uint8_t {
  fopAllowUndo,
  fopConfirmMouse,
  fopFilesOnly,
  fopNoConfirmation,
  fopNoConfirmMkDir,
  fopRenameOnCollision,
  fopSilent,
  fopSimpleProgress,
  fopNoErrorUI
};
// Bit n for option n.
using TFyFileOperationOptions = uint16_t;
constexpr TFyFileOperationOptions FyOpt(TFyFileOperationOption O) {
  return static_cast<TFyFileOperationOptions>(1u << O);
}

// The operation codes and flags of the operation record.
constexpr uint32_t FO_MOVE = 1, FO_COPY = 2, FO_DELETE = 3, FO_RENAME = 4;
constexpr uint32_t FOF_MULTIDESTFILES = 0x1, FOF_WANTMAPPINGHANDLE = 0x20,
                   FOF_NO_CONNECTED_ELEMENTS = 0x2000;

QV_DECLARE_EXCEPTION(FyLibException, Exception)

// Items joined by Separator, then Suffix after the last; an empty list gives
// Suffix alone.
UnicodeString JoinWithNulls(const TStrings& Items, const UnicodeString& Separator,
                            const UnicodeString& Suffix);

class TFyFileOperation : public TObject {
public:
  explicit TFyFileOperation(TObject* AOwner = nullptr);
  ~TFyFileOperation() override;
  TFyFileOperation(const TFyFileOperation&) = delete;
  TFyFileOperation& operator=(const TFyFileOperation&) = delete;

  void Clear();
  // Each raises FyLibException "File operation failed" at the first item
  // that fails, with its error as the thread's last error; items before it
  // stay done.
  void Copy() { DoFileOperation(FO_COPY); }
  void Move() { DoFileOperation(FO_MOVE); }
  void Delete() { DoFileOperation(FO_DELETE); }
  void Rename() { DoFileOperation(FO_RENAME); }

  TStringList& Sources() { return *fSources; }
  TStringList& Destinations() { return *fDestinations; }
  void SetSources(const TStrings& L) { fSources->Assign(L); }
  void SetDestinations(const TStrings& L) { fDestinations->Assign(L); }
  TFyFileOperationOptions Options = FyOpt(fopAllowUndo);
  UnicodeString Title;
  bool WantMappingHandle = false;
  void* NameMappings = nullptr;
  bool Aborted() const { return fAborted; }
  // The flags of the operation record for the current lists and options.
  uint32_t OperationFlags() const;

private:
  void DoFileOperation(uint32_t Operation);
  bool fAborted = false;
  std::unique_ptr<TStringList> fDestinations, fSources;
};

// Called with the thread's total recycle wait in seconds; false stops the
// wait.
using TRecycleBusyCallback = std::function<bool(double WaitSeconds)>;

// Moves Path into the recycle bin. True unless the operation was aborted;
// WaitRounds gets the 100 ms rounds waited afterwards. Raises FyLibException
// when the item cannot be recycled (the reason as the thread's last error).
bool RecycleAndWait(const UnicodeString& Path, int32_t& WaitRounds,
                    const TRecycleBusyCallback& Callback);
// The seconds RecycleAndWait waited in this thread so far.
double RecycleDelayTotal();
// Forgets the calling thread's watched operations and its total delay.
void ResetRecycleWait();
