#include "QVUtilsSettings.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "AnsiRegistry.h"
#include "Hex.h"
#include "Basics.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "WinErrors.h"

TQVCustomINIFile* QVUseIniWrite = nullptr;
thread_local TQVCustomINIFile* QVUseIniRead = nullptr;
HKEY SettingsRegistryRoot = HKEY_CURRENT_USER;
// The per-machine root is per-user here, as on the systems where the
// machine-wide key needs elevation.
HKEY SharedRegistryRoot = HKEY_CURRENT_USER;
UnicodeString SettingsRegistryKey;
UnicodeString RegistrySectionName = u"**REGISTRY**";

// ---------------------------------------------------------------------------
// Continuation keys
//
// A value longer than the store's limit L (10000 bytes of the stored 8-bit
// text) is kept as pieces under K, K_, K__, ... as it always was: the writer
// cuts at the highest position c <= L (never below 2000) where neither the
// byte at c nor the one at c + 1 is a blank, so that trimming on the way to
// the file loses nothing. Values of at most L bytes are one key, as before.
//
// The names K_, K__ may also belong to other entries (profile "A" has key
// "opt_A", profile "A_" has "opt_A_"). So a reader does not take K_ merely
// because it exists and K holds 2000 or more characters. The rule:
//
//   piece P (under some key) continues into the following keys, whose joined
//   text is R, only when |P| + |R| > L and the writer's cut of P + R falls
//   exactly after P.
//
// The writer never stores a standalone value that is longer than L, and the
// cut of a real chain is reproduced exactly, so every chain written by this
// program or by earlier versions (whose cut ignored UTF-8 sequences; both
// cuts are accepted) is read whole. An unrelated K_ passes the test only if
// K holds exactly L bytes ending in a non-blank (the one case the file format
// cannot tell apart), or if the first L - |K| + 1 bytes of K_ hold no two
// non-blank bytes side by side: a value "A" beside a
// value "A_" is therefore read, rewritten and deleted without touching "A_",
// and a stale chain left by an earlier, longer value (when the write of the
// shorter one succeeded but the removal did not) is not read as part of it.
// Writers and deleters use the same rule to find the keys of the old chain,
// and remove only those.

namespace {

constexpr int32_t MinPieceLength = 2000;
constexpr int32_t WholeValueLimit = 100000; // objects this large take values whole
constexpr size_t MaxChainKeys = 10000;      // guards against runaway chains

bool IsCutBlank(char C) {
  return static_cast<unsigned char>(C) <= 32;
}
bool IsUTF8Continuation(char C) {
  return (static_cast<unsigned char>(C) & 0xC0) == 0x80;
}

// The cut of earlier versions: blanks only.
int32_t LegacyCutPosition(const AnsiString& V, int32_t L) {
  int32_t C = L;
  while (C > MinPieceLength && (V[C - 1] == ' ' || V[C] == ' '))
    --C;
  return C;
}

} // namespace

int32_t SettingCutPosition(const AnsiString& V, int32_t L) {
  if (static_cast<int64_t>(V.size()) <= L) return static_cast<int32_t>(V.size());
  int32_t C = L;
  while (C > MinPieceLength &&
         (IsCutBlank(V[C - 1]) || IsCutBlank(V[C]) || IsUTF8Continuation(V[C])))
    --C;
  return C;
}

bool SettingPieceContinues(const AnsiString& Piece, const AnsiString& Rest, int32_t L) {
  const int64_t N = static_cast<int64_t>(Piece.size());
  if (Rest.empty() || N > L || N + static_cast<int64_t>(Rest.size()) <= L) return false;
  const AnsiString J = Piece + Rest.substr(0, static_cast<size_t>(L - N + 2));
  return SettingCutPosition(J, L) == N || LegacyCutPosition(J, L) == N;
}

