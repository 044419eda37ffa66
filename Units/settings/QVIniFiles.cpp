#include "QVIniFiles.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "DateUtils.h"
#include "Hex.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "ScopeGuard.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"
#include "WinErrors.h"
#include "WorkFileMark.h"

const AnsiString QVIniBoolTexts[2] = {"0", "1"};

namespace {

// Program-wide, unlocked as in the rest of the maintenance logic: two objects
// may shift or repair at nearly the same time, which is harmless.
std::atomic<double> LastBakShiftUTC{0};
std::atomic<double> LastRepairUTC{0};

// Whole-file rewrites of TQVIniFile objects read, change and write the file;
// one lock for all of them keeps two objects of one process from losing each
// other's changes.
std::recursive_mutex& IniFileWriteLock() {
  static std::recursive_mutex M;
  return M;
}

UnicodeString ErrText(int E) {
  return SysErrorMessage(E);
}

bool IsBlankByte(char C) {
  return static_cast<unsigned char>(C) <= 32;
}

AnsiString TrimRightBlanks(const AnsiString& S) {
  size_t N = S.size();
  while (N > 0 && IsBlankByte(S[N - 1]))
    --N;
  return S.substr(0, N);
}

// Line breaks inside a name or value would split the line on disk and let a
// value start a new entry or section: they become blanks.
AnsiString OneLine(const AnsiString& S) {
  if (S.find_first_of("\r\n") == AnsiString::npos) return S;
  AnsiString R = S;
  for (char& C : R)
    if (C == '\r' || C == '\n') C = ' ';
  return R;
}

void SplitLines(const AnsiString& Data, std::vector<AnsiString>& Lines) {
  Lines.clear();
  size_t Start = 0;
  // A UTF-8 byte-order mark is not part of the first line.
  if (Data.size() >= 3 && static_cast<unsigned char>(Data[0]) == 0xEF &&
      static_cast<unsigned char>(Data[1]) == 0xBB && static_cast<unsigned char>(Data[2]) == 0xBF)
    Start = 3;
  size_t I = Start;
  while (I < Data.size()) {
    const char C = Data[I];
    if (C == '\r' || C == '\n') {
      Lines.push_back(Data.substr(Start, I - Start));
      if (C == '\r' && I + 1 < Data.size() && Data[I + 1] == '\n') ++I;
      Start = I + 1;
    }
    ++I;
  }
  if (Start < Data.size()) Lines.push_back(Data.substr(Start));
}

// The line break a file uses, taken from its first one: a file keeps its
// line ends when it is written back. A file without any gets CR LF.
const char* LineEndOf(const AnsiString& Data) {
  const size_t P = Data.find_first_of("\r\n");
  if (P == AnsiString::npos) return "\r\n";
  if (Data[P] == '\n') return "\n";
  return P + 1 < Data.size() && Data[P + 1] == '\n' ? "\r\n" : "\r";
}

AnsiString JoinLines(const std::vector<AnsiString>& Lines, const char* Eol) {
  AnsiString R;
  const size_t EolSize = std::strlen(Eol);
  size_t N = 0;
  for (const AnsiString& L : Lines)
    N += L.size() + EolSize;
  R.reserve(N);
  for (const AnsiString& L : Lines) {
    R += L;
    R += Eol;
  }
  return R;
}

// Reads the whole file. False with Err = ENOENT when it does not exist; other
// failures keep their errno in Err and return false too.
bool ReadWholeFile(const UnicodeString& FileName, AnsiString& Data, int& Err) {
  Data.clear();
  Err = 0;
  const TUniqueFd Fd(::open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid()) {
    Err = errno;
    return false;
  }
  struct stat St;
  if (::fstat(Fd.Get(), &St) == 0 && S_ISDIR(St.st_mode)) {
    Err = EISDIR;
    return false;
  }
  char Buf[65536];
  for (;;) {
    const ssize_t N = ::read(Fd.Get(), Buf, sizeof Buf);
    if (N < 0) {
      if (errno == EINTR) continue;
      Err = errno;
      return false;
    }
    if (N == 0) break;
    Data.append(Buf, static_cast<size_t>(N));
  }
  return true;
}

[[noreturn]] void RaiseReadError(const UnicodeString& FileName, int Err) {
  throw EQVIniFileException(U("Cannot read INI file ") + FileName + u": " + ErrText(Err));
}

bool PathExists(const UnicodeString& Path) {
  struct stat St;
  return ::stat(Native(Path).c_str(), &St) == 0;
}

int64_t FileSizeOf(const UnicodeString& Path) {
  struct stat St;
  if (::stat(Native(Path).c_str(), &St) != 0) return -1;
  return St.st_size;
}

void SyncFolderOf(const std::string& Path) {
  const size_t P = Path.rfind('/');
  const std::string Folder = P == std::string::npos ? "." : (P == 0 ? "/" : Path.substr(0, P));
  if (const TUniqueFd Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); Fd.Valid())
    ::fsync(Fd.Get());
}

// The file a write replaces: a symbolic link is followed, so the link stays.
std::string WriteTarget(const UnicodeString& FileName) {
  std::string P = Native(FileName);
  struct stat St;
  if (::lstat(P.c_str(), &St) == 0 && S_ISLNK(St.st_mode)) {
    char* R = ::realpath(P.c_str(), nullptr);
    if (R) {
      P = R;
      std::free(R);
    }
  }
  return P;
}

uint32_t RandomTempNumber() {
  static thread_local std::mt19937 Gen(std::random_device{}() ^
                                       static_cast<unsigned>(::getpid() * 2654435761u));
  return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(Gen);
}

bool PermanentErrno(int E) {
  return E == EACCES || E == EPERM || E == EROFS || E == ENOENT || E == ENOTDIR || E == EISDIR ||
         E == ENAMETOOLONG || E == ELOOP;
}

struct TWriteError {
  int Err;
  UnicodeString File;
};

// The permission bits of an ACL without its named entries: the group
// class is the owning group's entry within the mask, never the mask alone.
mode_t NarrowModeOf(acl_t A, mode_t Mode) {
  unsigned Group = 7, Mask = 7;
  acl_entry_t E;
  for (int Id = ACL_FIRST_ENTRY; acl_get_entry(A, Id, &E) == 1; Id = ACL_NEXT_ENTRY) {
    acl_tag_t Tag;
    acl_permset_t Ps;
    if (acl_get_tag_type(E, &Tag) != 0 || acl_get_permset(E, &Ps) != 0) continue;
    const unsigned Bits = (acl_get_perm(Ps, ACL_READ) == 1 ? 4 : 0) |
                          (acl_get_perm(Ps, ACL_WRITE) == 1 ? 2 : 0) |
                          (acl_get_perm(Ps, ACL_EXECUTE) == 1 ? 1 : 0);
    if (Tag == ACL_GROUP_OBJ) Group = Bits;
    if (Tag == ACL_MASK) Mask = Bits;
  }
  return (Mode & 07707) | ((Group & Mask) << 3);
}

