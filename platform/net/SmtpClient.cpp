#include "SmtpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>

#include "MailCurl.h"
#include "MimeText.h"

// Named, not anonymous: the unity build puts this file beside others.
namespace smtp_impl {

// A caller's text for a header: everything from the first line break on is
// dropped, other control characters become blanks.
std::string HeaderText(const std::string& S) {
  std::string R = S.substr(0, S.find_first_of("\r\n"));
  for (char& C : R)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7f) C = ' ';
  return R;
}

// A header value: as it is when it is short ASCII, else encoded words.
std::string HeaderValue(const std::string& S) {
  const std::string T = HeaderText(S);
  if (MimeIsAscii(T) && T.size() <= 900) return T;
  return MimeEncodedWords(T);
}

std::string DisplayName(const std::string& S) {
  const std::string T = HeaderText(S);
  if (T.empty()) return T;
  if (!MimeIsAscii(T)) return MimeEncodedWords(T);
  std::string Q = "\"";
  for (char C : T) {
    if (C == '"' || C == '\\') Q += '\\';
    Q += C;
  }
  return Q + "\"";
}

std::string AddressHeader(const TMailAddress& A) {
  const std::string N = DisplayName(A.Name);
  return N.empty() ? "<" + A.Address + ">" : N + " <" + A.Address + ">";
}

bool AddressIsClean(const std::string& A) {
  if (A.empty() || A.size() > 320) return false;
  for (unsigned char C : A)
    if (C <= 0x20 || C == 0x7f || C == '<' || C == '>' || C == ',' || C == '"') return false;
  return true;
}

std::string WithCrLf(const std::string& S) {
  std::string R;
  R.reserve(S.size() + S.size() / 32);
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '\r') {
      R += "\r\n";
      if (i + 1 < S.size() && S[i + 1] == '\n') ++i;
    } else if (S[i] == '\n') {
      R += "\r\n";
    } else {
      R += S[i];
    }
  }
  if (R.size() < 2 || R.compare(R.size() - 2, 2, "\r\n") != 0) R += "\r\n";
  return R;
}

bool HasLongLine(const std::string& S) {
  size_t Len = 0;
  for (char C : S) {
    if (C == '\n') {
      Len = 0;
    } else if (++Len > 990) {
      return true;
    }
  }
  return false;
}

std::string QuotedPrintable(const std::string& CrLfText) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  size_t Col = 0;
  for (size_t i = 0; i < CrLfText.size(); ++i) {
    const unsigned char C = CrLfText[i];
    if (C == '\r' && i + 1 < CrLfText.size() && CrLfText[i + 1] == '\n') {
      Out += "\r\n";
      ++i;
      Col = 0;
      continue;
    }
    std::string E;
    const bool BeforeBreak = i + 1 >= CrLfText.size() || CrLfText[i + 1] == '\r';
    if ((C >= 33 && C <= 126 && C != '=') || (C == ' ' && !BeforeBreak)) {
      E = std::string(1, char(C));
    } else {
      E = std::string("=") + Hex[C >> 4] + Hex[C & 15];
    }
    if (Col + E.size() > 75) {
      Out += "=\r\n";
      Col = 0;
    }
    Out += E;
    Col += E.size();
  }
  return Out;
}

void TextPart(std::string& Out, const TMailMessage& M) {
  const std::string Text = WithCrLf(M.Body);
  Out += "Content-Type: " + M.BodyType + "; charset=\"UTF-8\"\r\n";
  if (HasLongLine(Text)) {
    Out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + QuotedPrintable(Text);
  } else {
    Out += std::string("Content-Transfer-Encoding: ") + (MimeIsAscii(Text) ? "7bit" : "8bit") +
           "\r\n\r\n" + Text;
  }
}

struct TSendState {
  explicit TSendState(const TSmtpSettings& S)
      : Settings(S), Call(S.Host, S.VerifyHook, S.Stopping) {}
  const TSmtpSettings& Settings;
  TMailCurlCall Call;
  const std::string* Data = nullptr;
  size_t At = 0;

  static size_t Read(char* Buf, size_t Size, size_t N, void* P) {
    auto* S = static_cast<TSendState*>(P);
    const size_t Len = std::min(Size * N, S->Data->size() - S->At);
    std::memcpy(Buf, S->Data->data() + S->At, Len);
    S->At += Len;
    if (S->Settings.Progress) {
      try {
        S->Settings.Progress(S->At);
      } catch (...) {
        S->Call.CallerError = std::current_exception();
        return CURL_READFUNC_ABORT;
      }
    }
    return Len;
  }
};

} // namespace smtp_impl

