#include "RemoteCharsets.h"

#include <cerrno>
#include <iconv.h>

#include "Classes.h"
#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProtocolSharedTypes.h"

namespace {

const char16_t* const CannotEncode = u"This filename cannot be encoded, please switch to UTF-8.";

bool IsEscape(char16_t C) {
  return C >= 0xDC00 && C <= 0xDCFF;
}

// One conversion descriptor per thread and direction: a descriptor carries
// state and must not be shared.
class TIconv {
public:
  TIconv(const std::string& To, const std::string& From) : To(To), From(From) {
    Cd = iconv_open(To.c_str(), From.c_str());
  }
  ~TIconv() {
    if (Open()) iconv_close(Cd);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Open() const { return Cd != reinterpret_cast<iconv_t>(-1); }
  bool Is(const std::string& T, const std::string& F) const { return To == T && From == F; }
  void Reset() { iconv(Cd, nullptr, nullptr, nullptr, nullptr); }

  // Converts from In on; stops at the first byte it cannot convert, which
  // In then points to. Out gets what was converted. False on such a stop.
  bool Run(const char*& In, size_t& InLeft, std::string& Out) {
    char Buf[1024];
    while (InLeft > 0) {
      char* O = Buf;
      size_t OLeft = sizeof Buf;
      char* I = const_cast<char*>(In);
      const size_t R = iconv(Cd, &I, &InLeft, &O, &OLeft);
      In = I;
      Out.append(Buf, size_t(O - Buf));
      if (R != size_t(-1)) continue;
      if (errno == E2BIG) continue;
      return false;
    }
    // Stateful sets return to their initial state at the end.
    char* O = Buf;
    size_t OLeft = sizeof Buf;
    iconv(Cd, nullptr, nullptr, &O, &OLeft);
    Out.append(Buf, size_t(O - Buf));
    return true;
  }

private:
  std::string To, From;
  iconv_t Cd;
};

TIconv& ThreadIconv(const std::string& To, const std::string& From) {
  thread_local std::unique_ptr<TIconv> Slots[2];
  std::unique_ptr<TIconv>& S = Slots[To == "UTF-8" ? 0 : 1];
  if (!S || !S->Is(To, From)) S = std::make_unique<TIconv>(To, From);
  S->Reset();
  return *S;
}

// Whether Text is a comma text of double-quoted items only ("a","b"), the
// form the list is written in.
bool AllItemsQuoted(const UnicodeString& Text) {
  size_t I = 0;
  while (I < Text.size()) {
    if (Text[I] != u'"') return false;
    for (++I;; ++I) {
      if (I >= Text.size()) return false;
      if (Text[I] != u'"') continue;
      if (I + 1 < Text.size() && Text[I + 1] == u'"') {
        ++I;
        continue;
      }
      break;
    }
    ++I;
    if (I == Text.size()) return true;
    if (Text[I] != u',') return false;
    ++I;
  }
  return false;
}

} // namespace

namespace {

// The program-wide list: read once, replaced whole by a save, so that a
// reader sees the old list or the new one.
std::mutex CustomReplacementsLock;
bool CustomReplacementsRead = false;
UnicodeString CustomReplacementsText;

} // namespace

UnicodeString LoadCustomReplacements() {
  std::lock_guard<std::mutex> G(CustomReplacementsLock);
  if (!CustomReplacementsRead) {
    UnicodeString Text =
        DecodeSettingText(ReadSettingAnsi(u"CustomReplacementsUtf8", u"Main"), true);
    if (Text.empty())
      Text = DecodeSettingText(ReadSettingAnsi(u"CustomReplacements", u"Main"), false);
    ReplaceTextOnce(Text, u"\t", u"");
    // The settings file takes one pair of quotation marks around a value
    // away, and with them the first and the last item's own.
    const UnicodeString Whole = u"\"" + Text + u"\"";
    if (!Text.empty() && !AllItemsQuoted(Text) && AllItemsQuoted(Whole)) Text = Whole;
    CustomReplacementsText = Text;
    CustomReplacementsRead = true;
  }
  return CustomReplacementsText;
}

void SaveCustomReplacements(const UnicodeString& CommaText) {
  {
    std::lock_guard<std::mutex> G(CustomReplacementsLock);
    CustomReplacementsText = CommaText;
    CustomReplacementsRead = true;
  }
  WriteSettingAnsi("CustomReplacementsUtf8", EncodeSettingText(CommaText, 0), u"Main");
}

void ForgetCustomReplacements() {
  std::lock_guard<std::mutex> G(CustomReplacementsLock);
  CustomReplacementsRead = false;
  CustomReplacementsText.clear();
}

TRemoteCharsets::TRemoteCharsets(const TFTPSettings& Settings, const std::string& ServerCharSet)
    : FSettings(Settings), FCharSet(ServerCharSet) {
  TIconv Out(FCharSet, "UTF-8"), In("UTF-8", FCharSet);
  if (!Out.Open() || !In.Open())
    throw EFTPEncodingError(u"Unknown character set for the server's names: " +
                            FromNative(FCharSet));
  const char* P = "/";
  size_t Left = 1;
  std::string Slash;
  if (!Out.Run(P, Left, Slash) || Slash != "/")
    throw EFTPEncodingError(u"The character set " + FromNative(FCharSet) +
                            u" does not keep \"/\" in server names");
}

TRemoteCharsets::~TRemoteCharsets() = default;

int32_t TRemoteCharsets::Flags() const {
  return FSettings.FTPFlags;
}

bool TRemoteCharsets::UTF8Route() const {
  return (Flags() & ftpfUTF8Names) != 0 || Behavior != ebDumbRaw;
}

void TRemoteCharsets::PrepareReplacementList() {
  const int32_t Both = ftpfNameConversions | ftpfCustomReplacements;
  if ((Flags() & Both) == Both)
    SetReplacementListText(LoadCustomReplacements());
  else
    SetReplacementList({});
}

void TRemoteCharsets::SetReplacementListText(const UnicodeString& CommaText) {
  TStringList L;
  L.SetCommaText(CommaText);
  std::vector<UnicodeString> Entries;
  for (int I = 0; I < L.Count(); ++I)
    Entries.push_back(L.Strings(I));
  SetReplacementList(Entries);
}

void TRemoteCharsets::SetReplacementList(const std::vector<UnicodeString>& Entries) {
  auto P = std::make_shared<TPairs>();
  for (size_t I = 0; I + 1 < Entries.size(); I += 2)
    P->emplace_back(Entries[I], Entries[I + 1]);
  std::lock_guard<std::mutex> G(FLock);
  FPairs = P->empty() ? nullptr : std::move(P);
}

std::shared_ptr<const TRemoteCharsets::TPairs> TRemoteCharsets::Pairs() const {
  std::lock_guard<std::mutex> G(FLock);
  return FPairs;
}

bool TRemoteCharsets::HasReplacementList() const {
  return Pairs() != nullptr;
}

UnicodeString TRemoteCharsets::ToServer(const UnicodeString& a, const TPairs* P,
                                        UnicodeString& Cased) const {
  UnicodeString N = a;
  Cased = a;
  const int32_t F = Flags();
  if (!(F & ftpfNameConversions)) return N;
  if (F & ftpfColonAsteriskLocal) {
    ReplaceTextOnce(N, UnicodeString(1, LocalColon), u":");
    ReplaceTextOnce(N, UnicodeString(1, LocalAsterisk), u"*");
  }
  auto Upper = [](UnicodeString& S) {
    S = S.size() == 1 ? UnicodeString(1, UpCaseW(S[0])) : UpperCaseW(S);
  };
  auto Lower = [](UnicodeString& S) {
    for (char16_t& C : S)
      C = LoCaseW(C);
  };
  if (F & ftpfSendUpperCase) {
    Upper(N);
    Upper(Cased);
  }
  if (F & ftpfSendLowerCase) {
    Lower(N);
    Lower(Cased);
  }
  if ((F & ftpfCustomReplacements) && P)
    for (const auto& [Local, Server] : *P)
      ReplaceTextOnce(N, Local, Server);
  return N;
}

UnicodeString TRemoteCharsets::ToLocal(const UnicodeString& a, const TPairs* P) const {
  UnicodeString R = a;
  const int32_t F = Flags();
  if (a.empty() || !(F & ftpfNameConversions)) return R;
  if (F & ftpfColonAsteriskLocal) {
    ReplaceTextOnce(R, u":", UnicodeString(1, LocalColon));
    ReplaceTextOnce(R, u"*", UnicodeString(1, LocalAsterisk));
  }
  if ((F & ftpfCustomReplacements) && P)
    for (const auto& [Local, Server] : *P)
      ReplaceTextOnce(R, Server, Local);
  return R;
}

UnicodeString TRemoteCharsets::FTPWideReplacementsFTP2Local(const UnicodeString& a,
                                                            bool& Changed) const {
  const std::shared_ptr<const TPairs> P = Pairs();
  UnicodeString R = ToLocal(a, P.get());
  Changed = R != a;
  return R;
}

bool TRemoteCharsets::Encode(const UnicodeString& Name, AnsiString& Bytes) const {
  Bytes.clear();
  if (UTF8Route()) {
    // Escapes stand for the bytes of a name that is no UTF-8; any other
    // lone surrogate is no character at all.
    for (size_t I = 0; I < Name.size(); ++I) {
      const char16_t C = Name[I];
      if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Name.size() && Name[I + 1] >= 0xDC00 &&
          Name[I + 1] <= 0xDFFF) {
        ++I;
      } else if (C >= 0xD800 && C <= 0xDFFF && !(C >= 0xDC80 && C <= 0xDCFF)) {
        return false;
      }
    }
    Bytes = Native(Name);
    return true;
  }
  TIconv& C = ThreadIconv(FCharSet, "UTF-8");
  size_t I = 0;
  while (I < Name.size()) {
    if (IsEscape(Name[I])) {
      Bytes += char(Name[I] - 0xDC00);
      ++I;
      continue;
    }
    size_t E = I;
    while (E < Name.size() && !IsEscape(Name[E]))
      ++E;
    const UnicodeString Run = Name.substr(I, E - I);
    const std::string U8 = UTF8Encode(Run);
    // Lone surrogates came out as U+FFFD: no character of the name.
    if (UTF8Decode(U8) != Run) return false;
    const char* P = U8.data();
    size_t Left = U8.size();
    if (!C.Run(P, Left, Bytes)) return false;
    I = E;
  }
  return true;
}