// Gives the new file Fd the security of the file Target it replaces: owner
// and group where permitted, then the whole access ACL. With an ACL the
// group bits of st_mode are the mask, so copying the mode alone would hand
// the owning group what only the named entries had. 0 or an errno.
int CopySecurity(int Fd, const std::string& Target, const struct stat& Old) {
  if (Old.st_uid != ::geteuid() || Old.st_gid != ::getegid()) {
    // Only root may give a file away; a member may still pass on the group.
    if (::fchown(Fd, Old.st_uid, Old.st_gid) != 0) {
      if (errno != EPERM) return errno;
      if (::fchown(Fd, static_cast<uid_t>(-1), Old.st_gid) != 0 && errno != EPERM) return errno;
    }
  }
  const mode_t Mode = Old.st_mode & 07777;
  acl_t A = acl_get_file(Target.c_str(), ACL_TYPE_ACCESS);
  if (!A) {
    if (errno != ENOTSUP) return errno;
    return ::fchmod(Fd, Mode) == 0 ? 0 : errno;
  }
  int Result = 0;
  mode_t Equiv = 0;
  if (acl_equiv_mode(A, &Equiv) == 0) {
    Result = ::fchmod(Fd, Mode) == 0 ? 0 : errno;
  } else if (acl_set_fd(Fd, A) == 0) {
    // The ACL carries rwx only; setuid, setgid and sticky come from the mode
    // (a chmod of a file with an ACL sets the mask from the group bits,
    // which already are the mask).
    if ((Mode & 07000) && ::fchmod(Fd, Mode) != 0) Result = errno;
  } else if (errno == ENOTSUP) {
    Result = ::fchmod(Fd, NarrowModeOf(A, Mode)) == 0 ? 0 : errno;
  } else
    Result = errno;
  acl_free(A);
  return Result;
}

// Creates Target.<n>.$$$ exclusively, writes Data, gives it the security of
// the existing target (CopySecurity), syncs and closes it. Returns the
// temporary name; throws TWriteError.
std::string WriteTempFile(const std::string& Target, const AnsiString& Data) {
  struct stat Old;
  const bool HadOld = ::stat(Target.c_str(), &Old) == 0 && S_ISREG(Old.st_mode);
  std::string Tmp;
  TUniqueFd Fd;
  for (int Try = 1;; ++Try) {
    Tmp = Target + "." + std::to_string(RandomTempNumber()) + ".$$$";
    // Configuration files hold scrambled passwords: a new file is the
    // owner's alone; an existing one keeps its security (set below).
    Fd.Reset(::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (Fd.Valid()) {
      // The program's own: a scan of a side that holds the file passes it
      // over.
      (void)MarkWorkFile(Fd.Get());
      break;
    }
    const int E = errno;
    if (E == EEXIST && Try < 100) continue;
    if (PermanentErrno(E) || Try >= 20) throw TWriteError{E, FromNative(Tmp)};
    Sleep(250);
  }
  auto Fail = [&](int E) {
    Fd.Reset();
    ::unlink(Tmp.c_str());
    throw TWriteError{E, FromNative(Target)};
  };
  if (HadOld) {
    if (const int E = CopySecurity(Fd.Get(), Target, Old)) Fail(E);
  }
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::write(Fd.Get(), Data.data() + Done, Data.size() - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    Done += static_cast<size_t>(N);
  }
  // The final name carries no mark.
  UnmarkWorkFile(Fd.Get());
  if (::fsync(Fd.Get()) != 0) Fail(errno);
  // A failed close is a failed write.
  if (const int E = Fd.Close()) {
    ::unlink(Tmp.c_str());
    throw TWriteError{E, FromNative(Target)};
  }
  return Tmp;
}

// Temporary file, then rename over Target; Target is never missing.
void WriteFileAtomicRaw(const std::string& Target, const AnsiString& Data) {
  const std::string Tmp = WriteTempFile(Target, Data);
  if (::rename(Tmp.c_str(), Target.c_str()) != 0) {
    const int E = errno;
    ::unlink(Tmp.c_str());
    throw TWriteError{E, FromNative(Target)};
  }
  SyncFolderOf(Target);
}

UnicodeString WriteErrorText(const TWriteError& W) {
  return U("Error ") + IntToStr(WinErrorFromErrno(W.Err)) + u" writing to INI file " + W.File +
         sLineBreak + ErrText(W.Err);
}

// Writers of one file in several processes: an exclusive flock on
// "<file>.lock" beside the file that is replaced, held from the read of the
// file to the rename of its new version. It holds IniFileWriteLock too, so
// one process holds each lock file once (nested takes only count).
class TFileWriteLock {
public:
  explicit TFileWriteLock(const std::string& Target) : FName(Target + ".lock") {
    THeld& H = Held()[FName];
    if (H.Count++ > 0) return;
    // The lock file is as open as the file it guards (others who may read
    // a shared file may lock it); a private or new file's lock is private.
    struct stat St;
    const mode_t Mode = ::stat(Target.c_str(), &St) == 0 ? (St.st_mode & 0644) | 0600 : 0600;
    H.Fd.Reset(::open(FName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, Mode));
    // A lock file of another user that only grants reading still locks.
    if (!H.Fd.Valid() && errno == EACCES)
      H.Fd.Reset(::open(FName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!H.Fd.Valid()) Fail(errno, FromNative(Target));
    // Bounded: a holder only reads, writes and renames one file.
    for (int Waited = 0; ::flock(H.Fd.Get(), LOCK_EX | LOCK_NB) != 0; Waited += 20) {
      if (errno != EWOULDBLOCK && errno != EINTR) Fail(errno, FromNative(Target));
      if (Waited >= 60000) Fail(ETIMEDOUT, UTF8Decode(FName));
      Sleep(20);
    }
  }
  ~TFileWriteLock() {
    auto It = Held().find(FName);
    if (It == Held().end() || --It->second.Count > 0) return;
    Held().erase(It); // closing the lock file releases the flock
  }
  TFileWriteLock(const TFileWriteLock&) = delete;
  TFileWriteLock& operator=(const TFileWriteLock&) = delete;

private:
  struct THeld {
    int Count = 0;
    TUniqueFd Fd;
  };
  static std::map<std::string, THeld>& Held() {
    static std::map<std::string, THeld> M;
    return M;
  }
  [[noreturn]] void Fail(int E, const UnicodeString& File) {
    auto It = Held().find(FName);
    if (It != Held().end()) Held().erase(It);
    SetLastErrorFromErrno(E);
    throw EQVIniFileException(WriteErrorText(TWriteError{E, File}));
  }
  std::lock_guard<std::recursive_mutex> FProcess{IniFileWriteLock()};
  std::string FName;
};

// ---- Line forms shared by the file reader and the repair ----

// "[name]" (blanks around allowed): the trimmed name between the brackets.
bool HeaderName(const AnsiString& Line, AnsiString& Name) {
  const AnsiString T = TrimAnsi(Line);
  if (T.size() < 2 || T[0] != '[') return false;
  const size_t P = T.find(']');
  if (P == AnsiString::npos) return false;
  Name = TrimAnsi(T.substr(1, P - 1));
  return true;
}

// "name=value": trimmed name, value trimmed and without one pair of
// surrounding quotation marks. Comments (";") are no entries.
bool EntryOf(const AnsiString& Line, AnsiString& Name, AnsiString* Value) {
  const AnsiString T = TrimLeftAnsi(Line);
  if (T.empty() || T[0] == ';' || T[0] == '[') return false;
  const size_t P = T.find('=');
  if (P == AnsiString::npos) return false;
  Name = TrimAnsi(T.substr(0, P));
  if (Value) {
    AnsiString V = TrimAnsi(T.substr(P + 1));
    if (V.size() >= 2 && (V[0] == '"' || V[0] == '\'') && V.back() == V[0])
      V = V.substr(1, V.size() - 2);
    *Value = V;
  }
  return true;
}

bool AsciiPrefixEqual(const AnsiString& S, const AnsiString& Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i) {
    char A = S[i], B = Prefix[i];
    if (A >= 'a' && A <= 'z') A = static_cast<char>(A - 32);
    if (B >= 'a' && B <= 'z') B = static_cast<char>(B - 32);
    if (A != B) return false;
  }
  return true;
}

// Whether both files can be read and hold the same bytes.
bool SameFileContent(const UnicodeString& A, const UnicodeString& B) {
  const int64_t Size = FileSizeOf(A);
  if (Size < 0 || FileSizeOf(B) != Size) return false;
  AnsiString DataA, DataB;
  int Err = 0;
  return ReadWholeFile(A, DataA, Err) && ReadWholeFile(B, DataB, Err) && DataA == DataB;
}

UnicodeString BakName(const UnicodeString& F, const char* Suffix) {
  return F + U(Suffix);
}

// Copy of a file through a temporary file (the backup of F).
void CopyFileAtomic(const UnicodeString& From, const UnicodeString& To) {
  AnsiString Data;
  int Err = 0;
  if (!ReadWholeFile(From, Data, Err)) throw TWriteError{Err, From};
  WriteFileAtomicRaw(Native(To), Data);
}

// Numbers in a text, for the date and time readers.
std::vector<int> NumbersIn(const AnsiString& S) {
  std::vector<int> R;
  long V = -1;
  for (char C : S) {
    if (C >= '0' && C <= '9') {
      V = (V < 0 ? 0 : V) * 10 + (C - '0');
      if (V > 100000) V = 100000;
    } else if (V >= 0) {
      R.push_back(static_cast<int>(V));
      V = -1;
    }
  }
  if (V >= 0) R.push_back(static_cast<int>(V));
  return R;
}

// Order of year, month and day in the program's short date format.
void DateOrder(int& YI, int& MI, int& DI) {
  const UnicodeString F = UpperCase(FormatSettings.ShortDateFormat);
  const size_t Y = F.find(u'Y'), M = F.find(u'M'), D = F.find(u'D');
  if (Y == UnicodeString::npos || M == UnicodeString::npos || D == UnicodeString::npos) {
    YI = 0, MI = 1, DI = 2;
    return;
  }
  YI = (Y > M) + (Y > D);
  MI = (M > Y) + (M > D);
  DI = (D > Y) + (D > M);
}

bool ParseDate(const std::vector<int>& N, size_t From, TDateTime& Result) {
  if (N.size() < From + 3) return false;
  int YI, MI, DI;
  DateOrder(YI, MI, DI);
  int Y = N[From + YI];
  if (Y < 100) Y += Y < 50 ? 2000 : 1900;
  return TryEncodeDate(Y, N[From + MI], N[From + DI], Result);
}

bool ParseTime(const std::vector<int>& N, size_t From, const AnsiString& S, TDateTime& Result) {
  if (N.size() < From + 2) return false;
  int H = N[From], Mi = N[From + 1], Se = N.size() > From + 2 ? N[From + 2] : 0;
  const int Ms = N.size() > From + 3 ? N[From + 3] : 0;
  const AnsiString U8 = AnsiUpperCaseASCII(S);
  if (U8.find("PM") != AnsiString::npos && H < 12) H += 12;
  if (U8.find("AM") != AnsiString::npos && H == 12) H = 0;
  return TryEncodeTime(H, Mi, Se, Ms > 999 ? 999 : Ms, Result);
}

} // namespace

