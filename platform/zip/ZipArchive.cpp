/*
 * Wraps a libzip handle so that members can be added, deleted, listed and read, with changes
 * reaching the disk only at a commit. Open builds the handle over a source from
 * ZipArchiveFileSource and makes the queue that supplies file members; adding and deleting only
 * record work in the handle and set FPending. Close runs zip_close between the queue's BeginCommit
 * and EndCommit, while libzip calls back for progress and cancellation. A failed Close keeps the
 * handle and its changes; after a successful one the archive must be opened again, which Commit
 * does. Discard drops the handle with whatever was pending.
 */
#include "ZipArchive.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <zip.h>

#include <cstring>

#include "Beneath.h"
#include "ZipSources.h"

namespace {

std::string ErrorText(zip_error_t* E) {
  return E ? std::string(zip_error_strerror(E)) : std::string("unknown zip error");
}

std::string ArchiveError(zip_t* Z) {
  return ErrorText(zip_get_error(Z));
}

uint16_t MethodOf(TZipCrypto C) {
  switch (C) {
  case TZipCrypto::None:
    return ZIP_EM_NONE;
  case TZipCrypto::PkzipClassic:
    return ZIP_EM_TRAD_PKWARE;
  case TZipCrypto::AES128:
    return ZIP_EM_AES_128;
  case TZipCrypto::AES192:
    return ZIP_EM_AES_192;
  case TZipCrypto::AES256:
    return ZIP_EM_AES_256;
  }
  return ZIP_EM_NONE;
}

void ProgressTrampoline(zip_t*, double Done, void* Self);
int CancelTrampoline(zip_t*, void* Self);

} // namespace

struct TZipArchiveAccess {
  static void Progress(TZipArchive& A, double Done) {
    // A true answer from the callback means stop. The flag is only ever raised here, so a later
    // false does not take a cancel back; Close lowers it before each attempt.
    if (A.Progress && A.Progress(Done)) A.FCancelled = true;
  }
  static bool Cancelled(const TZipArchive& A) { return A.FCancelled; }
};

namespace {

void ProgressTrampoline(zip_t*, double Done, void* Self) {
  TZipArchiveAccess::Progress(*static_cast<TZipArchive*>(Self), Done);
}

int CancelTrampoline(zip_t*, void* Self) {
  return TZipArchiveAccess::Cancelled(*static_cast<TZipArchive*>(Self)) ? 1 : 0;
}

} // namespace

// Sources below a side's base are read through its descriptors.
TZipArchive::TZipArchive()
    : FOpener([](const std::string& P) { return BeneathOpen(P, O_RDONLY | O_CLOEXEC); }) {}

TZipArchive::~TZipArchive() {
  Discard();
}

void TZipArchive::SetSourceOpener(std::function<int(const std::string&)> Opener) {
  FOpener = std::move(Opener);
}

// Pending changes of an archive already open are dropped first, even when the new open then fails;
// after a failure nothing is open.
bool TZipArchive::Open(const std::string& Path, bool Create, std::string& Err) {
  Discard();
  FPath = Path;
  zip_error_t E;
  zip_error_init(&E);
  zip_source_t* Src = ZipArchiveFileSource(Path, &E);
  if (Src) {
    FZip = zip_open_from_source(Src, Create ? ZIP_CREATE : 0, &E);
    // libzip takes the source over only when the open succeeds, so a failed open leaves it to be
    // freed here.
    if (!FZip) zip_source_free(Src);
  }
  if (!FZip) {
    NoteError(&E);
    Err = ErrorText(&E);
    zip_error_fini(&E);
    return false;
  }
  zip_error_fini(&E);
  FQueue = std::make_unique<TZipMemberQueue>(FOpener);
  Register();
  if (!FReadPassword.empty()) zip_set_default_password(FZip, FReadPassword.c_str());
  FPending = false;
  return true;
}

void TZipArchive::Register() {
  // Progress is reported in steps of about 0.1 percent. Both callbacks keep this pointer, so the
  // object must stay at its address while the archive is open.
  zip_register_progress_callback_with_state(FZip, 0.001, ProgressTrampoline, nullptr, this);
  zip_register_cancel_callback_with_state(FZip, CancelTrampoline, nullptr, this);
}

void TZipArchive::SetReadPassword(const std::string& Password) {
  FReadPassword = Password;
  // An empty password clears libzip's default. The stored copy lets Open apply it again, so it
  // survives the reopening in Commit.
  if (FZip) zip_set_default_password(FZip, Password.empty() ? nullptr : Password.c_str());
}