namespace {

AnsiString Underscores(const AnsiString& Key, size_t N) {
  return Key + AnsiString(N, '_');
}

// What the chain logic needs of a store.
class TChainStore {
public:
  virtual ~TChainStore() = default;
  virtual bool Exists(const AnsiString& Key) = 0;
  virtual AnsiString Read(const AnsiString& Key) = 0;
};

// Joins the chain that begins with First (the value under Key). KeyCount
// gets the number of keys the value occupies.
AnsiString JoinChain(TChainStore& S, const AnsiString& Key, const AnsiString& First, int32_t L,
                     size_t& KeyCount) {
  std::vector<AnsiString> Pieces{First};
  while (Pieces.size() < MaxChainKeys) {
    const AnsiString& Last = Pieces.back();
    if (static_cast<int32_t>(Last.size()) < MinPieceLength || static_cast<int64_t>(Last.size()) > L)
      break;
    const AnsiString K = Underscores(Key, Pieces.size());
    if (!S.Exists(K)) break;
    Pieces.push_back(S.Read(K));
  }
  AnsiString Tail;
  size_t TailKeys = 0;
  for (size_t i = Pieces.size(); i-- > 0;) {
    if (TailKeys > 0 && SettingPieceContinues(Pieces[i], Tail, L)) {
      Tail = Pieces[i] + Tail;
      ++TailKeys;
    } else {
      Tail = Pieces[i];
      TailKeys = 1;
    }
  }
  KeyCount = TailKeys;
  return Tail;
}

std::vector<AnsiString> SplitValue(const AnsiString& Value, int32_t L) {
  std::vector<AnsiString> Pieces;
  AnsiString Rest = Value;
  while (L >= 1 && static_cast<int64_t>(Rest.size()) > L) {
    const int32_t C = SettingCutPosition(Rest, L);
    Pieces.push_back(Rest.substr(0, C));
    Rest.erase(0, C);
  }
  Pieces.push_back(Rest);
  return Pieces;
}

// ---- INI store ----

class TIniChain : public TChainStore {
public:
  TIniChain(TQVCustomINIFile* AIni, const AnsiString& ASection) : Ini(AIni), Section(ASection) {}
  bool Exists(const AnsiString& Key) override { return Ini->ValueExists(Section, Key); }
  AnsiString Read(const AnsiString& Key) override { return Ini->ReadString(Section, Key, ""); }
  TQVCustomINIFile* Ini;
  AnsiString Section;
};

// ---- Registry store ----

AnsiString RegistryPath() {
  if (SettingsRegistryKey.empty()) SettingsRegistryKey = u"Software\\DOZAVIZE";
  return UTF8Encode(SettingsRegistryKey);
}

class TRegChain : public TChainStore {
public:
  bool Exists(const AnsiString& Key) override {
    try {
      return Reg.ValueExists(Key);
    } catch (const std::exception&) {
      return false;
    }
  }
  AnsiString Read(const AnsiString& Key) override {
    try {
      return Reg.ReadString(Key);
    } catch (const std::exception&) {
      return "";
    }
  }
  TAnsiRegistry Reg;
};

// The registry route: a value by name of the program's key.
AnsiString RegistryRead(const AnsiString& Key, bool Continued) {
  TRegChain C;
  C.Reg.SetRootKey(SettingsRegistryRoot);
  try {
    if (!C.Reg.OpenKeyReadOnly(RegistryPath())) return "";
  } catch (const std::exception&) {
    return "";
  }
  AnsiString Value;
  for (int Attempt = 1; Attempt <= 20; ++Attempt) {
    try {
      if (!C.Reg.ValueExists(Key)) break;
      Value = C.Reg.ReadString(Key);
      if (!Value.empty()) break;
    } catch (const std::exception&) {
      Sleep(250);
    }
  }
  if (!Value.empty() && Continued) {
    const int32_t L = QVUseIniWrite ? QVUseIniWrite->MaxStringLength() : 10000;
    if (L < WholeValueLimit) {
      size_t Keys = 0;
      Value = JoinChain(C, Key, Value, L, Keys);
    }
  }
  C.Reg.CloseKey();
  return Value;
}

// Write errors of the registry are not reported to the caller.
void RegistryWrite(const AnsiString& Key, const AnsiString& Value, bool Continued) {
  TRegChain C;
  C.Reg.SetRootKey(SettingsRegistryRoot);
  try {
    if (!C.Reg.OpenKey(RegistryPath(), true)) return;
  } catch (const std::exception&) {
    return;
  }
  const int32_t L = QVUseIniWrite ? QVUseIniWrite->MaxStringLength() : 10000;
  const bool Chains = L < WholeValueLimit;
  size_t OldKeys = 1;
  if (Continued && Chains && C.Exists(Key)) JoinChain(C, Key, C.Read(Key), L, OldKeys);
  const std::vector<AnsiString> Pieces = Chains ? SplitValue(Value, L) : std::vector{Value};
  for (size_t i = 0; i < Pieces.size(); ++i) {
    try {
      C.Reg.WriteString(Underscores(Key, i), Pieces[i]);
    } catch (const std::exception&) {
    }
  }
  if (Continued && Chains)
    for (size_t i = Pieces.size(); i < OldKeys; ++i) {
      try {
        C.Reg.DeleteValue(Underscores(Key, i));
      } catch (const std::exception&) {
      }
    }
  C.Reg.CloseKey();
}

void RegistryDelete(const AnsiString& Key) {
  TRegChain C;
  C.Reg.SetRootKey(SettingsRegistryRoot);
  try {
    if (!C.Reg.OpenKey(RegistryPath(), true)) return;
  } catch (const std::exception&) {
    return;
  }
  const int32_t L = QVUseIniWrite ? QVUseIniWrite->MaxStringLength() : 10000;
  size_t Keys = 1;
  if (L < WholeValueLimit && C.Exists(Key)) JoinChain(C, Key, C.Read(Key), L, Keys);
  for (size_t i = 0; i < Keys; ++i) {
    try {
      C.Reg.DeleteValue(Underscores(Key, i));
    } catch (const std::exception&) {
    }
  }
  C.Reg.CloseKey();
}

// ---- Shared steps ----

// The system code page is UTF-8; a text that is not (an older file written
// in a single-byte code page) is read as Latin-1 rather than losing it.
UnicodeString FromSystemCP(const AnsiString& S) {
  if (IsValidUTF8(S.data(), S.size())) return UTF8Decode(S);
  return AnsiBytesToWide(S);
}

template <class S> S NoLineBreaks(S Text) {
  for (auto& C : Text)
    if (C == '\r' || C == '\n') C = ' ';
  return Text;
}

bool ReadsFromWriteObject() {
  return QVUseIniRead == nullptr || QVUseIniRead == QVUseIniWrite;
}

bool IsRegistrySection(const AnsiString& Section8) {
  return Section8 == UTF8Encode(RegistrySectionName);
}

// The INI object of the calling thread's reads.
TQVCustomINIFile* ReadObject() {
  if (!QVUseIniRead) QVUseIniRead = QVUseIniWrite;
  return QVUseIniRead;
}

AnsiString ReadCore8(const AnsiString& Key, const AnsiString& Section, bool Continued) {
  RegistryPath();
  TQVCustomINIFile* Ini = ReadObject();
  if (!Ini || IsRegistrySection(Section)) return RegistryRead(Key, Continued);
  AnsiString Value = Ini->ReadString(Section, Key, "");
  const int32_t L = Ini->MaxStringLength();
  if (Continued && L < WholeValueLimit && static_cast<int32_t>(Value.size()) >= MinPieceLength) {
    TIniChain C(Ini, Section);
    size_t Keys = 0;
    Value = JoinChain(C, Key, Value, L, Keys);
  }
  return Value;
}

bool GiveUpAtOnce(uint32_t Code) {
  // Access denied does not pass by waiting; nor does a read-only file system
  // or a missing folder.
  return Code == ERROR_ACCESS_DENIED || Code == ERROR_WRITE_PROTECT ||
         Code == ERROR_PATH_NOT_FOUND || Code == ERROR_FILE_NOT_FOUND;
}

// Writes one key of the INI object with the retries of the interface.
// Returns false when it gave up; Error then holds the last failure.
bool IniWriteWithRetries(TQVCustomINIFile* Ini, const AnsiString& Section, const AnsiString& Key,
                         const AnsiString& Value, int32_t MaxTries, const char* CPText,
                         std::exception_ptr& Error) {
  int32_t Tries = 0;
  for (;;) {
    try {
      SetLastError(ERROR_SUCCESS);
      Ini->WriteString(Section, Key, Value);
      return true;
    } catch (const std::exception& E) {
      const uint32_t Code = GetLastError();
      ++Tries;
      const Exception* QE = dynamic_cast<const Exception*>(&E);
      CheckpointW(U(CPText) + (QE ? QE->Message() : UTF8DecodeLenient(E.what())));
      if (!GiveUpAtOnce(Code) && Tries < 50 && (MaxTries <= 0 || Tries < MaxTries)) {
        Sleep(100);
        continue;
      }
      Error = std::current_exception();
      return false;
    }
  }
}

UnicodeString ErrorMessageOf(const std::exception_ptr& P) {
  try {
    std::rethrow_exception(P);
  } catch (const Exception& E) {
    return E.Message();
  } catch (const std::exception& E) {
    return UTF8DecodeLenient(E.what());
  } catch (...) {
    return u"unknown error";
  }
}

// Every write and delete of the process, counted for the stamps.
std::atomic<uint64_t> SettingsWrites{0};

// Steps 4 to 8 of a write, on 8-bit key and value. Key is not empty.
void WriteCore8(const AnsiString& Key, const AnsiString& Value, const AnsiString& Section,
                bool Continued, bool RaiseOnError, int32_t MaxTries, bool Force,
                const char* CPText) {
  SettingsWrites.fetch_add(1);
  RegistryPath();
  const bool ToRegistry =
      !QVUseIniWrite || IsRegistrySection(Section) || (Force && Section == "**REGISTRY**");
  std::exception_ptr Error;
  if (ToRegistry) {
    RegistryWrite(Key, Value, Continued);
  } else if (!Section.empty()) {
    TQVCustomINIFile* Ini = QVUseIniWrite;
    const int32_t L = Ini->MaxStringLength();
    const bool Chains = L < WholeValueLimit;
    TIniChain C(Ini, Section);
    size_t OldKeys = 1;
    AnsiString OldFirst;
    try {
      OldFirst = Ini->ReadString(Section, Key, "");
      if (Continued && Chains && static_cast<int32_t>(OldFirst.size()) >= MinPieceLength)
        JoinChain(C, Key, OldFirst, L, OldKeys);
    } catch (const std::exception&) {
      Error = std::current_exception();
    }
    const std::vector<AnsiString> Pieces = Chains ? SplitValue(Value, L) : std::vector{Value};
    bool Written = !Error;
    for (size_t i = 0; i < Pieces.size() && Written; ++i) {
      const AnsiString K = Underscores(Key, i);
      // A piece that is stored already is not written again.
      if (i == 0 ? OldFirst == Pieces[0]
                 : (Ini->ValueExists(Section, K) && Ini->ReadString(Section, K, "") == Pieces[i]))
        continue;
      Written = IniWriteWithRetries(Ini, Section, K, Pieces[i], MaxTries, CPText, Error);
    }
    if (Written && Continued && Chains)
      for (size_t i = Pieces.size(); i < OldKeys; ++i)
        Ini->DeleteKey(Section, Underscores(Key, i));
    if (!Written && !RaiseOnError)
      ConsoleMessage(U("Could not write setting ") + FromSystemCP(Key) + u" in section " +
                     FromSystemCP(Section) + u" of " + Ini->FileName() + u": " +
                     ErrorMessageOf(Error));
  }
  if (Force && QVUseIniWrite) {
    try {
      QVUseIniWrite->UpdateFile();
    } catch (const std::exception&) {
    }
  }
  if (Error && RaiseOnError) std::rethrow_exception(Error);
}

void DeleteCore8(const AnsiString& Key, const AnsiString& Section) {
  SettingsWrites.fetch_add(1);
  RegistryPath();
  if (!QVUseIniWrite || IsRegistrySection(Section)) {
    RegistryDelete(Key);
    return;
  }
  TQVCustomINIFile* Ini = QVUseIniWrite;
  const int32_t L = Ini->MaxStringLength();
  size_t Keys = 1;
  if (L < WholeValueLimit) {
    const AnsiString First = Ini->ReadString(Section, Key, "");
    if (static_cast<int32_t>(First.size()) >= MinPieceLength) {
      TIniChain C(Ini, Section);
      JoinChain(C, Key, First, L, Keys);
    }
  }
  for (size_t i = 0; i < Keys; ++i)
    Ini->DeleteKey(Section, Underscores(Key, i));
}

} // namespace