AnsiString IniNameKey(const AnsiString& Name) {
  bool Ascii = true;
  for (char C : Name)
    if (static_cast<unsigned char>(C) >= 0x80) {
      Ascii = false;
      break;
    }
  if (!Ascii && IsValidUTF8(Name.data(), Name.size())) {
    UnicodeString W = UTF8Decode(Name);
    for (char16_t& C : W)
      C = UpCaseW(C);
    return UTF8Encode(W);
  }
  return AnsiUpperCaseASCII(Name);
}

void QVIniWriteFileAtomic(const UnicodeString& FileName, const AnsiString& Data) {
  const std::string Target = WriteTarget(FileName);
  TFileWriteLock Lock(Target);
  try {
    WriteFileAtomicRaw(Target, Data);
  } catch (const TWriteError& W) {
    SetLastErrorFromErrno(W.Err);
    throw EQVIniFileException(WriteErrorText(W));
  }
}

void ResetIniMaintenanceTimes() {
  LastBakShiftUTC = 0;
  LastRepairUTC = 0;
}

// ===========================================================================
// TQVCustomINIFile

TQVCustomINIFile::TQVCustomINIFile(const UnicodeString& FileName) {
  FFileName = FileName;
  if (FFileName.find(u'?') != UnicodeString::npos) {
    if (IsDebuggerPresent()) throw Exception(U("Bad INI filename: ") + FileName);
    for (char16_t& C : FFileName)
      if (C == u'?') C = u'x';
  }
  FCS = new TQVCriticalSection("qvini:" + Native(FFileName));
}

TQVCustomINIFile::TQVCustomINIFile(const UnicodeString& FileName, bool, bool)
    : TQVCustomINIFile(FileName) {}

TQVCustomINIFile::~TQVCustomINIFile() {
  delete FCS;
}

void TQVCustomINIFile::EnterCriticalSection() {
  FCS->Acquire();
}
void TQVCustomINIFile::LeaveCriticalSection() {
  FCS->Release();
}

int32_t TQVCustomINIFile::ReadInteger(const AnsiString& Section, const AnsiString& Ident,
                                      int32_t Default) {
  const AnsiString S = TrimAnsi(ReadString(Section, Ident, ""));
  if (S.size() >= 3 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
    uint64_t V = 0;
    for (size_t i = 2; i < S.size(); ++i) {
      const int D = HexDigitValue(S[i]);
      if (D < 0) return Default;
      V = V * 16 + static_cast<uint64_t>(D);
      if (V > 0xFFFFFFFFull) return Default;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(V));
  }
  int64_t V;
  if (S.empty() || S[0] == '$' || !TryAnsiStrToInt64(S, V) || V < INT32_MIN || V > INT32_MAX)
    return Default;
  return static_cast<int32_t>(V);
}

void TQVCustomINIFile::WriteInteger(const AnsiString& Section, const AnsiString& Ident,
                                    int32_t Value) {
  WriteString(Section, Ident, IntToAnsiStr(Value));
}

bool TQVCustomINIFile::ReadBool(const AnsiString& Section, const AnsiString& Ident, bool Default) {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TQVCustomINIFile::WriteBool(const AnsiString& Section, const AnsiString& Ident, bool Value) {
  WriteString(Section, Ident, QVIniBoolTexts[Value ? 1 : 0]);
}

int32_t TQVCustomINIFile::ReadBinaryStream(const AnsiString& Section, const AnsiString& Ident,
                                           TStream* Stream) {
  const AnsiString Text = ReadString(Section, Ident, "");
  if (Text.empty()) return 0;
  auto HexVal = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Text.size() / 2);
  for (size_t i = 0; i + 1 < Text.size(); i += 2) {
    const int H = HexVal(Text[i]), L = HexVal(Text[i + 1]);
    if (H < 0 || L < 0) break;
    Bytes.push_back(static_cast<uint8_t>(H * 16 + L));
  }
  const int64_t Pos = Stream->Position();
  if (!Bytes.empty()) Stream->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  Stream->SetPosition(Pos);
  return static_cast<int32_t>(Stream->Size() - Pos);
}