namespace {

bool SetUp(zip_t* Z, zip_int64_t Idx, const TZipAddOptions& O, std::string& Err) {
  if (O.Comment.size() > 0xFFFF) {
    Err = "comment too long";
    return false;
  }
  const bool Store = O.Level <= 0;
  // Level 0 or below stores, and anything above 9 deflates at 9. An MTime of 0 becomes the current
  // time. The Unix mode goes into the upper 16 attribute bits and the DOS attributes into the
  // lower: mode 0100644 with 0x20 gives 0x81A40020.
  if (zip_set_file_compression(Z, Idx, Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                               Store ? 0 : zip_uint32_t(O.Level > 9 ? 9 : O.Level)) != 0 ||
      zip_file_set_mtime(Z, Idx, O.MTime ? O.MTime : time(nullptr), 0) != 0 ||
      zip_file_set_external_attributes(Z, Idx, 0, ZIP_OPSYS_UNIX,
                                       (O.UnixMode << 16) | (O.DosAttributes & 0xFFFF)) != 0 ||
      zip_file_set_comment(Z, Idx, O.Comment.empty() ? nullptr : O.Comment.data(),
                           zip_uint16_t(O.Comment.size()), ZIP_FL_ENC_UTF_8) != 0) {
    Err = ArchiveError(Z);
    return false;
  }
  if (O.Crypto != TZipCrypto::None &&
      zip_file_set_encryption(Z, Idx, MethodOf(O.Crypto), O.Password.c_str()) != 0) {
    Err = ArchiveError(Z);
    return false;
  }
  return true;
}

// Takes Src over whatever the outcome: it is freed here until zip_file_add succeeds, and from then
// on it belongs to the archive, which is why the SetUp failure path does not free it.
bool AddSource(zip_t* Z, zip_source_t* Src, const std::string& Name, const TZipAddOptions& O,
               std::string& Err) {
  // A member of that name goes first and the new one is added beside it:
  // libzip 1.7 crashes when the comment of a member replaced in place is
  // set.
  const zip_int64_t Old = zip_name_locate(Z, Name.c_str(), ZIP_FL_ENC_UTF_8);
  if (Old >= 0 && zip_delete(Z, zip_uint64_t(Old)) != 0) {
    Err = ArchiveError(Z);
    zip_source_free(Src);
    return false;
  }
  const zip_int64_t Idx = zip_file_add(Z, Name.c_str(), Src, ZIP_FL_ENC_UTF_8);
  // A failed add leaves the old member as it was.
  auto KeepOld = [&] {
    if (Old >= 0) zip_unchange(Z, zip_uint64_t(Old));
  };
  if (Idx < 0) {
    Err = ArchiveError(Z);
    zip_source_free(Src);
    KeepOld();
    return false;
  }
  if (!SetUp(Z, Idx, O, Err)) {
    // The new entry must go before KeepOld runs, because zip_unchange refuses to restore a name
    // that another member holds.
    zip_delete(Z, zip_uint64_t(Idx));
    KeepOld();
    return false;
  }
  return true;
}

} // namespace

namespace {

// Adds the source that a libzip constructor made (or failed to make, with
// E telling why).
bool AddMade(zip_t* Z, zip_source_t* Src, zip_error_t& E, const std::string& Name,
             const TZipAddOptions& O, std::string& Err) {
  // The text is copied out before zip_error_fini releases what E holds. The caller initialises E;
  // it is finished here on both paths.
  if (!Src) Err = ErrorText(&E);
  zip_error_fini(&E);
  return Src && AddSource(Z, Src, Name, O, Err);
}

} // namespace

// A negative Len means up to the end of the file. With Len 0 the source file is not touched at
// all, so Start and SrcPath play no part.
bool TZipArchive::AddFileRange(const std::string& SrcPath, const std::string& Name, uint64_t Start,
                               int64_t Len, const TZipAddOptions& O, std::string& Err) {
  // libzip reads "0" as "to the end": an empty range is an empty buffer.
  if (Len == 0) return AddBuffer(Name, std::string(), O, Err);
  if (!FZip) {
    Err = "archive not open";
    return false;
  }
  zip_error_t E;
  zip_error_init(&E);
  zip_source_t* Src =
      FQueue->Add(SrcPath, Start, Len < 0 ? -1 : Len, O.Level, O.Crypto != TZipCrypto::None, &E);
  if (!AddMade(FZip, Src, E, Name, O, Err)) return false;
  FPending = true;
  return true;
}