// ---------------------------------------------------------------------------
// Interface

bool ReadSettingsStamp(TSettingsStamp& Into) {
  TSettingsStamp S;
  // Read before the file: a write between the two changes the next stamp.
  S.Writes = SettingsWrites.load();
  TQVCustomINIFile* Ini = ReadObject();
  if (!Ini) return false;
  S.Ini = Ini;
  struct stat St;
  if (::stat(Native(Ini->FileName()).c_str(), &St) == 0) {
    S.Dev = uint64_t(St.st_dev);
    S.Ino = uint64_t(St.st_ino);
    S.Size = int64_t(St.st_size);
    S.MTimeSec = int64_t(St.st_mtim.tv_sec);
    S.MTimeNsec = int64_t(St.st_mtim.tv_nsec);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return false;
  }
  Into = S;
  return true;
}

UnicodeString ReadSettingString(const UnicodeString& Key, const UnicodeString& Section,
                                bool Continued) {
  return FromSystemCP(ReadCore8(UTF8Encode(Key), UTF8Encode(Section), Continued));
}

// Key and section go to the system code page (UTF-8), as the writers send
// them: narrowing byte by byte would read "Größe" under other bytes than it
// was written with, and every name beyond Latin-1 as "?"s, another name.
AnsiString ReadSettingAnsi(const UnicodeString& Key, const UnicodeString& Section, bool Continued) {
  return ReadSettingAnsiCore(UTF8Encode(Key), UTF8Encode(Section), Continued);
}

