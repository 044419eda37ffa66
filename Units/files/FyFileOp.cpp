/*
 * Runs one copy, move, delete or rename over a list of sources, item after item, on the calling
 * thread. Copy, Move, Delete and Rename all end in DoFileOperation, which works out each target,
 * refuses one that already exists and turns the first failure into an exception through Fail.
 * RecycleAndWait is such a deletion of a single path with undo allowed.
 */
#include "FyFileOp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "RecycleBin.h"
#include "WinErrors.h"

namespace {

// Indexed by option number, so the order must follow TFyFileOperationOption: fopAllowUndo, number
// 0, yields 0x40.
const uint32_t OptionFlags[] = {0x40, 0x2, 0x80, 0x10, 0x200, 0x8, 0x4, 0x100, 0x400};

thread_local double ThreadRecycleDelay = 0;

[[noreturn]] void Fail(int Errno) {
  SetLastErrorFromErrno(Errno);
  throw FyLibException(u"File operation failed");
}

namespace fs = std::filesystem;

void CheckEc(const std::error_code& Ec) {
  if (Ec) Fail(Ec.value());
}

// Where Source goes: into the destination when that is an existing folder
// (or the one destination of several sources), else to the destination that
// pairs with it.
std::string TargetFor(const std::string& Source, const TStringList& Dests, int32_t Index,
                      int32_t SourceCount) {
  // Equal counts pair source i with destination i; otherwise the first destination takes them all.
  // Sources "/a/x" and "/a/y" with the one destination "/d" go to "/d/x" and "/d/y", whether or
  // not "/d" exists.
  std::string D = Native(Dests.Strings(Dests.Count() == SourceCount ? Index : 0));
  std::error_code Ec;
  if (Dests.Count() != SourceCount || fs::is_directory(fs::symlink_status(D, Ec)))
    return (fs::path(D) / fs::path(Source).filename()).string();
  return D;
}

// lstat does not follow links, so a dangling link also counts as present and blocks the target.
bool Exists(const std::string& P) {
  struct stat St {};
  return lstat(P.c_str(), &St) == 0;
}

} // namespace

UnicodeString JoinWithNulls(const TStrings& Items, const UnicodeString& Separator,
                            const UnicodeString& Suffix) {
  UnicodeString R;
  for (int32_t i = 0; i < Items.Count(); ++i) {
    if (i > 0) R += Separator;
    R += Items.Strings(i);
  }
  return R + Suffix;
}

TFyFileOperation::TFyFileOperation(TObject* AOwner)
    : fDestinations(std::make_unique<TStringList>()), fSources(std::make_unique<TStringList>()) {
  (void)AOwner;
}

TFyFileOperation::~TFyFileOperation() = default;

void TFyFileOperation::Clear() {
  fSources->Clear();
  fDestinations->Clear();
}

uint32_t TFyFileOperation::OperationFlags() const {
  uint32_t F = FOF_NO_CONNECTED_ELEMENTS;
  // With the default settings and at most one destination the result is 0x2040: 0x2000 is always
  // set and bit 0 adds 0x40.
  for (unsigned i = 0; i < sizeof OptionFlags / sizeof OptionFlags[0]; ++i)
    if (Options & (1u << i)) F |= OptionFlags[i];
  if (WantMappingHandle) F |= FOF_WANTMAPPINGHANDLE;
  if (fDestinations->Count() > 1) F |= FOF_MULTIDESTFILES;
  return F;
}

void TFyFileOperation::DoFileOperation(uint32_t Operation) {
  SetLastError(0);
  fAborted = false;
  NameMappings = nullptr;
  const int32_t n = fSources->Count();
  // Checked before the first item, so lists that do not fit the operation change nothing on disk.
  // A rename needs one destination for each source; a deletion needs none.
  if ((Operation != FO_DELETE && fDestinations->Count() == 0) ||
      (Operation == FO_RENAME && fDestinations->Count() != n))
    Fail(EINVAL);
  for (int32_t i = 0; i < n; ++i) {
    const std::string Src = Native(fSources->Strings(i));
    if (Src.empty()) Fail(EINVAL);
    std::error_code Ec;
    switch (Operation) {
    case FO_DELETE: {
      if (Options & FyOpt(fopAllowUndo)) {
        int Err = 0;
        if (!MoveToTrash(Src, nullptr, Err)) Fail(Err);
      } else {
        // remove_all treats a missing path as success, so this status query is what reports a
        // source that does not exist.
        const fs::file_status St = fs::symlink_status(Src, Ec);
        CheckEc(Ec);
        if ((Options & FyOpt(fopFilesOnly)) && St.type() == fs::file_type::directory) continue;
        fs::remove_all(Src, Ec);
        CheckEc(Ec);
      }
      break;
    }
    case FO_RENAME:
    case FO_MOVE: {
      const std::string Dst = Operation == FO_RENAME ? Native(fDestinations->Strings(i))
                                                     : TargetFor(Src, *fDestinations, i, n);
      // Never replaces what is there.
      if (Exists(Dst)) Fail(EEXIST);
      if (rename(Src.c_str(), Dst.c_str()) != 0) {
        // rename cannot cross file systems. Only a move falls back to copying, and the source is
        // removed after the copy has succeeded, so a failed copy leaves it in place.
        if (errno != EXDEV || Operation == FO_RENAME) Fail(errno);
        fs::copy(Src, Dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, Ec);
        CheckEc(Ec);
        fs::remove_all(Src, Ec);
        CheckEc(Ec);
      }
      break;
    }
    case FO_COPY: {
      const std::string Dst = TargetFor(Src, *fDestinations, i, n);
      if (Exists(Dst)) Fail(EEXIST);
      fs::copy(Src, Dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, Ec);
      CheckEc(Ec);
      break;
    }
    default:
      Fail(EINVAL);
    }
  }
}

bool RecycleAndWait(const UnicodeString& Path, int32_t& WaitRounds,
                    const TRecycleBusyCallback& Callback) {
  (void)Callback;
  WaitRounds = 0;
  TFyFileOperation Op;
  Op.Sources().Add(Path);
  Op.Options =
      FyOpt(fopAllowUndo) | FyOpt(fopNoConfirmation) | FyOpt(fopSilent) | FyOpt(fopNoErrorUI);
  Op.Delete();
  // The Trash move is finished when Delete returns: no helper threads are
  // left to wait for, so there are no wait rounds and the delay stays.
  return !Op.Aborted();
}

double RecycleDelayTotal() {
  return ThreadRecycleDelay;
}

void ResetRecycleWait() {
  ThreadRecycleDelay = 0;
}