bool TZipArchive::AddBuffer(const std::string& Name, const std::string& Data,
                            const TZipAddOptions& O, std::string& Err) {
  if (!FZip) {
    Err = "archive not open";
    return false;
  }
  // libzip reads the buffer at commit time, when the caller's string may be gone, so it gets its
  // own copy. It must come from malloc, since the 1 passed below makes libzip release it with
  // free. If malloc fails, the null pointer with a nonzero size makes the source creation fail,
  // and that error is reported.
  void* Copy = Data.empty() ? nullptr : malloc(Data.size());
  if (Copy) memcpy(Copy, Data.data(), Data.size());
  zip_error_t E;
  zip_error_init(&E);
  zip_source_t* Src = zip_source_buffer_create(Copy, Data.size(), 1, &E);
  if (!Src) free(Copy);
  if (!AddMade(FZip, Src, E, Name, O, Err)) return false;
  FPending = true;
  return true;
}

bool ZipMaskMatches(const std::string& Mask, const std::string& Name) {
  // Without FNM_PATHNAME a star also crosses slashes: "*.log" matches "old/a.log".
  return fnmatch(Mask.c_str(), Name.c_str(), 0) == 0;
}

int TZipArchive::DeleteMatching(const std::string& Mask) {
  if (!FZip) return 0;
  int N = 0;
  const zip_int64_t Total = zip_get_num_entries(FZip, 0);
  for (zip_int64_t I = 0; I < Total; ++I) {
    const char* Name = zip_get_name(FZip, zip_uint64_t(I), ZIP_FL_ENC_RAW);
    // Deleting does not shift the indexes, so the loop may delete as it goes. Members deleted
    // earlier have a null name and are not counted again.
    if (Name && ZipMaskMatches(Mask, Name) && zip_delete(FZip, zip_uint64_t(I)) == 0) ++N;
  }
  if (N) FPending = true;
  return N;
}

int64_t TZipArchive::Count() const {
  if (!FZip) return 0;
  // Deleted members keep their index until the commit: count the live ones.
  int64_t N = 0;
  const zip_int64_t Total = zip_get_num_entries(FZip, 0);
  for (zip_int64_t I = 0; I < Total; ++I)
    if (zip_get_name(FZip, zip_uint64_t(I), 0)) ++N;
  return N;
}

bool TZipArchive::MemberTime(const std::string& Name, time_t& MTime) const {
  if (!FZip) return false;
  const zip_int64_t I = zip_name_locate(FZip, Name.c_str(), ZIP_FL_ENC_UTF_8);
  zip_stat_t St;
  zip_stat_init(&St);
  if (I < 0 || zip_stat_index(FZip, zip_uint64_t(I), 0, &St) != 0 || !(St.valid & ZIP_STAT_MTIME))
    return false;
  MTime = St.mtime;
  return true;
}

std::vector<TZipMember> TZipArchive::Members() const {
  std::vector<TZipMember> R;
  if (!FZip) return R;
  const zip_int64_t Total = zip_get_num_entries(FZip, 0);
  for (zip_int64_t I = 0; I < Total; ++I) {
    zip_stat_t St;
    zip_stat_init(&St);
    // Deleted members fail here and are skipped, so a position in the result can differ from
    // M.Index; ReadMember needs M.Index.
    if (zip_stat_index(FZip, zip_uint64_t(I), ZIP_FL_ENC_RAW, &St) != 0) continue;
    TZipMember M;
    M.Index = zip_uint64_t(I);
    M.Name = St.name ? St.name : "";
    M.Size = St.size;
    M.CompressedSize = St.comp_size;
    M.Crc = St.crc;
    M.MTime = St.mtime;
    M.EncryptionMethod = St.encryption_method;
    M.IsFolder = !M.Name.empty() && M.Name.back() == '/';
    zip_uint8_t OpSys = 0;
    zip_uint32_t Attr = 0;
    if (zip_file_get_external_attributes(FZip, M.Index, 0, &OpSys, &Attr) == 0) {
      M.DosAttributes = Attr & 0xFFFF;
      // The upper half is a Unix mode only when the entry says it was made on Unix. Attributes
      // 0xA1FF0000 give mode 0120777, whose type bits mark a symbolic link.
      if (OpSys == ZIP_OPSYS_UNIX) M.UnixMode = Attr >> 16;
      if ((M.UnixMode & 0170000) == 0120000) M.IsLink = true;
      if ((M.UnixMode & 0170000) == 0040000 || (M.DosAttributes & 0x10)) M.IsFolder = true;
    }
    zip_uint32_t CLen = 0;
    if (const char* C = zip_file_get_comment(FZip, M.Index, &CLen, ZIP_FL_ENC_RAW))
      M.Comment.assign(C, CLen);
    R.push_back(std::move(M));
  }
  return R;
}