AnsiString ReadSettingAnsi2(const AnsiString& Key, const UnicodeString& Section, bool Continued) {
  return ReadSettingAnsiCore(Key, UTF8Encode(Section), Continued);
}

AnsiString ReadSettingAnsiCore(const AnsiString& Key, const AnsiString& Section, bool Continued) {
  return ReadCore8(Key, Section, Continued);
}

void WriteSettingValue(const UnicodeString& Key, const UnicodeString& Value,
                       const UnicodeString& Section, bool Continued, bool RaiseOnError,
                       int32_t MaxTries, bool Force, bool SkipCompare) {
  if (!SkipCompare && ReadsFromWriteObject() && ReadSettingString(Key, Section, true) == Value)
    return;
  const UnicodeString K = NoLineBreaks(Key);
  if (K.empty()) return;
  WriteCore8(UTF8Encode(K), UTF8Encode(NoLineBreaks(Value)), UTF8Encode(Section), Continued,
             RaiseOnError, MaxTries, Force, "Ini Write Exception: ");
}

void WriteSettingAnsi(const AnsiString& Key, const AnsiString& Value, const UnicodeString& Section,
                      bool Continued, bool RaiseOnError, int32_t MaxTries, bool Force) {
  if (ReadsFromWriteObject() && ReadSettingAnsi2(Key, Section, true) == Value) return;
  const AnsiString K = NoLineBreaks(Key);
  if (K.empty()) return;
  WriteCore8(K, NoLineBreaks(Value), UTF8Encode(Section), Continued, RaiseOnError, MaxTries, Force,
             "INI Write Exception: ");
}