void TQVCustomINIFile::WriteBinaryStream(const AnsiString& Section, const AnsiString& Ident,
                                         TStream* Stream) {
  static const char Digits[] = "0123456789ABCDEF";
  AnsiString Text;
  uint8_t Buf[4096];
  for (;;) {
    const int32_t N = Stream->Read(Buf, sizeof Buf);
    if (N <= 0) break;
    for (int32_t i = 0; i < N; ++i) {
      Text += Digits[Buf[i] >> 4];
      Text += Digits[Buf[i] & 15];
    }
  }
  WriteString(Section, Ident, Text);
}

TDateTime TQVCustomINIFile::ReadDate(const AnsiString& Section, const AnsiString& Ident,
                                     TDateTime Default) {
  const AnsiString S = ReadString(Section, Ident, "");
  TDateTime R;
  if (S.empty() || !ParseDate(NumbersIn(S), 0, R)) return Default;
  return R;
}

TDateTime TQVCustomINIFile::ReadDateTime(const AnsiString& Section, const AnsiString& Ident,
                                         TDateTime Default) {
  const AnsiString S = ReadString(Section, Ident, "");
  const std::vector<int> N = NumbersIn(S);
  TDateTime D, T = 0;
  if (S.empty() || !ParseDate(N, 0, D)) return Default;
  if (N.size() > 3 && !ParseTime(N, 3, S, T)) return Default;
  return D < 0 ? D - T : D + T;
}

double TQVCustomINIFile::ReadFloat(const AnsiString& Section, const AnsiString& Ident,
                                   double Default) {
  AnsiString S = TrimAnsi(ReadString(Section, Ident, ""));
  if (S.empty()) return Default;
  const AnsiString Sep = UTF8Encode(UnicodeString(1, FormatSettings.DecimalSeparator));
  if (Sep != ".") {
    const size_t P = S.find(Sep);
    if (P != AnsiString::npos) S.replace(P, Sep.size(), ".");
  }
  char* End = nullptr;
  const double V = std::strtod(S.c_str(), &End);
  if (End == S.c_str() || *End != 0 || !std::isfinite(V)) return Default;
  return V;
}

TDateTime TQVCustomINIFile::ReadTime(const AnsiString& Section, const AnsiString& Ident,
                                     TDateTime Default) {
  const AnsiString S = ReadString(Section, Ident, "");
  TDateTime R;
  if (S.empty() || !ParseTime(NumbersIn(S), 0, S, R)) return Default;
  return R;
}

void TQVCustomINIFile::WriteDate(const AnsiString& Section, const AnsiString& Ident,
                                 TDateTime Value) {
  WriteString(Section, Ident, UTF8Encode(DateToStr(Value)));
}

void TQVCustomINIFile::WriteDateTime(const AnsiString& Section, const AnsiString& Ident,
                                     TDateTime Value) {
  WriteString(Section, Ident, UTF8Encode(DateTimeToStr(Value)));
}

void TQVCustomINIFile::WriteFloat(const AnsiString& Section, const AnsiString& Ident,
                                  double Value) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.15g", Value);
  AnsiString S = Buf;
  const AnsiString Sep = UTF8Encode(UnicodeString(1, FormatSettings.DecimalSeparator));
  const size_t P = S.find('.');
  if (P != AnsiString::npos && Sep != ".") S.replace(P, 1, Sep);
  WriteString(Section, Ident, S);
}

void TQVCustomINIFile::WriteTime(const AnsiString& Section, const AnsiString& Ident,
                                 TDateTime Value) {
  WriteString(Section, Ident, UTF8Encode(TimeToStr(Value)));
}

void TQVCustomINIFile::ReadSections(const AnsiString& Prefix, TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  ReadSections(Strings);
  if (!Prefix.empty())
    for (int i = Strings->Count() - 1; i >= 0; --i)
      if (!AsciiPrefixEqual(Strings->Get(i), Prefix)) Strings->Delete(i);
}

bool TQVCustomINIFile::ValueExists(const AnsiString& Section, const AnsiString& Ident) {
  TCriticalSectionLock CSLock(*FCS);
  bool Found = false;
  TAnsiStringList Names;
  ReadSection(Section, &Names);
  const AnsiString Key = IniNameKey(Ident);
  for (int i = 0; i < Names.Count() && !Found; ++i)
    Found = IniNameKey(Names.Get(i)) == Key;
  return Found;
}

bool TQVCustomINIFile::SectionExists(const AnsiString& Section) {
  TAnsiStringList Names;
  ReadSection(Section, &Names);
  return Names.Count() > 0;
}

bool TQVCustomINIFile::ShiftBaks() {
  const TDateTime Now = NowUTC();
  const UnicodeString Bak = BakName(FFileName, ".bak"), Bak2 = BakName(FFileName, ".bak2");
  // A backup that already holds F needs no new generation: an unchanged
  // file leaves its backups as they are.
  if (SameFileContent(FFileName, Bak)) return false;
  // Several writes within a minute keep replacing F.bak, so F.bak2 holds a
  // generation at least a minute old.
  if (Now - LastBakShiftUTC.load() < 1.0 / 1440) {
    if (!FileExistsLong(Bak)) return true;
    return DeleteFileLong(Bak);
  }
  bool Result = true;
  if (FileExistsLong(Bak)) {
    if (FileExistsLong(Bak2)) {
      if (FileSizeOf(Bak2) > FileSizeOf(Bak) + 1000)
        Result = DeleteFileLong(Bak);
      else
        Result = DeleteFileLong(Bak2) && MoveFileLong(Bak, Bak2);
    } else
      Result = MoveFileLong(Bak, Bak2);
  }
  LastBakShiftUTC = Now;
  return Result;
}

AnsiString TQVCustomINIFile::RepairStringList(TAnsiStringList* List,
                                              std::vector<int32_t>* RemovedLines) {
  AnsiString Current;
  int32_t Removed = 0;
  bool Marked = false;
  int I = 0;
  int32_t OrigLine = 0; // 1-based number of the examined line in the list as passed
  while (I < List->Count()) {
    ++OrigLine;
    const AnsiString Line = List->Get(I);
    bool Valid = true;
    if (Line.empty()) {
      // kept
    } else if (Line.size() == 1) {
      Valid = false;
    } else {
      // A header is judged without surrounding blanks: an indented "[X]"
      // stays a header, or its entries would move into the section above.
      const AnsiString T = TrimAnsi(Line);
      if (!T.empty() && T[0] == '[') {
        const size_t Close = T.find(']');
        Valid = T.size() >= 3 && Close == T.size() - 1 && T.find('[', 1) == AnsiString::npos;
        if (Valid) {
          Current = T.substr(1, T.size() - 2);
          if (T != Line) {
            List->Delete(I);
            List->Insert(I, T);
            Marked = true;
          }
        }
      } else if (Line.find('=') != AnsiString::npos) {
        if (Current.empty()) {
          List->Insert(0, "[Main]");
          Current = "Main";
          Marked = true;
          ++I;
        }
      } else
        Valid = false;
    }
    if (!Valid) {
      List->Delete(I);
      ++Removed;
      Marked = true;
      if (RemovedLines) RemovedLines->push_back(OrigLine);
    } else
      ++I;
  }
  if (Removed > 0)
    return "Minor configuration file maintenance was done and " + IntToAnsiStr(Removed) +
           " invalid lines have been removed.";
  if (Marked) return "Minor configuration file maintenance was performed.";
  return "";
}