using namespace smtp_impl;

bool ParseMailAddress(const std::string& Text, TMailAddress& Out) {
  const auto Trim = [](std::string S) {
    const size_t B = S.find_first_not_of(" \t");
    if (B == std::string::npos) return std::string();
    return S.substr(B, S.find_last_not_of(" \t") - B + 1);
  };
  const std::string T = Trim(Text);
  const size_t Open = T.rfind('<');
  TMailAddress A;
  if (Open != std::string::npos) {
    const size_t Close = T.find('>', Open);
    if (Close == std::string::npos || Trim(T.substr(Close + 1)) != "") return false;
    A.Address = Trim(T.substr(Open + 1, Close - Open - 1));
    A.Name = Trim(T.substr(0, Open));
    if (A.Name.size() >= 2 && A.Name.front() == '"' && A.Name.back() == '"')
      A.Name = A.Name.substr(1, A.Name.size() - 2);
  } else {
    A.Address = T;
  }
  if (!AddressIsClean(A.Address) || A.Address.find('@') == std::string::npos) return false;
  for (unsigned char C : A.Name)
    if (C < 0x20 || C == 0x7f) return false;
  Out = A;
  return true;
}

std::string ComposeMailMessage(const TMailMessage& M) {
  std::string H;
  H += "Date: " + MimeDate(std::time(nullptr), TMimeZone::Local) + "\r\n";
  H += "From: " + AddressHeader(M.From) + "\r\n";
  std::string To;
  for (const TMailAddress& A : M.To)
    To += (To.empty() ? "" : ",\r\n ") + AddressHeader(A);
  if (!To.empty()) H += "To: " + To + "\r\n";
  H += "Subject: " + HeaderValue(M.Subject) + "\r\n";
  const std::string Domain = M.From.Address.find('@') != std::string::npos
                                 ? M.From.Address.substr(M.From.Address.find('@') + 1)
                                 : std::string("localhost");
  H += "Message-ID: <" + MimeRandomHex(12) + "@" + Domain + ">\r\n";
  if (M.Priority == TMailPriority::Highest)
    H += "X-Priority: 1 (Highest)\r\nImportance: high\r\n";
  else
    H += "X-Priority: 3 (Normal)\r\n";
  if (!M.Mailer.empty()) H += "X-Mailer: " + HeaderValue(M.Mailer) + "\r\n";
  H += "MIME-Version: 1.0\r\n";
  if (M.Attachments.empty()) {
    TextPart(H, M);
    return H;
  }
  const std::string Boundary = "=_qv_" + MimeRandomHex(16);
  H += "Content-Type: multipart/mixed; boundary=\"" + Boundary + "\"\r\n\r\n";
  if (!M.MultipartPreamble.empty()) H += HeaderText(M.MultipartPreamble) + "\r\n";
  H += "\r\n--" + Boundary + "\r\n";
  TextPart(H, M);
  for (const TMailAttachment& A : M.Attachments) {
    std::ifstream In(A.Path, std::ios::binary);
    if (!In) throw ESmtpError("Cannot read the attachment " + A.Path, 0);
    const std::string Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (In.bad()) throw ESmtpError("Cannot read the attachment " + A.Path, 0);
    H += "\r\n--" + Boundary + "\r\n";
    // The name cut at a line break first: a header holds one line.
    const std::string Name = HeaderText(A.FileName);
    const auto Params = [&Name](const char* P) {
      return MimeFileNameParams(P, Name, TMimeNameForm::ExtendedWhenNotAscii);
    };
    H += "Content-Type: application/octet-stream;\r\n " + Params("name") + "\r\n";
    H += "Content-Transfer-Encoding: base64\r\n";
    H += "Content-Disposition: attachment;\r\n " + Params("filename") + "\r\n\r\n";
    AppendMimeBase64Lines(H, Data);
  }
  H += "\r\n--" + Boundary + "--\r\n";
  return H;
}

void SmtpSend(const TSmtpSettings& S, const TMailMessage& M) {
  if (S.Auth && S.Tls == TSmtpTls::None)
    throw ESmtpError("The mail server " + S.Host +
                         " is set up without TLS: the password is not sent in clear text",
                     CURLE_LOGIN_DENIED);
  if (M.To.empty()) throw ESmtpError("The mail has no recipient", CURLE_SEND_ERROR);
  if (!AddressIsClean(M.From.Address))
    throw ESmtpError("The sender address \"" + HeaderText(M.From.Address) + "\" is not valid",
                     CURLE_SEND_ERROR);
  for (const TMailAddress& A : M.To)
    if (!AddressIsClean(A.Address))
      throw ESmtpError("The recipient address \"" + HeaderText(A.Address) + "\" is not valid",
                       CURLE_SEND_ERROR);
  std::vector<std::string> To;
  for (const TMailAddress& A : M.To)
    To.push_back(A.Address);
  SmtpSendComposed(S, M.From.Address, To, ComposeMailMessage(M));
}