bool TZipArchive::Reopen(std::string& Err) {
  const std::string P = FPath;
  // Create is passed because libzip removes an archive left without members instead of writing an
  // empty one; the next open then has to start from nothing.
  return Open(P, true, Err);
}

void TZipArchive::NoteError(zip_error_t* E) {
  // Must run before the error is cleared or finished. The system code is kept only for errors that
  // carry an errno: a failed open with ENOENT gives 2, a purely zip error gives 0.
  FLastZipError = zip_error_code_zip(E);
  FLastSystemError = zip_error_system_type(E) == ZIP_ET_SYS ? zip_error_code_system(E) : 0;
}

bool TZipArchive::Commit(std::string& Err, bool* Cancelled) {
  if (!Close(Err, Cancelled)) return false;
  // False can also mean that the changes were written but the reopening failed; the archive is
  // then closed.
  return Reopen(Err);
}

bool TZipArchive::Close(std::string& Err, bool* Cancelled) {
  // With nothing open this succeeds at once and leaves *Cancelled unwritten.
  if (!FZip) return true;
  FCancelled = false;
  if (Cancelled) *Cancelled = false;
  FQueue->BeginCommit();
  // Frees the handle only on success, so FZip is cleared further down and not on the failure path.
  const int Rc = zip_close(FZip);
  FQueue->EndCommit();
  if (Rc != 0) {
    // The archive keeps its changes: the caller may mend and try again.
    if (Cancelled) *Cancelled = FCancelled;
    NoteError(zip_get_error(FZip));
    Err = ArchiveError(FZip);
    zip_error_clear(FZip);
    return false;
  }
  FZip = nullptr;
  FQueue.reset();
  FPending = false;
  return true;
}

void TZipArchive::Discard() {
  // The queue is kept until libzip has freed the sources it made.
  if (FZip) zip_discard(FZip);
  FZip = nullptr;
  FQueue.reset();
  FPending = false;
}

// Sink receives pieces of up to 262144 bytes and stops the read by returning false; Err is then
// "stopped" and ZipError stays 0, unlike a libzip failure. Sink may have received data before an
// error shows, as a checksum mismatch is found only at the member's end.
bool TZipArchive::ReadMember(uint64_t Index, const std::function<bool(const char*, size_t)>& Sink,
                             std::string& Err, int& ZipError) {
  ZipError = 0;
  if (!FZip) {
    Err = "archive not open";
    return false;
  }
  zip_file_t* F = zip_fopen_index(FZip, Index, 0);
  if (!F) {
    ZipError = zip_error_code_zip(zip_get_error(FZip));
    Err = ArchiveError(FZip);
    zip_error_clear(FZip);
    return false;
  }
  std::vector<char> Buf(1 << 18);
  bool Ok = true;
  for (;;) {
    const zip_int64_t N = zip_fread(F, Buf.data(), Buf.size());
    if (N < 0) {
      ZipError = zip_error_code_zip(zip_file_get_error(F));
      Err = ErrorText(zip_file_get_error(F));
      Ok = false;
      break;
    }
    if (N == 0) break;
    if (!Sink(Buf.data(), size_t(N))) {
      Err = "stopped";
      Ok = false;
      break;
    }
  }
  zip_fclose(F);
  return Ok;
}

bool TZipArchive::ReadAll(uint64_t Index, std::string& Data, std::string& Err, int& ZipError) {
  Data.clear();
  return ReadMember(
      Index,
      [&](const char* P, size_t N) {
        // The limit is 67108864 bytes: exactly that many pass, one more ends the read as
        // "stopped", with the pieces gathered so far left in Data.
        if (Data.size() + N > (64u << 20)) return false; // link targets and small members only
        Data.append(P, N);
        return true;
      },
      Err, ZipError);
}

bool TZipArchive::IsValidArchiveFile(const std::string& Path) {
  // Read through the archive's folder as every other step is, never by a
  // path that libzip opens itself.
  zip_error_t E;
  zip_error_init(&E);
  zip_source_t* Src = ZipArchiveFileSource(Path, &E);
  // ZIP_CHECKCONS makes libzip compare the headers with the central directory as it opens; member
  // data is not unpacked, so damaged contents can still pass.
  zip_t* Z = Src ? zip_open_from_source(Src, ZIP_RDONLY | ZIP_CHECKCONS, &E) : nullptr;
  if (Src && !Z) zip_source_free(Src);
  zip_error_fini(&E);
  if (!Z) return false;
  zip_discard(Z);
  return true;
}