void TQVCustomINIFile::Repair() {
  const TDateTime Now = NowUTC();
  if (Now - LastRepairUTC.load() < 1.0 / 24) return;
  LastRepairUTC = Now;
  try {
    // Read, repair and write back as one step against other writers.
    TFileWriteLock Lock(WriteTarget(FFileName));
    AnsiString Data;
    int Err = 0;
    if (!ReadWholeFile(FFileName, Data, Err)) RaiseReadError(FFileName, Err);
    std::vector<AnsiString> Lines;
    SplitLines(Data, Lines);
    TAnsiStringList List;
    for (const AnsiString& L : Lines)
      List.Add(L);
    const AnsiString Report = RepairStringList(&List);
    // A file with nothing to mend stays as it is, without a backup.
    if (Report.empty()) return;
    if (ShiftBaks()) {
      try {
        WriteFileAtomicRaw(WriteTarget(BakName(FFileName, ".bak")), Data);
      } catch (const TWriteError& W) {
        ConsoleMessage(U("Unable to save backup INI file before repair: ") + WriteErrorText(W));
      }
    }
    // Written through a temporary file: a crash leaves the old or the new
    // file, never an emptied one.
    std::vector<AnsiString> Out;
    for (int i = 0; i < List.Count(); ++i)
      Out.push_back(List.Get(i));
    QVIniWriteFileAtomic(FFileName, JoinLines(Out, LineEndOf(Data)));
    if (!Report.empty()) ConsoleMessage(UTF8Decode(Report));
  } catch (const Exception& E) {
    ConsoleMessage(U("Could not perform Ini maintenance: ") + E.Message());
  } catch (const std::exception& E) {
    ConsoleMessage(U("Could not perform Ini maintenance: ") + UTF8DecodeLenient(E.what()));
  }
}

// ===========================================================================
// TQVIniFile

struct TQVIniFile::TDoc {
  std::vector<AnsiString> Lines;
  const char* Eol = "\r\n"; // the file's line break
  bool Valid = false;
  bool Exists = false;
  bool PendingApplied = true; // the held changes are in Lines
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  struct timespec MTime = {0, 0};

  // Header line index of the first section of that name; -1 when absent.
  int FindSection(const AnsiString& Section) const {
    const AnsiString Key = IniNameKey(TrimAnsi(Section));
    AnsiString Name;
    for (size_t i = 0; i < Lines.size(); ++i)
      if (HeaderName(Lines[i], Name) && IniNameKey(Name) == Key) return static_cast<int>(i);
    return -1;
  }
  // End (exclusive) of the section whose header is at H.
  int SectionEnd(int H) const {
    AnsiString Name;
    for (size_t i = H + 1; i < Lines.size(); ++i)
      if (HeaderName(Lines[i], Name)) return static_cast<int>(i);
    return static_cast<int>(Lines.size());
  }
  int FindKey(int H, const AnsiString& Ident, AnsiString* Value) const {
    if (H < 0) return -1;
    const AnsiString Key = IniNameKey(TrimAnsi(Ident));
    const int E = SectionEnd(H);
    AnsiString Name;
    for (int i = H + 1; i < E; ++i)
      if (EntryOf(Lines[i], Name, Value) && IniNameKey(Name) == Key) return i;
    return -1;
  }
};

TQVIniFile::TQVIniFile(const UnicodeString& FileName) : TQVCustomINIFile(FileName) {
  FDoc = new TDoc();
}

TQVIniFile::TQVIniFile(const UnicodeString& FileName, bool, bool) : TQVIniFile(FileName) {}

TQVIniFile::~TQVIniFile() {
  try {
    TQVIniFile::UpdateFile();
  } catch (...) {
  }
  delete FDoc;
}

TQVIniFile::TDoc& TQVIniFile::Doc(bool Fresh) {
  TDoc& D = DiskDoc(Fresh);
  if (!D.PendingApplied) {
    D.PendingApplied = true;
    for (const auto& Change : FPending)
      Change(D);
  }
  return D;
}

TQVIniFile::TDoc& TQVIniFile::DiskDoc(bool Fresh) {
  // The cache is known by device, inode, size and time; a file replaced
  // within one timestamp tick by one of equal size may reuse the inode, so
  // a change starts from the file itself.
  if (Fresh) FDoc->Valid = false;
  struct stat St;
  const std::string P = Native(FFileName);
  if (::stat(P.c_str(), &St) != 0) {
    const int E = errno;
    if (E != ENOENT && E != ENOTDIR) RaiseReadError(FFileName, E);
    if (!FDoc->Valid || FDoc->Exists) {
      FDoc->Lines.clear();
      FDoc->Exists = false;
      FDoc->Valid = true;
      FDoc->PendingApplied = false;
    }
    return *FDoc;
  }
  if (FDoc->Valid && FDoc->Exists && FDoc->Dev == St.st_dev && FDoc->Ino == St.st_ino &&
      FDoc->Size == St.st_size && FDoc->MTime.tv_sec == St.st_mtim.tv_sec &&
      FDoc->MTime.tv_nsec == St.st_mtim.tv_nsec)
    return *FDoc;
  AnsiString Data;
  int Err = 0;
  FDoc->Valid = false;
  if (!ReadWholeFile(FFileName, Data, Err)) {
    if (Err == ENOENT) {
      FDoc->Lines.clear();
      FDoc->Exists = false;
      FDoc->Valid = true;
      FDoc->PendingApplied = false;
      return *FDoc;
    }
    RaiseReadError(FFileName, Err);
  }
  SplitLines(Data, FDoc->Lines);
  FDoc->Eol = LineEndOf(Data);
  FDoc->Exists = true;
  FDoc->Dev = St.st_dev;
  FDoc->Ino = St.st_ino;
  FDoc->Size = St.st_size;
  FDoc->MTime = St.st_mtim;
  FDoc->Valid = true;
  FDoc->PendingApplied = false;
  return *FDoc;
}

void TQVIniFile::SaveDoc(const AnsiString& FailPrefix) {
  try {
    WriteFileAtomicRaw(WriteTarget(FFileName), JoinLines(FDoc->Lines, FDoc->Eol));
  } catch (const TWriteError& W) {
    FDoc->Valid = false;
    SetLastErrorFromErrno(W.Err);
    if (!FailPrefix.empty())
      throw EQVIniFileException(UTF8Decode(FailPrefix) + FFileName + sLineBreak + ErrText(W.Err));
    throw EQVIniFileException(WriteErrorText(W));
  }
  // The new file is what we hold now; the next read sees it unchanged.
  struct stat St;
  if (::stat(Native(FFileName).c_str(), &St) == 0) {
    FDoc->Exists = true;
    FDoc->Dev = St.st_dev;
    FDoc->Ino = St.st_ino;
    FDoc->Size = St.st_size;
    FDoc->MTime = St.st_mtim;
  } else
    FDoc->Valid = false;
}