void SmtpSendComposed(const TSmtpSettings& S, const std::string& From,
                      const std::vector<std::string>& To, const std::string& Data) {
  if (S.Auth && S.Tls == TSmtpTls::None)
    throw ESmtpError("The mail server " + S.Host +
                         " is set up without TLS: the password is not sent in clear text",
                     CURLE_LOGIN_DENIED);
  if (To.empty()) throw ESmtpError("The mail has no recipient", CURLE_SEND_ERROR);
  if (!AddressIsClean(From))
    throw ESmtpError("The sender address \"" + HeaderText(From) + "\" is not valid",
                     CURLE_SEND_ERROR);
  for (const std::string& A : To)
    if (!AddressIsClean(A))
      throw ESmtpError("The recipient address \"" + HeaderText(A) + "\" is not valid",
                       CURLE_SEND_ERROR);
  MailCurlGlobalInit();
  CURL* C = curl_easy_init();
  if (!C) throw ESmtpError("The mail engine could not start", CURLE_FAILED_INIT);
  struct TCleanup {
    CURL* C;
    curl_slist* Rcpt = nullptr;
    ~TCleanup() {
      curl_slist_free_all(Rcpt);
      curl_easy_cleanup(C);
    }
  } Clean{C};
  for (const std::string& A : To)
    Clean.Rcpt = curl_slist_append(Clean.Rcpt, ("<" + A + ">").c_str());

  std::string Host = S.Host;
  unsigned char Addr[16];
  if (::inet_pton(AF_INET6, Host.c_str(), Addr) == 1) Host = "[" + Host + "]";
  std::string Helo = S.HeloName.empty() ? std::string("localhost") : S.HeloName;
  char* HeloEsc = curl_easy_escape(C, Helo.c_str(), static_cast<int>(Helo.size()));
  const std::string Url = std::string(S.Tls == TSmtpTls::Implicit ? "smtps://" : "smtp://") + Host +
                          ":" + std::to_string(S.Port) + "/" + (HeloEsc ? HeloEsc : "");
  curl_free(HeloEsc);

  TSendState St(S);
  St.Data = &Data;
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(C, CURLOPT_MAIL_FROM, ("<" + From + ">").c_str());
  curl_easy_setopt(C, CURLOPT_MAIL_RCPT, Clean.Rcpt);
  curl_easy_setopt(C, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(C, CURLOPT_READFUNCTION, &TSendState::Read);
  curl_easy_setopt(C, CURLOPT_READDATA, &St);
  curl_easy_setopt(C, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Data.size()));
  St.Call.Setup(C, S.Tls == TSmtpTls::StartTls, S.TimeoutMs, S.CaFile);
  if (S.Auth) {
    curl_easy_setopt(C, CURLOPT_USERNAME, S.User.c_str());
    curl_easy_setopt(C, CURLOPT_PASSWORD, S.Password.c_str());
    curl_easy_setopt(C, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }

  const CURLcode Rc = curl_easy_perform(C);
  St.Call.RaiseCallerError();
  if (Rc == CURLE_OK) return;
  const std::string Where = "the mail server " + S.Host + ":" + std::to_string(S.Port);
  if (St.Call.Stopped) throw ESmtpError("Stopped while sending mail through " + Where, Rc);
  St.Call.RaiseRefused(Where);
  std::string Why = St.Call.Why(Rc);
  if (Rc == CURLE_USE_SSL_FAILED)
    Why = "the server does not offer STARTTLS; the mail is not sent in clear text";
  if (Rc == CURLE_OPERATION_TIMEDOUT)
    throw ESmtpError("No answer from " + Where + " in time: " + Why, Rc);
  int Reply = 0;
  if (St.Call.LastReply.size() >= 3 &&
      std::all_of(St.Call.LastReply.begin(), St.Call.LastReply.begin() + 3,
                  [](char C) { return C >= '0' && C <= '9'; }))
    Reply = std::stoi(St.Call.LastReply.substr(0, 3));
  throw ESmtpError("Sending mail through " + Where + " failed: " + Why, Rc, Reply);
}