UnicodeString TRemoteCharsets::Decode(const AnsiString& Bytes) const {
  // Invalid bytes become their escapes: every server name has a local form
  // of its own.
  if (UTF8Route()) return FromNative(Bytes);
  TIconv& C = ThreadIconv("UTF-8", FCharSet);
  UnicodeString R;
  const char* P = Bytes.data();
  size_t Left = Bytes.size();
  while (Left > 0) {
    std::string Out;
    const bool Whole = C.Run(P, Left, Out);
    R += UTF8Decode(Out);
    if (Whole) break;
    R += char16_t(0xDC00 + uint8_t(*P));
    ++P;
    --Left;
    C.Reset();
  }
  return R;
}

AnsiString TRemoteCharsets::WideToFTPCharSet(const UnicodeString& a) const {
  const std::shared_ptr<const TPairs> P = Pairs();
  UnicodeString Cased;
  const UnicodeString N = ToServer(a, P.get(), Cased);
  // A case-sensitive run keeps names apart that differ in case only.
  if (Cased != a && GetCaseSensitiveMode())
    throw EFTPEncodingError(u"This name would reach the server in another case, which a "
                            u"case-sensitive run keeps apart: " +
                            a);
  // No normalisation: a composed and a decomposed name are two names.
  if (Behavior == ebHandlesEncoding && !(Flags() & ftpfUTF8Names) &&
      CheckFilenameAgainstCharacterEncoding && !CheckFilenameAgainstCharacterEncoding(N))
    throw EFTPEncodingError(CannotEncode);
  AnsiString R;
  // The server's bytes must read back as the name: else the file would be
  // listed under another name, or share its bytes with another name.
  if (!Encode(N, R) || ToLocal(Decode(R), P.get()) != Cased) throw EFTPEncodingError(CannotEncode);
  return R;
}

UnicodeString TRemoteCharsets::FTPToWideCharSet(const AnsiString& a, bool* ReachedBack) const {
  const std::shared_ptr<const TPairs> P = Pairs();
  const UnicodeString W = ToLocal(Decode(a), P.get());
  if (ReachedBack) {
    try {
      *ReachedBack = WideToFTPCharSet(W) == a;
    } catch (const EFTPEncodingError&) {
      *ReachedBack = false;
    }
  }
  return W;
}