AnsiString TQVIniFile::ReadString(const AnsiString& Section, const AnsiString& Ident,
                                  const AnsiString& Default) {
  if (!FCS) throw EQVIniFileException("INI file not assigned");
  TCriticalSectionLock CSLock(*FCS);
  AnsiString Value;
  TDoc& D = Doc();
  if (D.FindKey(D.FindSection(Section), Ident, &Value) < 0) Value = Default;
  return Value;
}

void TQVIniFile::WriteString(const AnsiString& Section, const AnsiString& Ident,
                             const AnsiString& Value) {
  if (!FCS) throw EQVIniFileException("INI file not assigned");
  const AnsiString Line = OneLine(TrimAnsi(Ident)) + "=" + TrimRightBlanks(OneLine(Value));
  TCriticalSectionLock CSLock(*FCS);
  ChangeDoc(
      [Section, Ident, Line](TDoc& D) {
        const int H = D.FindSection(Section);
        const int K = D.FindKey(H, Ident, nullptr);
        if (K >= 0) {
          if (D.Lines[K] == Line) return false;
          D.Lines[K] = Line;
        } else if (H >= 0) {
          int At = D.SectionEnd(H);
          while (At - 1 > H && TrimAnsi(D.Lines[At - 1]).empty())
            --At;
          D.Lines.insert(D.Lines.begin() + At, Line);
        } else {
          if (!D.Lines.empty() && !TrimAnsi(D.Lines.back()).empty()) D.Lines.push_back("");
          D.Lines.push_back("[" + OneLine(TrimAnsi(Section)) + "]");
          D.Lines.push_back(Line);
        }
        return true;
      },
      "");
}

void TQVIniFile::ChangeDoc(const std::function<bool(TDoc&)>& Change, const AnsiString& FailPrefix) {
  if (WritesHeld()) {
    // Kept, and made again on the file as it is when UpdateFile writes it.
    if (Change(Doc())) FPending.push_back(Change);
    return;
  }
  // A change that would change nothing in the file as it is now needs no
  // lock (a folder that cannot be written then still allows it).
  {
    TDoc Probe = Doc(true);
    if (!Change(Probe)) return;
  }
  // Always the object's lock first, then the file lock. Under it the file
  // is read again, so a writer in another process is never undone.
  TFileWriteLock Lock(WriteTarget(FFileName));
  if (Change(Doc(true))) SaveDoc(FailPrefix);
}

void TQVIniFile::ReadSection(const AnsiString& Section, TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  Strings->Clear();
  TDoc& D = Doc();
  const int H = D.FindSection(Section);
  if (H >= 0) {
    const int E = D.SectionEnd(H);
    AnsiString Name;
    for (int i = H + 1; i < E; ++i)
      if (EntryOf(D.Lines[i], Name, nullptr)) Strings->Add(Name);
  }
}

void TQVIniFile::ReadSection(const AnsiString& Section, TStrings* Strings) {
  TAnsiStringList Names;
  ReadSection(Section, &Names);
  Strings->Clear();
  for (int i = 0; i < Names.Count(); ++i)
    Strings->Add(UTF8DecodeLenient(Names.Get(i)));
}

void TQVIniFile::ReadSections(TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  Strings->Clear();
  TDoc& D = Doc();
  std::vector<AnsiString> Seen;
  AnsiString Name;
  for (const AnsiString& L : D.Lines)
    if (HeaderName(L, Name)) {
      const AnsiString Key = IniNameKey(Name);
      bool Dup = false;
      for (const AnsiString& S : Seen)
        Dup = Dup || S == Key;
      if (!Dup) {
        Seen.push_back(Key);
        Strings->Add(Name);
      }
    }
}

void TQVIniFile::ReadSectionValues(const AnsiString& Section, TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  Strings->Clear();
  TDoc& D = Doc();
  const int H = D.FindSection(Section);
  if (H < 0) return;
  // One walk of the section: every entry's name with the value of the first
  // entry of that name, as a read by name gives it.
  const int E = D.SectionEnd(H);
  std::vector<AnsiString> Entries;
  std::unordered_map<AnsiString, AnsiString> First;
  AnsiString Name, Value;
  for (int i = H + 1; i < E; ++i)
    if (EntryOf(D.Lines[i], Name, &Value)) {
      First.emplace(IniNameKey(TrimAnsi(Name)), Value);
      Entries.push_back(Name);
    }
  for (const AnsiString& N : Entries)
    Strings->Add(N + "=" + First[IniNameKey(TrimAnsi(N))]);
}

void TQVIniFile::EraseSection(const AnsiString& Section) {
  TCriticalSectionLock CSLock(*FCS);
  ChangeDoc(
      [Section](TDoc& D) {
        const int H = D.FindSection(Section);
        if (H < 0) return false;
        D.Lines.erase(D.Lines.begin() + H, D.Lines.begin() + D.SectionEnd(H));
        return true;
      },
      "Unable to write to ");
}

void TQVIniFile::DeleteKey(const AnsiString& Section, const AnsiString& Ident) {
  TCriticalSectionLock CSLock(*FCS);
  try {
    ChangeDoc(
        [Section, Ident](TDoc& D) {
          const int K = D.FindKey(D.FindSection(Section), Ident, nullptr);
          if (K < 0) return false;
          D.Lines.erase(D.Lines.begin() + K);
          return true;
        },
        "");
  } catch (const Exception& E) {
    // The caller goes on; the failure is not kept quiet.
    ConsoleMessage(U("Could not delete key ") + UTF8DecodeLenient(Ident) + u" in section " +
                   UTF8DecodeLenient(Section) + u" of " + FFileName + u": " + E.Message());
  }
}

void TQVIniFile::UpdateFile() {
  if (!FCS || WritesHeld()) return;
  TCriticalSectionLock CSLock(*FCS);
  if (FPending.empty()) return;
  std::vector<std::function<bool(TDoc&)>> Pending;
  Pending.swap(FPending);
  try {
    TFileWriteLock Lock(WriteTarget(FFileName));
    TDoc& D = Doc(true);
    bool Changed = false;
    for (const auto& Change : Pending)
      Changed = Change(D) || Changed;
    if (Changed) SaveDoc("");
  } catch (...) {
    // Not written: kept for the next try.
    FPending.insert(FPending.begin(), Pending.begin(), Pending.end());
    if (FDoc) FDoc->Valid = false;
    throw;
  }
}

// ===========================================================================
// Hashing

TQVStringHash::TQVStringHash(uint32_t Size) : Buckets(Size ? Size : 1, nullptr) {}

TQVStringHash::~TQVStringHash() {
  Clear();
}

uint32_t TQVStringHash::HashOf(const AnsiString& Key) {
  uint32_t H = 0;
  for (unsigned char B : Key)
    H = ((H << 2) | (H >> 30)) ^ B;
  return H;
}

void TQVStringHash::Add(const AnsiString& Key, int32_t Value) {
  const uint32_t B = HashOf(Key) % Buckets.size();
  Buckets[B] = new TQVHashItem{Buckets[B], Key, Value};
}

void TQVStringHash::Clear() {
  for (TQVHashItem*& Head : Buckets) {
    while (Head) {
      TQVHashItem* N = Head->Next;
      delete Head;
      Head = N;
    }
  }
}

