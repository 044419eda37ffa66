#include "MailboxFormat.h"

#include <array>
#include <charconv>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "CloudTokens.h"
#include "MimeText.h"
#include "QVAnsiStrings.h"
#include "QVSHA256Utils.h"

namespace mailbox {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Decode(const std::string& In) {
  // 64 and above: not of the alphabet (skipped); 65: "=" (the end).
  static const auto Table = [] {
    std::array<uint8_t, 256> T{};
    T.fill(64);
    for (int i = 0; i < 64; ++i)
      T[static_cast<unsigned char>(kB64[i])] = static_cast<uint8_t>(i);
    T['='] = 65;
    return T;
  }();
  std::string Out(In.size() / 4 * 3 + 3, '\0');
  char* O = Out.data();
  uint32_t Acc = 0;
  int Bits = 0;
  for (unsigned char C : In) {
    const uint8_t V = Table[C];
    if (V == 65) break;
    if (V == 64) continue;
    Acc = (Acc << 6 | V) & 0xFFFFFF;
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      *O++ = char(Acc >> Bits & 0xff);
    }
  }
  Out.resize(size_t(O - Out.data()));
  return Out;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::string QuotedPrintableDecode(const std::string& In, bool Underscore) {
  std::string Out;
  for (size_t i = 0; i < In.size(); ++i) {
    const char C = In[i];
    if (C == '=' && i + 1 < In.size() && (In[i + 1] == '\r' || In[i + 1] == '\n')) {
      ++i;
      if (In[i] == '\r' && i + 1 < In.size() && In[i + 1] == '\n') ++i;
    } else if (C == '=' && i + 2 < In.size() && HexValue(In[i + 1]) >= 0 &&
               HexValue(In[i + 2]) >= 0) {
      Out += char(HexValue(In[i + 1]) << 4 | HexValue(In[i + 2]));
      i += 2;
    } else if (C == '_' && Underscore) {
      Out += ' ';
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string Lower(std::string S) {
  for (char& C : S)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// Latin-1 bytes as UTF-8.
std::string Latin1ToUtf8(const std::string& S) {
  std::string Out;
  for (unsigned char C : S) {
    if (C < 0x80) {
      Out += char(C);
    } else {
      Out += char(0xC0 | C >> 6);
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// "=?charset?B|Q?text?=" words decoded; the blanks between two words go.
std::string DecodeEncodedWords(const std::string& V) {
  std::string Out;
  size_t At = 0;
  bool LastWasWord = false;
  while (At < V.size()) {
    const size_t W = V.find("=?", At);
    if (W == std::string::npos) {
      Out += V.substr(At);
      break;
    }
    const size_t Q1 = V.find('?', W + 2);
    const size_t Q2 = Q1 == std::string::npos ? Q1 : V.find('?', Q1 + 1);
    const size_t E = Q2 == std::string::npos ? Q2 : V.find("?=", Q2 + 1);
    if (E == std::string::npos || Q2 != Q1 + 2) {
      Out += V.substr(At, W + 2 - At);
      At = W + 2;
      LastWasWord = false;
      continue;
    }
    const std::string Between = V.substr(At, W - At);
    if (!(LastWasWord && TrimAnsi(Between).empty())) Out += Between;
    const std::string Charset = Lower(V.substr(W + 2, Q1 - W - 2));
    const char Enc = char(std::toupper(static_cast<unsigned char>(V[Q1 + 1])));
    const std::string Text = V.substr(Q2 + 1, E - Q2 - 1);
    std::string Bytes = Enc == 'B' ? Base64Decode(Text) : QuotedPrintableDecode(Text, true);
    if (Charset == "iso-8859-1" || Charset == "latin1" || Charset == "us-ascii")
      Bytes = Latin1ToUtf8(Bytes);
    Out += Bytes;
    At = E + 2;
    LastWasWord = true;
  }
  return Out;
}

// A header value that can never hold a line break: as it is when it is
// short printable ASCII, else encoded words.
std::string HeaderValue(const std::string& S) {
  bool Plain = S.size() <= 900 && MimeIsAscii(S) && !HasControlCharacter(S) &&
               S.find("=?") == std::string::npos;
  return Plain ? S : MimeEncodedWords(S);
}

} // namespace

// ---- Description ----

std::string TDescription::Get(const std::string& Name) const {
  for (const std::string& E : FEntries)
    if (E.size() > Name.size() && E[Name.size()] == '=' && E.compare(0, Name.size(), Name) == 0)
      return E.substr(Name.size() + 1);
  return {};
}

bool TDescription::Has(const std::string& Name) const {
  for (const std::string& E : FEntries)
    if (E.size() > Name.size() && E[Name.size()] == '=' && E.compare(0, Name.size(), Name) == 0)
      return true;
  return false;
}

void TDescription::Set(const std::string& Name, const std::string& Value) {
  for (std::string& E : FEntries)
    if (E.size() > Name.size() && E[Name.size()] == '=' && E.compare(0, Name.size(), Name) == 0) {
      E = Name + "=" + Value;
      return;
    }
  FEntries.push_back(Name + "=" + Value);
}

void TDescription::Remove(const std::string& Name) {
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const std::string& E = FEntries[i];
    if (E.size() > Name.size() && E[Name.size()] == '=' && E.compare(0, Name.size(), Name) == 0) {
      FEntries.erase(FEntries.begin() + long(i));
      return;
    }
  }
}

int64_t TDescription::GetInt(const std::string& Name, int64_t Default) const {
  const std::string V = Get(Name);
  if (V.empty() || V.size() > 18) return Default;
  size_t i = V[0] == '-' ? 1 : 0;
  if (i == V.size()) return Default;
  int64_t R = 0;
  for (; i < V.size(); ++i) {
    if (V[i] < '0' || V[i] > '9') return Default;
    R = R * 10 + (V[i] - '0');
  }
  return V[0] == '-' ? -R : R;
}

std::string TDescription::Text() const {
  std::string Out;
  for (size_t i = 0; i < FEntries.size(); ++i) {
    const std::string& E = FEntries[i];
    bool Quote = E.empty();
    for (unsigned char C : E)
      if (C <= ' ' || C == ';' || C == '"') Quote = true;
    if (i > 0) Out += ';';
    if (!Quote) {
      Out += E;
      continue;
    }
    Out += '"';
    for (char C : E) {
      if (C == '"') Out += '"';
      Out += C;
    }
    Out += '"';
  }
  return Out;
}

TDescription TDescription::Parse(const std::string& Text) {
  TDescription D;
  size_t i = 0;
  const size_t N = Text.size();
  auto SkipBlanks = [&] {
    while (i < N && static_cast<unsigned char>(Text[i]) <= ' ')
      ++i;
  };
  SkipBlanks();
  while (i < N) {
    std::string E;
    if (Text[i] == '"') {
      ++i;
      while (i < N) {
        if (Text[i] == '"') {
          if (i + 1 < N && Text[i + 1] == '"') {
            E += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        E += Text[i++];
      }
      // Text after the closing quote up to the delimiter belongs to it.
      while (i < N && Text[i] != ';' && static_cast<unsigned char>(Text[i]) > ' ')
        E += Text[i++];
    } else {
      // A value may be quoted on its own (name="a b"): the quotes enclose
      // it, as around a whole entry. This program's own texts never hold
      // a bare quote.
      while (i < N && Text[i] != ';' && static_cast<unsigned char>(Text[i]) > ' ') {
        if (Text[i] != '"') {
          E += Text[i++];
          continue;
        }
        for (++i; i < N; ++i) {
          if (Text[i] != '"') {
            E += Text[i];
          } else if (i + 1 < N && Text[i + 1] == '"') {
            E += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        }
      }
    }
    D.FEntries.push_back(E);
    SkipBlanks();
    if (i < N && Text[i] == ';') {
      ++i;
      SkipBlanks();
      if (i == N) D.FEntries.push_back(std::string());
    }
  }
  return D;
}

// ---- Names and subjects ----

bool NameNeedsUtf8(const UnicodeString& Name) {
  for (char16_t C : Name)
    if (C > 0xFF) return true;
  return false;
}

bool HasControlCharacter(const std::string& S) {
  for (unsigned char C : S)
    if (C < 0x20 || C == 0x7f) return true;
  return false;
}

std::string EncryptMeta(const std::string& Description, bool Scramble) {
  if (!Scramble) return Description;
  return kScrambledPrefix + EncryptText(kDescriptionMarker + Description, kDescriptionKey);
}

std::string DecryptMeta(const std::string& Subject, bool& Own, bool& Scrambled) {
  Own = false;
  Scrambled = false;
  std::string D = Subject;
  const size_t PrefixLen = std::char_traits<char>::length(kScrambledPrefix);
  if (D.compare(0, PrefixLen, kScrambledPrefix) == 0) D = TrimAnsi(D.substr(PrefixLen));
  if (D.find("filename") == std::string::npos) {
    const std::string Plain = DecryptText(D, kDescriptionKey);
    const size_t MarkerLen = std::char_traits<char>::length(kDescriptionMarker);
    if (Plain.compare(0, MarkerLen, kDescriptionMarker) == 0) {
      Own = true;
      Scrambled = true;
      return Plain.substr(MarkerLen);
    }
    return D;
  }
  Own = true;
  return D;
}

std::string DateTimeText(double D) {
  char Buf[64];
  // 17 digits carry every double exactly; the shortest text that does is
  // kept, so a whole day stays "46023.5".
  for (int Digits = 15; Digits <= 17; ++Digits) {
    const auto R = std::to_chars(Buf, Buf + sizeof Buf - 1, D, std::chars_format::general, Digits);
    *R.ptr = '\0';
    double Back = 0;
    std::from_chars(Buf, R.ptr, Back);
    if (Back == D) break;
  }
  return Buf;
}

double ParseDateTimeText(const std::string& S) {
  std::string T = S;
  for (char& C : T)
    if (C == ',') C = '.';
  // from_chars reads no locale and no leading "+".
  const char* B = T.data();
  const char* E = B + T.size();
  if (B != E && *B == '+') ++B;
  double V = 0;
  const auto R = std::from_chars(B, E, V, std::chars_format::general);
  if (R.ec != std::errc() || R.ptr != E || !std::isfinite(V)) return 0;
  return V;
}

double StoredDateTime(int64_t FileTime) {
  // Milliseconds from 1601 to 30 December 1899, the date-time's day 0.
  constexpr int64_t EpochMs = int64_t(109205) * 86400000;
  const int64_t Ms = (FileTime >= 0 ? FileTime / 10000 : -((-FileTime + 9999) / 10000)) - EpochMs;
  return double(Ms) / 86400000.0;
}

std::string AttachmentName(const UnicodeString& Name) {
  if (!NameNeedsUtf8(Name)) return UTF8Encode(Name);
  const size_t Dot = Name.rfind(u'.');
  const UnicodeString Ext = Dot == UnicodeString::npos ? UnicodeString() : Name.substr(Dot);
  if (Ext.empty() || NameNeedsUtf8(Ext)) return "Attachment";
  return "Attachment" + UTF8Encode(Ext);
}

// ---- Signatures ----

std::string DataDigest(const std::string& Data) {
  return SHA256HexOfText(Data);
}

std::string MailMac(const std::string& Secret, const std::string& Subject,
                    const std::string& Digest) {
  return HMACSHA256Hex(TBytes(Secret.begin(), Secret.end()),
                       std::string(kMacLabel) + "\n" + Subject + "\n" + Digest);
}

// ---- Composing ----

std::string ComposeStoredMail(const TStoredMail& M, std::string* MessageId) {
  std::string H;
  H += "Date: " + MimeDate(std::time(nullptr), TMimeZone::Gmt) + "\r\n";
  H += "From: <" + M.FromAddress + ">\r\n";
  std::string To;
  for (const std::string& A : M.ToAddresses)
    To += (To.empty() ? "" : ",\r\n ") + ("<" + A + ">");
  H += "To: " + To + "\r\n";
  H += "Subject: " + HeaderValue(M.Subject) + "\r\n";
  const size_t At = M.FromAddress.find('@');
  const std::string Domain = At == std::string::npos ? "localhost" : M.FromAddress.substr(At + 1);
  const std::string Id = "<" + MimeRandomHex(16) + "@" + Domain + ">";
  if (MessageId) *MessageId = Id;
  H += "Message-ID: " + Id + "\r\n";
  H += "X-Mailer: " + HeaderValue(M.Mailer) + "\r\n";
  if (!M.Secret.empty()) {
    const std::string Digest = DataDigest(M.WithData && M.Data ? *M.Data : std::string());
    H += std::string(kDataDigestHeader) + ": " + Digest + "\r\n";
    H += std::string(kMacHeader) + ": " + MailMac(M.Secret, M.Subject, Digest) + "\r\n";
  }
  H += "MIME-Version: 1.0\r\n";
  if (!M.WithData || !M.Data) {
    H += "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
         "Content-Transfer-Encoding: 7bit\r\n\r\n";
    return H;
  }
  std::string Type = M.ContentType;
  for (char C : Type)
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '/' || C == '-' || C == '.' ||
          C == '+')) {
      Type = "application/octet-stream";
      break;
    }
  H += "Content-Type: " + Type + ";\r\n " +
       MimeFileNameParams("name", M.AttachmentName, TMimeNameForm::ExtendedWhenReplaced) + "\r\n";
  H += "Content-Transfer-Encoding: base64\r\n";
  H += "Content-Disposition: attachment;\r\n " +
       MimeFileNameParams("filename", M.AttachmentName, TMimeNameForm::ExtendedWhenReplaced) +
       "\r\n\r\n";
  AppendMimeBase64Lines(H, *M.Data);
  return H;
}

// ---- Reading ----

std::string TReadMail::TPart::Get(const std::string& Name) const {
  const std::string N = Lower(Name);
  for (const auto& H : Headers)
    if (H.first == N) return H.second;
  return {};
}

TReadMail::TPart TReadMail::ParsePart(const std::string& Text) {
  TPart P;
  size_t Split = Text.find("\r\n\r\n");
  size_t Skip = 4;
  const size_t Lf = Text.find("\n\n");
  if (Lf != std::string::npos && (Split == std::string::npos || Lf < Split)) {
    Split = Lf;
    Skip = 2;
  }
  // A part that begins with its empty line has no headers.
  if (Text.compare(0, 2, "\r\n") == 0) {
    Split = 0;
    Skip = 2;
  }
  const std::string Head = Split == std::string::npos ? Text : Text.substr(0, Split);
  P.Body = Split == std::string::npos ? std::string() : Text.substr(Split + Skip);
  std::vector<std::string> Lines;
  size_t At = 0;
  while (At < Head.size()) {
    size_t E = Head.find('\n', At);
    if (E == std::string::npos) E = Head.size();
    std::string L = Head.substr(At, E - At);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (!L.empty() && (L[0] == ' ' || L[0] == '\t') && !Lines.empty())
      Lines.back() += L;
    else if (!L.empty())
      Lines.push_back(L);
    At = E + 1;
  }
  for (const std::string& L : Lines) {
    const size_t C = L.find(':');
    if (C == std::string::npos) continue;
    P.Headers.emplace_back(Lower(TrimAnsi(L.substr(0, C))), TrimAnsi(L.substr(C + 1)));
  }
  return P;
}

TReadMail::TReadMail(const std::string& Raw) : FMain(ParsePart(Raw)) {}

std::string TReadMail::Header(const std::string& Name) const {
  return DecodeEncodedWords(FMain.Get(Name));
}

TReadMail::TSigned TReadMail::Signature(const std::string& Secret) const {
  const std::string Mac = Lower(TrimAnsi(FMain.Get(kMacHeader)));
  if (Mac.empty()) return TSigned::None;
  const std::string Digest = SignedDigest();
  if (Secret.empty() || Digest.size() != 64) return TSigned::Wrong;
  const std::string Want = MailMac(Secret, Header("subject"), Digest);
  // Compared in full whatever differs first.
  unsigned char Diff = Mac.size() == Want.size() ? 0 : 1;
  for (size_t i = 0; i < Want.size() && i < Mac.size(); ++i)
    Diff |= static_cast<unsigned char>(Mac[i] ^ Want[i]);
  return Diff == 0 ? TSigned::Good : TSigned::Wrong;
}

std::string TReadMail::SignedDigest() const {
  return Lower(TrimAnsi(FMain.Get(kDataDigestHeader)));
}

std::string TReadMail::Decoded(const TPart& P) {
  const std::string Enc = Lower(TrimAnsi(P.Get("content-transfer-encoding")));
  if (Enc == "base64") return Base64Decode(P.Body);
  if (Enc == "quoted-printable") return QuotedPrintableDecode(P.Body, false);
  return P.Body;
}

std::vector<TReadMail::TPart> TReadMail::SubParts() const {
  std::vector<TPart> Out;
  const std::string Type = FMain.Get("content-type");
  if (Lower(Type).rfind("multipart/", 0) != 0) return Out;
  size_t B = Lower(Type).find("boundary=");
  if (B == std::string::npos) return Out;
  B += 9;
  std::string Boundary;
  if (B < Type.size() && Type[B] == '"') {
    const size_t E = Type.find('"', B + 1);
    Boundary = Type.substr(B + 1, E == std::string::npos ? std::string::npos : E - B - 1);
  } else {
    const size_t E = Type.find_first_of("; \t", B);
    Boundary = Type.substr(B, E == std::string::npos ? std::string::npos : E - B);
  }
  if (Boundary.empty()) return Out;
  const std::string Delim = "--" + Boundary;
  const std::string& R = FMain.Body;
  size_t At = R.compare(0, Delim.size(), Delim) == 0 ? 0 : R.find("\n" + Delim);
  while (At != std::string::npos) {
    At = R.find(Delim, At) + Delim.size();
    if (R.compare(At, 2, "--") == 0) break;
    const size_t LineEnd = R.find('\n', At);
    if (LineEnd == std::string::npos) break;
    const size_t Next = R.find("\n" + Delim, LineEnd);
    if (Next == std::string::npos) break;
    size_t End = Next;
    if (End > 0 && R[End - 1] == '\r') --End;
    Out.push_back(ParsePart(R.substr(LineEnd + 1, End - LineEnd - 1)));
    At = Next + 1;
  }
  return Out;
}

std::string TReadMail::Data() const {
  const std::vector<TPart> Parts = SubParts();
  if (Parts.empty()) {
    std::string D = Decoded(FMain);
    if (!D.empty()) return D;
  }
  for (const TPart& P : Parts) {
    const std::string Disp = Lower(TrimAnsi(P.Get("content-disposition")));
    if (Disp.rfind("attachment", 0) == 0) {
      std::string D = Decoded(P);
      if (!D.empty()) return D;
      break;
    }
  }
  if (!Parts.empty()) {
    for (const TPart& P : Parts) {
      std::string D = Decoded(P);
      if (!D.empty()) return D;
    }
    return {};
  }
  return FMain.Body;
}

std::vector<std::string> SplitAddressList(const std::string& List) {
  std::vector<std::string> Out;
  std::string Cur;
  bool InQuote = false;
  auto Flush = [&] {
    std::string E = TrimAnsi(Cur);
    const size_t Open = E.rfind('<');
    if (Open != std::string::npos) {
      const size_t Close = E.find('>', Open);
      E = TrimAnsi(
          E.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1));
    }
    Out.push_back(E);
    Cur.clear();
  };
  for (char C : List) {
    if (C == '"') InQuote = !InQuote;
    if (C == ',' && !InQuote) {
      Flush();
      continue;
    }
    Cur += C;
  }
  Flush();
  return Out;
}

} // namespace mailbox