void DeleteSetting(const UnicodeString& Key, const UnicodeString& Section) {
  DeleteCore8(UTF8Encode(Key), UTF8Encode(Section));
}

void DeleteSettingAnsi(const AnsiString& Key, const UnicodeString& Section) {
  DeleteCore8(Key, UTF8Encode(Section));
}

// ---------------------------------------------------------------------------
// Text codes

AnsiString EscapeIniValue(const UnicodeString& S) {
  const AnsiString A = UTF8Encode(S);
  AnsiString R;
  R.reserve(A.size() + 4);
  for (char C : A) {
    if (static_cast<unsigned char>(C) == 0xFF)
      R += "\xFF\xFF";
    else if (C == '=')
      R += "\xFF\xFE";
    else
      R += C;
  }
  return R;
}

UnicodeString UnescapeIniValue(const AnsiString& Text) {
  AnsiString S = Text;
  for (size_t i = 0; i + 1 < S.size(); ++i) {
    if (static_cast<unsigned char>(S[i]) != 0xFF) continue;
    const unsigned char Next = static_cast<unsigned char>(S[i + 1]);
    if (Next == 0xFE) {
      S[i] = '=';
      S.erase(i + 1, 1);
    } else if (Next == 0xFF)
      S.erase(i + 1, 1);
    else
      S[i] = '=';
  }
  return FromSystemCP(S);
}