TQVHashItem** TQVStringHash::Find(const AnsiString& Key) {
  TQVHashItem** P = &Buckets[HashOf(Key) % Buckets.size()];
  while (*P && (*P)->Key != Key)
    P = &(*P)->Next;
  return P;
}

void TQVStringHash::Remove(const AnsiString& Key) {
  TQVHashItem** P = Find(Key);
  if (*P) {
    TQVHashItem* Item = *P;
    *P = Item->Next;
    delete Item;
  }
}

bool TQVStringHash::Modify(const AnsiString& Key, int32_t Value) {
  TQVHashItem** P = Find(Key);
  if (!*P) return false;
  (*P)->Value = Value;
  return true;
}

int32_t TQVStringHash::ValueOf(const AnsiString& Key) {
  TQVHashItem** P = Find(Key);
  return *P ? (*P)->Value : -1;
}

TQVHashedStringList::~TQVHashedStringList() {
  delete FValueHash;
  delete FNameHash;
}

void TQVHashedStringList::Changed() {
  TAnsiStringList::Changed();
  FValueHashValid = false;
  FNameHashValid = false;
}

void TQVHashedStringList::SetCaseSensitive(bool Value) {
  TAnsiStringList::SetCaseSensitive(Value);
  FValueHashValid = false;
  FNameHashValid = false;
}

void TQVHashedStringList::UpdateValueHash() const {
  if (!FValueHash)
    FValueHash = new TQVStringHash(256);
  else
    FValueHash->Clear();
  const bool CS = CaseSensitive();
  for (int i = 0; i < Count(); ++i)
    FValueHash->Add(CS ? Get(i) : IniNameKey(Get(i)), i);
  FValueHashValid = true;
}

void TQVHashedStringList::UpdateNameHash() const {
  if (!FNameHash)
    FNameHash = new TQVStringHash(256);
  else
    FNameHash->Clear();
  const bool CS = CaseSensitive();
  const char Sep = NameValueSeparator();
  for (int i = 0; i < Count(); ++i) {
    const AnsiString S = Get(i);
    const size_t P = S.find(Sep);
    if (P == AnsiString::npos) continue;
    const AnsiString Name = S.substr(0, P);
    FNameHash->Add(CS ? Name : IniNameKey(Name), i);
  }
  FNameHashValid = true;
}

int TQVHashedStringList::IndexOf(const AnsiString& S) const {
  if (!FValueHashValid) UpdateValueHash();
  return FValueHash->ValueOf(CaseSensitive() ? S : IniNameKey(S));
}

int TQVHashedStringList::IndexOfName(const AnsiString& Name) const {
  if (!FNameHashValid) UpdateNameHash();
  return FNameHash->ValueOf(CaseSensitive() ? Name : IniNameKey(Name));
}

// ===========================================================================
// TQVMemIniFile

TQVMemIniFile::TQVMemIniFile(const UnicodeString& FileName)
    : TQVMemIniFile(FileName, false, false) {}

TQVMemIniFile::TQVMemIniFile(const UnicodeString& FileName, bool AWriteableMemIniFile, bool)
    : TQVIniFile(FileName) {
  FChanged = false;
  FWriteableMemIniFile = AWriteableMemIniFile;
  FSections = new TQVHashedStringList();
  // A failed load leaves no half-built object: the destructor does not run.
  TScopeGuard Undo([this] {
    Clear();
    delete FSections;
    FSections = nullptr;
    FDestroyed = true;
  });
  LoadValues();
  Undo.Dismiss();
}

TQVMemIniFile::~TQVMemIniFile() {
  FDestroyed = true;
  if (FSections) {
    Clear();
    delete FSections;
    FSections = nullptr;
  }
  FChanged = false;
}

TQVHashedStringList* TQVMemIniFile::SectionOf(const AnsiString& Section) const {
  const int I = FSections->IndexOf(Section);
  return I < 0 ? nullptr : static_cast<TQVHashedStringList*>(FSections->Objects(I));
}

TQVHashedStringList* TQVMemIniFile::AddSection(const AnsiString& Name) {
  TCriticalSectionLock CSLock(*FCS);
  auto* L = new TQVHashedStringList();
  L->SetCaseSensitive(FCaseSensitive);
  FSections->AddObject(Name, L);
  return L;
}

void TQVMemIniFile::Clear() {
  TCriticalSectionLock CSLock(*FCS);
  const bool Had = FSections->Count() > 0;
  for (int i = 0; i < FSections->Count(); ++i)
    delete FSections->Objects(i);
  FSections->Clear();
  if (Had) FChanged = true;
}

AnsiString TQVMemIniFile::ReadString(const AnsiString& Section, const AnsiString& Ident,
                                     const AnsiString& Default) {
  TCriticalSectionLock CSLock(*FCS);
  AnsiString R = Default;
  if (TQVHashedStringList* L = SectionOf(Section)) {
    const int I = L->IndexOfName(Ident);
    if (I >= 0) R = L->Get(I).substr(std::min(Ident.size() + 1, L->Get(I).size()));
  }
  return R;
}

bool TQVMemIniFile::ValueExists(const AnsiString& Section, const AnsiString& Ident) {
  TCriticalSectionLock CSLock(*FCS);
  TQVHashedStringList* L = SectionOf(Section);
  const bool R = L && L->IndexOfName(Ident) >= 0;
  return R;
}

void TQVMemIniFile::WriteString(const AnsiString& Section, const AnsiString& Ident,
                                const AnsiString& Value) {
  TCriticalSectionLock CSLock(*FCS);
  TQVHashedStringList* L = SectionOf(Section);
  if (!L) L = AddSection(Section);
  const AnsiString Line = OneLine(Ident) + "=" + OneLine(Value);
  const int I = L->IndexOfName(Ident);
  if (I < 0) {
    L->Add(Line);
    FChanged = FWriteableMemIniFile;
  } else if (L->Get(I) != Line) {
    // Put of the 8-bit list raises by design; replace by delete + insert.
    L->Delete(I);
    L->Insert(I, Line);
    FChanged = FWriteableMemIniFile;
  }
  if (!FWriteableMemIniFile) TQVIniFile::WriteString(Section, Ident, Value);
}

void TQVMemIniFile::DeleteKey(const AnsiString& Section, const AnsiString& Ident) {
  TCriticalSectionLock CSLock(*FCS);
  if (TQVHashedStringList* L = SectionOf(Section)) {
    const int I = L->IndexOfName(Ident);
    if (I >= 0) {
      L->Delete(I);
      FChanged = FWriteableMemIniFile;
    }
  }
  if (!FWriteableMemIniFile) TQVIniFile::DeleteKey(Section, Ident);
}

void TQVMemIniFile::EraseSection(const AnsiString& Section) {
  TCriticalSectionLock CSLock(*FCS);
  const int I = FSections->IndexOf(Section);
  if (I >= 0) {
    delete FSections->Objects(I);
    FSections->Delete(I);
    FChanged = FWriteableMemIniFile;
  }
  if (!FWriteableMemIniFile) TQVIniFile::EraseSection(Section);
}

void TQVMemIniFile::ReadSection(const AnsiString& Section, TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  Strings->Clear();
  if (TQVHashedStringList* L = SectionOf(Section))
    for (int i = 0; i < L->Count(); ++i) {
      const AnsiString S = L->Get(i);
      const size_t P = S.find('=');
      Strings->Add(P == AnsiString::npos ? S : S.substr(0, P));
    }
}

void TQVMemIniFile::ReadSection(const AnsiString& Section, TStrings* Strings) {
  TAnsiStringList Names;
  ReadSection(Section, &Names);
  Strings->Clear();
  for (int i = 0; i < Names.Count(); ++i)
    Strings->Add(UTF8DecodeLenient(Names.Get(i)));
}

void TQVMemIniFile::ReadSections(TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  Strings->Clear();
  for (int i = 0; i < FSections->Count(); ++i)
    Strings->Add(FSections->Get(i));
}

void TQVMemIniFile::ReadSectionValues(const AnsiString& Section, TAnsiStrings* Strings) {
  TCriticalSectionLock CSLock(*FCS);
  Strings->Clear();
  if (TQVHashedStringList* L = SectionOf(Section))
    for (int i = 0; i < L->Count(); ++i)
      Strings->Add(L->Get(i));
}

void TQVMemIniFile::GetStrings(TAnsiStrings* List) {
  TCriticalSectionLock CSLock(*FCS);
  for (int i = 0; i < FSections->Count(); ++i) {
    List->Add("[" + FSections->Get(i) + "]");
    auto* L = static_cast<TQVHashedStringList*>(FSections->Objects(i));
    for (int j = 0; j < L->Count(); ++j)
      List->Add(L->Get(j));
    List->Add("");
  }
}

void TQVMemIniFile::SetStrings(TAnsiStrings* List) {
  TCriticalSectionLock CSLock(*FCS);
  Clear();
  TQVHashedStringList* Current = nullptr;
  for (int i = 0; i < List->Count(); ++i) {
    const AnsiString S = TrimAnsi(List->Get(i));
    if (S.empty() || S[0] == ';') continue;
    if (S[0] == '[' && S.back() == ']') {
      Current = AddSection(TrimAnsi(S.substr(1, S.size() - 2)));
      continue;
    }
    if (!Current) continue;
    const size_t P = S.find('=');
    if (P == AnsiString::npos)
      Current->Add(S);
    else
      Current->Add(TrimAnsi(S.substr(0, P)) + "=" + S.substr(P + 1));
  }
  FChanged = true;
}

void TQVMemIniFile::LoadValues() {
  TCriticalSectionLock CSLock(*FCS);
  if (FFileName.empty()) {
    Clear();
  } else {
    static const char* const Suffixes[] = {"", ".bak", ".bak2", ".bak3", ".bak4"};
    TAnsiStringList List;
    for (const char* Suffix : Suffixes) {
      const UnicodeString Name = FFileName + U(Suffix);
      AnsiString Data;
      int Err = 0;
      if (!ReadWholeFile(Name, Data, Err)) {
        if (Err == ENOENT || Err == ENOTDIR) continue;
        // An existing file that cannot be read is an error, not an empty
        // configuration that a later write would put in its place.
        RaiseReadError(Name, Err);
      }
      std::vector<AnsiString> Lines;
      SplitLines(Data, Lines);
      FEol = LineEndOf(Data);
      List.Clear();
      for (const AnsiString& L : Lines)
        List.Add(L);
      std::vector<int32_t> Removed;
      const AnsiString Report = RepairStringList(&List, &Removed);
      if (!Report.empty()) {
        for (size_t k = 0; k < Removed.size() && k < 20; ++k)
          ConsoleMessage(U("INI file ") + Name + u", line " + IntToStr(Removed[k]) +
                         u": invalid line left out");
        if (Removed.size() > 20)
          ConsoleMessage(U("INI file ") + Name + u": " + IntToStr(Removed.size() - 20) +
                         u" more invalid lines left out");
      }
      // A file with content of which nothing is usable (zeros after a
      // crash, garbage) is passed over for its backups.
      bool Usable = false;
      for (int i = 0; i < List.Count() && !Usable; ++i)
        Usable = !List.Get(i).empty();
      if (!Usable && Data.find_first_not_of(" \t\r\n") != AnsiString::npos) {
        ConsoleMessage(U("INI file ") + Name + u" holds no readable lines; trying its backup");
        List.Clear();
        continue;
      }
      if (!Report.empty() && Suffix[0] == 0) Repair();
      break;
    }
    SetStrings(&List);
  }
  FChanged = false;
}

void TQVMemIniFile::Rename(const UnicodeString& FileName, bool Reload) {
  TCriticalSectionLock CSLock(*FCS);
  FFileName = FileName;
  if (Reload) LoadValues();
}

void TQVMemIniFile::SetCaseSensitive(bool Value) {
  TCriticalSectionLock CSLock(*FCS);
  if (Value != FCaseSensitive) {
    FCaseSensitive = Value;
    FSections->SetCaseSensitive(Value);
    for (int i = 0; i < FSections->Count(); ++i)
      static_cast<TQVHashedStringList*>(FSections->Objects(i))->SetCaseSensitive(Value);
  }
}

void TQVMemIniFile::UpdateFile() {
  if (!FChanged || FDestroyed || WritesHeld()) return;
  CheckpointW(U("UpdateFile: writing INI file ") + FFileName + u" to disk");
  if (!FWriteableMemIniFile) {
    if (IsDebuggerPresent()) throw Exception("Writing MemIni file");
    return;
  }
  TCriticalSectionLock CSLock(*FCS);
  TAnsiStringList Lines;
  GetStrings(&Lines);
  std::vector<AnsiString> Out;
  for (int i = 0; i < Lines.Count(); ++i)
    Out.push_back(Lines.Get(i));
  const AnsiString Text = JoinLines(Out, FEol);
  const std::string Target = WriteTarget(FFileName);
  const UnicodeString F = FromNative(Target);
  // The memory copy replaces the file as a whole; the lock keeps it from
  // landing between the read and the rename of another process's change.
  TFileWriteLock Lock(Target);
  std::string Tmp;
  try {
    Tmp = WriteTempFile(Target, Text);
  } catch (const TWriteError& W) {
    SetLastErrorFromErrno(W.Err);
    throw EQVIniFileException(WriteErrorText(W));
  }
  // F stays in place the whole time: the backup is a copy, and the new
  // version replaces F in one rename. A reader sees the old or the new F.
  for (int Try = 1;; ++Try) {
    if (PathExists(F) && ShiftBaks()) {
      try {
        CopyFileAtomic(F, F + u".bak");
      } catch (const TWriteError& W) {
        ConsoleMessage(U("Unable to save backup INI file ") + F + u".bak: " + ErrText(W.Err));
      }
    }
    if (::rename(Tmp.c_str(), Target.c_str()) == 0) {
      SyncFolderOf(Target);
      break;
    }
    const int E = errno;
    if (Try >= 20 || PermanentErrno(E)) {
      // Keep the new version beside F for the user.
      const std::string Bak3 = Target + ".bak3";
      ::unlink(Bak3.c_str());
      if (::rename(Tmp.c_str(), Bak3.c_str()) != 0) ::unlink(Tmp.c_str());
      if (!PathExists(F) || FileSizeOf(F) == 0) {
        if (PathExists(F + u".bak")) {
          try {
            CopyFileAtomic(F + u".bak", F);
          } catch (const TWriteError&) {
          }
        }
      }
      SetLastErrorFromErrno(E);
      throw EQVIniFileException(WriteErrorText(TWriteError{E, F}));
    }
    Sleep(250);
  }
  FChanged = false;
}