AnsiString UnescapeFFBytes(const AnsiString& Text) {
  AnsiString S = Text;
  for (size_t i = 0; i + 1 < S.size(); ++i) {
    if (static_cast<unsigned char>(S[i]) != 0xFF) continue;
    S.erase(i, 1);
    const unsigned char B = static_cast<unsigned char>(S[i]);
    if (B != 0xFF) {
      if (B < 32) throw EIntOverflow("Integer overflow");
      S[i] = static_cast<char>(B - 32);
    }
  }
  return S;
}

UnicodeString UnescapeFFChars(const UnicodeString& Text) {
  UnicodeString S = Text;
  for (size_t i = 0; i + 1 < S.size(); ++i) {
    if (S[i] != u'\u00FF') continue;
    S.erase(i, 1);
    if (S[i] != u'\u00FF') S[i] = static_cast<char16_t>(S[i] - 32);
  }
  return S;
}

AnsiString StripXQuotes(const AnsiString& S) {
  if (S.size() >= 3 && S.front() == 'X' && S.back() == 'X') return S.substr(1, S.size() - 2);
  return S;
}

AnsiString WrapInXQuotes(const AnsiString& S) {
  return "X" + S + "X";
}

// The code of the character is the stored byte itself: these one-byte codes
// sit in fixed-width cells, which a multi-byte UTF-8 form would shift.
AnsiString EncodeByteChar(uint8_t V) {
  const unsigned Code = (V % 32) + 32 + 64 * (V / 32);
  return AnsiString(1, static_cast<char>(Code & 0xFF));
}

uint8_t DecodeByteChar(const AnsiString& S) {
  if (S.size() != 1) return 0;
  const unsigned C = static_cast<unsigned char>(S[0]);
  return static_cast<uint8_t>((C % 32) + 32 * (C / 64));
}

uint8_t DecodeOffsetChar(const AnsiString& S) {
  if (S.size() != 1) return 0;
  const unsigned C = static_cast<unsigned char>(S[0]);
  if (C == 0) throw ERangeError("Range check error");
  return static_cast<uint8_t>(C - 1);
}

void DoneQVUtilsSettings() {
  TQVCustomINIFile* W = QVUseIniWrite;
  TQVCustomINIFile* R = QVUseIniRead;
  QVUseIniWrite = nullptr;
  QVUseIniRead = nullptr;
  if (R && R != W) delete R;
  delete W;
}

// The configuration is its file by its real path (links resolved), which a
// rewrite of the file keeps; the inode does not survive the atomic
// replacement of every save.
UnicodeString ConfigurationTag(const UnicodeString& FileName) {
  if (FileName.empty()) return UnicodeString();
  std::string Path = UTF8Encode(FileName);
  if (char* Real = realpath(Path.c_str(), nullptr)) {
    Path = Real;
    free(Real);
  }
  uint64_t H = 1469598103934665603ull;
  for (const unsigned char C : Path) {
    H ^= C;
    H *= 1099511628211ull;
  }
  return IntToHexText(int64_t(H & 0x7fffffffffffffffull));
}

UnicodeString OpenConfigurationTag() {
  return QVUseIniWrite ? ConfigurationTag(QVUseIniWrite->FileName()) : UnicodeString();
}
