// The request operations of the cloud drives: one attempt of each kind of
// request over the thread's own HTTP object (or, for drives that want a
// session per request, over an object of the attempt's own), and the retry
// loops around them with the job-wide pauses and rate-limit reactions.
#include "CloudHttp.h"
#include "CloudRequestStats.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "Classes.h"
#include "CloudStorage.h"
#include "CloudTokens.h"
#include "DateUtils.h"
#include "HttpEngine.h"
#include "QVCheckpoints.h"
#include "QVNiftyClasses.h"
#include "QVUtilsDates.h"
#include "QVUtilsSettings.h"
#include "SyncObjs.h"
#include "TextFiles.h"

// DuzHttpsPut puts this text both into the Content-Type header and into the delimiters around the
// body. The two must agree, or the server cannot split the body into its parts.
const AnsiString MultipartBoundary =
    "_+*_BOUNDARY_!$_{2BcBCf40-D36e-4041-9A9e-8d16E5358C32}_/(_BOUNDARY_=?_";

// Gives the limit in milliseconds: an empty setting takes the default, "90" gives 90000. "0" is
// accepted and means no retry at all, because RaiseIfRetriesWaitedTooLong raises as soon as the
// time waited is not below the limit.
int64_t CloudRetryWaitLimitMs() {
  const UnicodeString V = Trim(ReadSettingString(kCloudRetryWaitLimitKey, u"Main"));
  if (V.empty()) return kDefaultCloudRetryWaitSeconds * 1000;
  int64_t Secs = 0;
  // The upper bound is 365 days in seconds, so the multiplication by 1000 below stays far inside
  // 64 bits. A bad value raises instead of falling back to the default.
  if (!TryStrToInt64(V, Secs) || Secs < 0 || Secs > 31536000)
    throw EQVFTPErrorDoNotRetry(u"The program setting \"" + UnicodeString(kCloudRetryWaitLimitKey) +
                                u"\" is no number of seconds (0 to 31536000): " + V);
  return Secs * 1000;
}

namespace {

// Takes effect just for a lease with its own session; the thread's shared engine keeps the drive's
// FAgent that InitSynapse gave it.
const char* const kFixedAgent = "Mozilla/5.001 (windows; U; NT4.0; en-US; rv:1.0) Gecko/25250101";
// A service's pause request is obeyed up to this long.
const int64_t kMaxJobPauseMs = 600000;

// Declared ahead because ProcessCloudDelays calls it before its definition, which needs the retry
// counters further down.
void RaiseIfRetriesWaitedTooLong(TCustomCloudStorage* D, const UnicodeString& Answer);

// Changes ASCII letters and leaves other bytes alone, so UTF-8 text stays intact and the result
// does not depend on the locale.
std::string Upper(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return S;
}

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return S;
}

bool Has(const std::string& S, const char* W) {
  return S.find(W) != std::string::npos;
}

// Narrower than CheckHTTPSuccess: 207 passes, 208 does not, while CheckHTTPSuccess takes the whole
// range from 200 to 299.
bool Ok2xx(int32_t S) {
  return S >= 200 && S <= 207;
}

void Proto(const UnicodeString& Line) {
  LogCloudLine(Line);
}

// The text is masked here, so callers can hand over raw messages and answers. Without an open run
// log on the calling thread the line is dropped.
void RunLog(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
}

UnicodeString Safe(const std::string& Url) {
  return UTF8Decode(SafeUrlText(Url));
}

// The MIME type the request goes out with: taken out of the header lines.
std::string TakeContentType(std::vector<std::string>& Lines) {
  // Removes every Content-Type line, whatever its letter case, and returns the value of the last
  // one. The line has to go because Exchange adds its own from TSendPlan::Mime when there is a
  // body; a line left in would send the header twice.
  std::string Mime;
  for (auto It = Lines.begin(); It != Lines.end();) {
    if (Lower(It->substr(0, 13)) == "content-type:") {
      Mime = It->substr(13);
      while (!Mime.empty() && Mime[0] == ' ')
        Mime.erase(0, 1);
      It = Lines.erase(It);
    } else {
      ++It;
    }
  }
  return Mime;
}

// A CA file beside the program counts only when no other user can change
// it (nor the folder that holds it).
std::string TrustedCaFileBesideProgram() {
  const std::string Prog = UTF8Encode(QVProgramPath());
  const size_t Slash = Prog.rfind('/');
  if (Slash == std::string::npos) return {};
  const std::string Dir = Prog.substr(0, Slash);
  const std::string File = Dir + "/cacert.pem";
  struct stat F {
  }, D{};
  // lstat does not follow links, so a symbolic link named cacert.pem fails the regular-file test.
  // The folder is looked up with stat, which does follow them. An empty result means that no CA
  // file is set from here.
  if (::lstat(File.c_str(), &F) != 0 || !S_ISREG(F.st_mode)) return {};
  if (::stat(Dir.c_str(), &D) != 0) return {};
  const uid_t Me = ::geteuid();
  // The owner must be root or the effective user, and neither group nor others may write. Mode
  // 0644 passes, 0664 does not.
  auto Safe = [Me](const struct stat& S) {
    return (S.st_uid == 0 || S.st_uid == Me) && (S.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  return Safe(F) && Safe(D) ? File : std::string();
}

// Header lines that carry a credential of the request's own origin.
bool CredentialLine(const std::string& Line) {
  // Compares the whole name before the colon, in lower case, so "Authorization: x" matches and
  // "X-Authorization: x" does not.
  const std::string N = Lower(Line.substr(0, Line.find(':')));
  return N == "authorization" || N == "cookie" || N == "x-auth-token";
}

bool CredentialQueryName(const std::string& Name) {
  const std::string N = Lower(Name);
  for (const char* W : {"access_token", "refresh_token", "session_token", "client_secret",
                        "signature", "oauth_signature", "oauth_token", "key"})
    if (N == W) return true;
  return false;
}

// Url without the credential query parameters that the request's own URL
// First carried (a server may copy the query into its Location).
std::string WithoutOwnCredentials(const std::string& Url, const std::string& First) {
  // Drops a pair only when name and value both stood in First. With First ending in "?key=K&a=1",
  // a Location query "?key=K&b=2#f" becomes "?b=2#f", but "?key=Z" stays: that value was issued by
  // the redirecting server and the next host may need it.
  const size_t Q = Url.find('?'), FQ = First.find('?');
  if (Q == std::string::npos || FQ == std::string::npos) return Url;
  const size_t Hash = Url.find('#', Q);
  const std::string Query = Url.substr(Q + 1, Hash == std::string::npos ? Hash : Hash - Q - 1);
  // The ampersands at both ends make the search match whole pairs, so "key=1" is not found inside
  // "key=12".
  const std::string Own = "&" + First.substr(FQ + 1) + "&";
  std::string Kept;
  size_t I = 0;
  while (I <= Query.size()) {
    size_t Amp = Query.find('&', I);
    if (Amp == std::string::npos) Amp = Query.size();
    const std::string Pair = Query.substr(I, Amp - I);
    const bool Drop = CredentialQueryName(Pair.substr(0, Pair.find('='))) &&
                      Own.find("&" + Pair + "&") != std::string::npos;
    if (!Pair.empty() && !Drop) Kept += (Kept.empty() ? "" : "&") + Pair;
    I = Amp + 1;
  }
  // If nothing is kept the question mark goes too; a fragment after the query is put back.
  return Url.substr(0, Q) + (Kept.empty() ? "" : "?" + Kept) +
         (Hash == std::string::npos ? "" : Url.substr(Hash));
}

// What one exchange (with its redirects) gave.
struct TExchange {
  // Set only once a final answer has been received in full. A transport failure leaves it false
  // with Status 0, which the callers read as "no answer came".
  bool Complete = false;
  int32_t Status = 0;
  std::string Reason;
  std::vector<std::string> Headers;
  UnicodeString HeaderText() const {
    std::string S;
    for (size_t I = 1; I < Headers.size(); ++I)
      S += Headers[I] + "\r\n";
    return UTF8Decode(S);
  }
};

// Everything one exchange needs. The pointers are borrowed: source, digests, destination and drive
// must outlive the call to Exchange. A body held in memory goes into Prefix with no Source.
struct TSendPlan {
  std::string Verb, Url;
  std::vector<std::string> Lines;
  std::string Mime;
  // When false, Mime, Prefix, Source and Postfix are ignored and no Content-Type is sent.
  bool HasBody = false;
  AnsiString Prefix, Postfix;
  TStream* Source = nullptr;
  TMD5Context* Md5 = nullptr;
  TCloudSHA1Context* Sha1 = nullptr;
  TCloudSHA1Context* Sha1b = nullptr;
  bool RemoveAuthOnRedirect = false;
  // The answer's body fails the request past this many bytes (0: no cap).
  int64_t MaxReply = 0;
  // The answer's body from this position on (nullptr: dropped).
  TStream* Dest = nullptr;
  int64_t DestStart = 0;
  // False keeps the old content of Dest until the answer's bytes overwrite it. Once the answer is
  // complete, what lies beyond its end is cut off in either case.
  bool TruncateDest = true;
  TCustomCloudStorage* Drive = nullptr;
  bool ReportUpload = false, ReportDownload = false;
  UnicodeString ProgressName;
  int64_t ExpectedDown = 0;
};

// Sends prefix, the whole source stream and postfix as one body; follows
// 302 and 307 to their Location up to twice. The digests see each byte of
// the source once, also when the body is sent again.
TExchange Exchange(THttpEngine& E, const TSendPlan& Plan) {
  TExchange X;
  std::string Url = Plan.Url;
  std::vector<std::string> Lines = Plan.Lines;
  int64_t SrcSize = 0;
  if (Plan.Source) SrcSize = Plan.Source->GetSize();
  // This becomes the announced body size, so the Read callback below has to deliver exactly this
  // many bytes.
  const int64_t Total = static_cast<int64_t>(Plan.Prefix.size()) + SrcSize +
                        static_cast<int64_t>(Plan.Postfix.size());
  // How far into the source the digests have advanced. It is declared outside the redirect loop so
  // that it survives both a rewind and a redirect.
  int64_t Digested = 0;
  int Redirects = 0;
  // The thread's engine is used again for later requests, so an abort still marked on it is
  // cleared before this one starts.
  if (E.Aborted()) E.ResetAbort();
  // This hook is how a stop reaches a running transfer: Abort makes Perform raise ENetAborted,
  // which is turned into EQVFTPCanceled below. Without a drive in the plan it polls for the abort
  // but reports no progress.
  E.SetProgress([&](int64_t UpNow, int64_t, int64_t DownNow, int64_t) {
    if (TCloudHost::HostAbortRequested()) E.Abort();
    if (!Plan.Drive) return;
    if (Plan.ReportUpload) Plan.Drive->DoUploadProgress(Plan.ProgressName, UpNow, Total);
    if (Plan.ReportDownload)
      Plan.Drive->DoDownloadProgress(Plan.ProgressName, DownNow, Plan.ExpectedDown);
  });
  // Takes the hook off on every way out, exceptions included. The hook refers to locals of this
  // function while the thread's engine lives on, so a hook left behind would use dead references.
  struct TReset {
    THttpEngine& E;
    ~TReset() { E.SetProgress(nullptr); }
  } Reset{E};
  for (;;) {
    THttpRequest Q;
    Q.Method = Plan.Verb;
    Q.Url = Url;
    Q.Headers = Lines;
    // Outlives the block below: the body is read while the request runs.
    int64_t Pos = 0;
    if (Plan.HasBody) {
      if (!Plan.Mime.empty()) Q.Headers.push_back("Content-Type: " + Plan.Mime);
      // In libcurl's header lists a name with nothing after the colon removes that header, so the
      // body is sent without waiting for a "100 Continue".
      Q.Headers.push_back("Expect:");
      Q.Body.Size = Total;
      // Resets the sending position but not Digested, so bytes that go out a second time are not
      // hashed a second time.
      Q.Body.Rewind = [&] {
        Pos = 0;
        return true;
      };
      // Pos runs over the three pieces as if they were one. With a prefix of 10 bytes, a source of
      // 100 and a postfix of 5, positions 0 to 9 come from the prefix, 10 to 109 from the source
      // and 110 to 114 from the postfix. One call may cross from one piece into the next.
      Q.Body.Read = [&](char* Buf, size_t Len) -> size_t {
        size_t Done = 0;
        while (Done < Len && Pos < Total) {
          const int64_t PL = static_cast<int64_t>(Plan.Prefix.size());
          if (Pos < PL) {
            const size_t N = std::min<size_t>(Len - Done, static_cast<size_t>(PL - Pos));
            std::memcpy(Buf + Done, Plan.Prefix.data() + Pos, N);
            Done += N;
            Pos += static_cast<int64_t>(N);
          } else if (Pos < PL + SrcSize) {
            const int64_t Off = Pos - PL;
            // Positions the source for every read, since a rewind moves Pos without touching the
            // stream.
            Plan.Source->SetPosition(Off);
            const int32_t Want = static_cast<int32_t>(
                std::min<int64_t>(static_cast<int64_t>(Len - Done), SrcSize - Off));
            const int32_t N = Plan.Source->Read(Buf + Done, Want);
            // Fewer bytes than announced cannot make a valid body, so a source that has shrunk
            // since GetSize ends the request.
            if (N <= 0) throw EInternetError(u"The upload's source ended early");
            // Hashes just the part not seen before. If 100 bytes are hashed and a resend reads 64
            // bytes from offset 64, Skip is 36, the last 28 bytes are hashed and Digested becomes
            // 128.
            if (Off + N > Digested) {
              const int64_t Skip = Digested - Off > 0 ? Digested - Off : 0;
              const char* P = Buf + Done + Skip;
              const size_t L = static_cast<size_t>(N - Skip);
              if (Plan.Md5) MD5Update(*Plan.Md5, P, static_cast<uint32_t>(L));
              if (Plan.Sha1) Plan.Sha1->Update(P, L);
              if (Plan.Sha1b) Plan.Sha1b->Update(P, L);
              Digested = Off + N;
            }
            Done += static_cast<size_t>(N);
            Pos += N;
          } else {
            const int64_t Off = Pos - PL - SrcSize;
            const size_t N = std::min<size_t>(Len - Done, Plan.Postfix.size() - Off);
            std::memcpy(Buf + Done, Plan.Postfix.data() + Off, N);
            Done += N;
            Pos += static_cast<int64_t>(N);
          }
        }
        return Done;
      };
    }
    // Counts one hop only; the destination goes back to its start for each hop as well.
    int64_t Written = 0;
    if (Plan.Dest) {
      Plan.Dest->SetPosition(Plan.DestStart);
      if (Plan.TruncateDest) Plan.Dest->SetSize(Plan.DestStart);
    }
    // The body of a redirect is unwanted, so its text does not end up in Dest ahead of the real
    // answer.
    Q.WantBody = [](long S) { return S != 302 && S != 307; };
    bool Over = false;
    Q.Sink = [&](const char* D, size_t N) {
      // Tested before writing, so Dest never holds more than the cap: with a cap of 100 and 90
      // bytes written, a block of 20 is refused whole. Returning false ends the transfer, and Over
      // tells the handler below why.
      if (Plan.MaxReply > 0 && Written + static_cast<int64_t>(N) > Plan.MaxReply) {
        Over = true;
        return false;
      }
      if (Plan.Dest) Plan.Dest->WriteBuffer(D, static_cast<int32_t>(N));
      Written += static_cast<int64_t>(N);
      return true;
    };
    THttpResponse R;
    try {
      R = E.Perform(Q);
    } catch (const ENetAborted&) {
      E.ResetAbort();
      throw EQVFTPCanceled(u"Aborting (" + UTF8Decode(Plan.Verb) + u" " + Safe(Url) + u")");
    } catch (const EHttpRequestRefused& T) {
      // A header line a service's value would split: every try fails alike.
      throw EQVFTPErrorDoNotRetry(UTF8DecodeLenient(T.what()) + u" (" + UTF8Decode(Plan.Verb) +
                                  u" " + Safe(Url) + u")");
    } catch (const EHttpTransportError& T) {
      // A transfer cut by the cap arrives here as a transport error too. Over has to be tested
      // first, or the callers would take it for a socket failure and try again.
      if (Over) RaiseReplyTooLong(Url, Plan.MaxReply);
      X.Status = 0;
      // Without a socket code the libcurl code is raised by 10000: 28, a timeout, gives 10028.
      // HttpsGet searches its messages for "SOCKET ERROR 10060", so a change of this wording
      // changes when it gives up.
      X.Reason = "SOCKET ERROR " +
                 std::to_string(T.SocketCode > 0 ? T.SocketCode : 10000 + T.CurlCode) + " (" +
                 Plan.Verb + " " + SafeUrlText(Url) + ")";
      // Transport failures are returned, not raised: each caller decides whether status 0 is worth
      // another attempt.
      return X;
    } catch (const ENetError& T) {
      X.Status = 0;
      X.Reason = "SOCKET ERROR (" + Plan.Verb + " " + SafeUrlText(Url) +
                 "): " + MaskCloudLogTextAnsi(T.what());
      return X;
    }
    X.Status = static_cast<int32_t>(R.Status);
    X.Reason = R.Reason;
    X.Headers = R.Headers;
    // Just these two codes are followed; a 301 ends the loop as a final answer. The next hop
    // repeats the same verb and body.
    if ((X.Status == 302 || X.Status == 307)) {
      const std::string Loc = R.Header("Location");
      // The count is raised before the comparison, so two redirects are followed and the third
      // raises.
      if (Loc.empty() || ++Redirects > 2)
        throw EHTTPSendException(U("Too many redirects (") + IntToStr(X.Status) + u")");
      const std::string Next = THttpEngine::ResolveUrl(Url, Loc);
      if (Next.empty())
        throw EHTTPSendException(U("Too many redirects (") + IntToStr(X.Status) + u")");
      // Each target is checked like the first URL, so a redirect cannot move the request to plain
      // HTTP on another machine.
      CheckCloudRequestScheme(Next);
      if (Plan.RemoveAuthOnRedirect) {
        Lines.clear();
      } else if (THttpEngine::UrlOrigin(Next) != THttpEngine::UrlOrigin(Plan.Url)) {
        // The request's credentials are for its own origin only.
        Lines.erase(std::remove_if(Lines.begin(), Lines.end(), CredentialLine), Lines.end());
        // The origin is compared with the first URL, not with the previous hop. Lines was changed
        // in place, so credentials dropped here stay dropped for a following hop, even one back to
        // the first origin.
        Url = WithoutOwnCredentials(Next, Plan.Url);
        continue;
      }
      Url = Next;
      continue;
    }
    if (Plan.Dest) {
      // A shorter answer than what the stream held leaves no old tail.
      const int64_t End = Plan.DestStart + Written;
      if (Plan.Dest->GetSize() > End) Plan.Dest->SetSize(End);
      Plan.Dest->SetPosition(0);
    }
    X.Complete = true;
    return X;
  }
}

// The HTTP object of one attempt: the thread's own, or one of its own for
// a drive that uses a session per request.
class TLease {
public:
  // An own session is a fresh engine that goes away with the lease. Otherwise the lease borrows
  // the thread's engine, created on first use, and gives the use back in the destructor. The lease
  // must therefore outlive the exchange that runs on it.
  TLease(TCustomCloudStorage* D, bool OwnSession, bool FixedAgent) : FDrive(D) {
    if (OwnSession) {
      FOwn = std::make_unique<THttpEngine>();
      FOwn->Settings().Auth = THttpAuth::None;
      FOwn->Settings().UserAgent = FixedAgent ? kFixedAgent : UTF8Encode(D->FAgent);
      FOwn->Settings().TimeoutMs = 80000;
      const std::string Ca = TrustedCaFileBesideProgram();
      if (!Ca.empty()) FOwn->Settings().CaFile = Ca;
      FEngine = FOwn.get();
    } else {
      // Gives nullptr when the drive has no per-thread data (ClassThreadVars), hence the check on
      // the next line.
      FEngine = D->EnterFHTTPUse(true);
      TCloudBase::CheckError(FEngine != nullptr, "No HTTP object");
    }
  }
  ~TLease() {
    if (!FOwn) FDrive->LeaveFHTTPUse();
  }
  // A copy would call LeaveFHTTPUse a second time for a single EnterFHTTPUse.
  TLease(const TLease&) = delete;
  TLease& operator=(const TLease&) = delete;
  THttpEngine& operator*() { return *FEngine; }

private:
  TCustomCloudStorage* FDrive;
  std::unique_ptr<THttpEngine> FOwn;
  THttpEngine* FEngine = nullptr;
};

AnsiString StreamText(TStream* S) {
  return S ? StreamToAnsiString(S) : AnsiString();
}

UnicodeString Ansi(const AnsiString& S) {
  return UTF8DecodeLenient(S);
}

} // namespace

// Joins the two with exactly one slash: server "host/" and resource "//a" give "host/a" under
// https. A scheme that is already there is kept, http included; whether plain http may be used is
// left to CheckCloudRequestScheme.
std::string CloudServerUrl(const UnicodeString& ServerName, const UnicodeString& Resource) {
  std::string Base = UTF8Encode(ServerName);
  const std::string L = Lower(Base);
  if (L.rfind("https://", 0) != 0 && L.rfind("http://", 0) != 0) Base = "https://" + Base;
  std::string Res = UTF8Encode(Resource);
  while (!Base.empty() && Base.back() == '/')
    Base.pop_back();
  size_t Skip = 0;
  while (Skip < Res.size() && Res[Skip] == '/')
    ++Skip;
  return Base + "/" + Res.substr(Skip);
}

// ---------------------------------------------------------------------------

bool& CloudWorkerThreadFlag() {
  // One flag per thread, returned by reference so that a thread can mark itself. HttpsGet reads it
  // to allow that thread more attempts.
  thread_local bool Flag = false;
  return Flag;
}

TCloudSHA1Context::TCloudSHA1Context() : FCtx(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(FCtx), EVP_sha1(), nullptr);
}
TCloudSHA1Context::~TCloudSHA1Context() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FCtx));
}
// Each object owns its OpenSSL context. Copying the pointer instead of the state would let two
// destructors free the same context.
TCloudSHA1Context::TCloudSHA1Context(const TCloudSHA1Context& Other) : FCtx(EVP_MD_CTX_new()) {
  EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(FCtx), static_cast<EVP_MD_CTX*>(Other.FCtx));
}
// Copies into the context already owned, so nothing is allocated and FCtx stays the same pointer.
TCloudSHA1Context& TCloudSHA1Context::operator=(const TCloudSHA1Context& Other) {
  if (this != &Other)
    EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(FCtx), static_cast<EVP_MD_CTX*>(Other.FCtx));
  return *this;
}
void TCloudSHA1Context::Update(const void* Data, size_t Len) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FCtx), Data, Len);
}
// Returns the digest as 40 upper-case digits, SHA-1 being 20 bytes long.
AnsiString TCloudSHA1Context::FinalHex() {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int L = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(FCtx), D, &L);
  // Starts the context again, because a finished one takes no more data. After this call the
  // object stands for an empty input.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(FCtx), EVP_sha1(), nullptr);
  static const char* const Hex = "0123456789ABCDEF";
  AnsiString R;
  for (unsigned int I = 0; I < L; ++I) {
    R += Hex[D[I] >> 4];
    R += Hex[D[I] & 15];
  }
  return R;
}

// Returns the value of the first header called Name, compared with its letter case, or an empty
// text. An empty result can thus mean either a missing header or an empty value.
AnsiString ExtractHeaderValue(const AnsiString& HeaderText, const AnsiString& Name) {
  AnsiString T = HeaderText;
  while (!T.empty()) {
    const size_t Colon = T.find(':');
    const size_t Lf = T.find('\n');
    // A line that ends before any colon is no header and is skipped, such as the status line
    // "HTTP/1.1 200 OK".
    if (Lf != AnsiString::npos && (Colon == AnsiString::npos || Lf < Colon)) {
      T.erase(0, Lf + 1);
      continue;
    }
    if (Colon == AnsiString::npos) return {};
    const AnsiString N = T.substr(0, Colon);
    T.erase(0, Colon + 1);
    while (!T.empty() && T[0] == ' ')
      T.erase(0, 1);
    // The value ends at the first CR or LF. For an empty value that is position 0, so the next
    // header is not swallowed.
    size_t E = T.find_first_of("\r\n");
    if (E == AnsiString::npos) E = T.size();
    const AnsiString V = T.substr(0, E);
    T.erase(0, E);
    while (!T.empty() && (T[0] == '\r' || T[0] == '\n'))
      T.erase(0, 1);
    if (N == Name) return V;
  }
  return {};
}

// Takes any 2xx code and raises for everything else. The answer goes into the message masked,
// since such messages reach the logs.
void CheckHTTPSuccess(int32_t Code, const AnsiString& StatusText, const AnsiString& Answer) {
  if (Code / 100 == 2) return;
  throw EInternetError(U("HTTP Error ") + IntToStr(Code) + u" (" + Ansi(StatusText) + u"): " +
                       MaskCloudLogText(Ansi(Answer)));
}

// The cap for the reply is chosen by the request: a form body with the field grant_type asks for
// tokens and gets the token cap. The field must stand first or after an ampersand, so
// "my_grant_type=x" gets the cap of an ordinary API reply.
int64_t ApiReplyCap(const AnsiString& Body) {
  const bool Token =
      Body.rfind("grant_type=", 0) == 0 || Body.find("&grant_type=") != AnsiString::npos;
  return Token ? kMaxTokenReplyBytes : kMaxApiReplyBytes;
}

// Raised as an error that is not retried: the same request would bring the same long reply again.
// The reason is logged here as well, before callers reword or swallow the exception.
void RaiseReplyTooLong(const std::string& Url, int64_t Cap) {
  const UnicodeString Why = U("The reply of ") + UTF8Decode(SafeUrlText(Url)) +
                            u" is longer than " + IntToStr(Cap) + u" bytes: not read further";
  RunLog(Why);
  throw EQVFTPErrorDoNotRetry(Why);
}

bool IsToleratedCode(int32_t Code, const std::vector<int32_t>& TolerateHTTPErrorCodes) {
  return std::find(TolerateHTTPErrorCodes.begin(), TolerateHTTPErrorCodes.end(), Code) !=
         TolerateHTTPErrorCodes.end();
}

// Credentials travel over TLS only; a plain connection stays on this machine.
void CheckCloudRequestScheme(const std::string& Url) {
  if (Lower(Url).rfind("http://", 0) != 0) return;
  const std::string O = THttpEngine::UrlOrigin(Url);
  const size_t P = O.find("://");
  std::string Host = P == std::string::npos ? O : O.substr(P + 3);
  // An IPv6 host stands in brackets and holds colons itself, so the port cannot be cut at the
  // first colon: "[::1]:8080" gives "::1", while "localhost:8080" is cut to "localhost".
  if (!Host.empty() && Host[0] == '[')
    Host = Host.substr(1, Host.find(']') - 1);
  else
    Host = Host.substr(0, Host.find(':'));
  if (Host != "localhost" && Host != "::1" && Host.rfind("127.", 0) != 0)
    throw EInternetError(U("Refusing to send a request over plain HTTP to ") + Safe(Url));
}

bool IsLoopbackHttpUrl(const UnicodeString& V) {
  for (const char16_t* Local : {u"http://127.0.0.1", u"http://localhost", u"http://[::1]"}) {
    const UnicodeString L = Local;
    // The host must end right there, at a port, a path or the end of the text. Otherwise a name
    // like "localhostile" would pass by its beginning.
    if (V.rfind(L, 0) == 0 && (V.size() == L.size() || V[L.size()] == u':' || V[L.size()] == u'/'))
      return true;
  }
  return false;
}

bool IsSafeCloudEndpoint(const UnicodeString& V) {
  if (V.rfind(u"https://", 0) == 0) return V.size() > 8;
  return IsLoopbackHttpUrl(V);
}

// An unset setting returns an empty text, and the caller has to supply its own endpoint. A wrong
// one raises an error that is not retried, as no further attempt would change the setting.
UnicodeString CloudEndpointSetting(const char16_t* Service, const char16_t* Key) {
  const UnicodeString V = Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
  if (!V.empty() && !IsSafeCloudEndpoint(V))
    throw EQVFTPErrorDoNotRetry(UnicodeString(Service) + u": the setting " + Key +
                                u" (section Main) is not an https URL, nor an http URL of this "
                                u"computer: " +
                                V);
  return V;
}

AnsiString SafeUrlText(const AnsiString& Url) {
  static const char* const Names[] = {"access_token", "refresh_token", "session_token",
                                      "client_secret", "signature"};
  std::string R = HttpUrlForLog(Url);
  const size_t Q = R.find('?');
  if (Q == std::string::npos) return R;
  size_t I = Q + 1;
  // Goes through the query pair by pair. A pair without an equals sign, or with an empty value, is
  // left as it is.
  while (I < R.size()) {
    size_t Amp = R.find('&', I);
    if (Amp == std::string::npos) Amp = R.size();
    const size_t Eq = R.find('=', I);
    if (Eq != std::string::npos && Eq < Amp) {
      const std::string N = Lower(R.substr(I, Eq - I));
      bool Secret = false;
      for (const char* W : Names)
        Secret = Secret || N == W || N == std::string("oauth_") + W;
      if (Secret && Amp > Eq + 1) {
        R.replace(Eq + 1, Amp - Eq - 1, "*****");
        // The replacement changes the length of the text, so the end of the pair is set anew: the
        // five stars take Eq + 1 to Eq + 5, which puts the next ampersand at Eq + 6.
        Amp = Eq + 6;
      }
    }
    I = Amp + 1;
  }
  // The general log masking comes last and covers what the list of names above does not know.
  return MaskCloudLogTextAnsi(R);
}

// ---------------------------------------------------------------------------
// Transport objects

void TCustomCloudStorage::InitSynapse(THttpEngine* AnHTTP, const void* FTPSettings,
                                      void* AStatusFunc) {
  (void)AStatusFunc; // progress and the abort check come through the engine's hook
  // Preparing the thread's engine also switches the drive away from one session per request. This
  // happens before the null test, so a call without an engine still makes the switch.
  if (FUseWinInet) FUseWinInet = false;
  if (!AnHTTP) return;
  THttpSettings& S = AnHTTP->Settings();
  S.Auth = THttpAuth::Any;
  S.TimeoutMs = 60000;
  S.UserAgent = UTF8Encode(FAgent);
  S.CaFile = TrustedCaFileBesideProgram();
  const auto* F = static_cast<const TFTPSettings*>(FTPSettings);
  // A proxy is set only with a positive type and a host name; missing user or password pointers
  // become empty texts, since the fields cannot take a null pointer.
  if (F && F->ProxyType > 0 && F->pProxyHost) {
    S.Proxy.Kind = TNetProxy::Http;
    S.Proxy.Host = F->pProxyHost;
    S.Proxy.Port = static_cast<uint16_t>(F->ProxyPort);
    S.Proxy.User = F->pProxyUser ? F->pProxyUser : "";
    S.Proxy.Password = F->pProxyPassword ? F->pProxyPassword : "";
  }
}

void TCustomCloudStorage::InitWinInet(const void* /*FTPSettings*/) {
  // Merely sets the flag. Each attempt reads it afresh and then leases a session of its own, so
  // the switch takes effect with the next attempt.
  FUseWinInet = true;
}

// Each thread has its own engine in the drive's per-thread data and keeps it between requests.
// With ACreateAndInitIt false the result is nullptr until the thread has sent something. The
// caller does not own the result.
THttpEngine* TCustomCloudStorage::EnterFHTTPUse(bool ACreateAndInitIt) {
  static int32_t ClassID = 0;
  if (!ClassThreadVars) return nullptr;
  auto* TD = ClassThreadVars->GetClassThreadData<TCloudBaseThreadData>(this, ClassID);
  if (ACreateAndInitIt && !TD->FHTTP) {
    TD->FHTTP = new THttpEngine;
    InitSynapse(TD->FHTTP, FOrbProtocol ? FOrbProtocol->ProtocolFTPSettings() : nullptr, nullptr);
  }
  return TD->FHTTP;
}

void TCustomCloudStorage::CountHTTPRequest() {
  TCustomCloudStorage* M = GetMainDrive();
  // Counts on the main drive, so that its worker drives add up in one place. fetch_add returns the
  // old value, so exactly one thread sees the count reach 1 and sets the start time.
  if (M->FHTTPRequestCount.fetch_add(1) + 1 == 1) M->FHTTPRequestCountSinceUTC = NowUTC();
  if (THTTPRequestStatistics* R = FReqStat ? FReqStat : M->FReqStat) R->CountHTTPRequest();
}

namespace {
UnicodeString RateText(double R) {
  char B[32];
  std::snprintf(B, sizeof(B), "%.2f", R);
  return UTF8Decode(B);
}
} // namespace

// The rate is an average since the first counted request, not the current speed. Without an open
// run log nothing is computed.
void TCustomCloudStorage::LogHTTPStatistics() {
  if (!ThreadRunLogOpen()) return;
  TCustomCloudStorage* M = GetMainDrive();
  const TDateTime Now = NowUTC();
  // TDateTime counts days, hence 86400 to get seconds. The lower limit of 0 covers a clock set
  // back meanwhile, and the rate below avoids dividing by 0.
  const double Secs = std::max(0.0, (Now - M->FHTTPRequestCountSinceUTC) * 86400.0);
  const int32_t N = M->FHTTPRequestCount.load();
  ThreadLogLine(U("Total Number of HTTP Requests:") + IntToStr(N) + u" since " +
                DateTimeToStr(M->FHTTPRequestCountSinceUTC) + u" UTC, Time Now: " +
                DateTimeToStr(Now) + u" UTC. Elapsed Time: " + DurationText(Secs / 86400.0) +
                u", Requests per Second: " + RateText(Secs > 0 ? N / Secs : 0.0));
  if (THTTPRequestStatistics* R = FReqStat ? FReqStat : M->FReqStat) R->LogStatistics(false);
}

// ---------------------------------------------------------------------------
// Delays and rate limits

void TCustomCloudStorage::ProcessCloudDelays() {
  // Past the bound of its retries' waits, the job sends nothing more.
  if (FSessionData && FSessionData->RetryBoundReached.load()) RaiseIfRetriesWaitedTooLong(this, {});
  // Counted before the waits below, and once per attempt, so retries show up in the statistics as
  // requests of their own.
  CountHTTPRequest();
  // A drive that sets no distance gets 50 ticks between requests; the value is written back to the
  // drive.
  if (cMinimumRequestDistanceTicks == 0) cMinimumRequestDistanceTicks = 50;
  // A pause that another thread's answer starts while this one waits for
  // its turn holds it back too: its turn is taken again after the pause.
  for (;;) {
    // The job-wide pause.
    if (FSessionData) {
      for (;;) {
        // The stamp is read again on each turn, since an answer to another thread may push the end
        // of the pause further out while this one sleeps.
        const int64_t Left = FSessionData->LockStamp.load() - TickCount64Offset();
        if (Left <= 0) break;
        TCloudHost::HostProcessMessages();
        TCloudHost::RaiseIfAbortingHook(u"WaitIfCollapse");
        // The few requests of a clean-up that goes on after a stop are sent
        // at once: the pause a service asked for lasts up to minutes.
        if (TCloudHost::HostStopRequested()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(Left, 100)));
      }
    }
    // The distance between requests is kept per cloud ID in the token vault, so drives with the
    // same ID take turns instead of each keeping its own pace.
    int64_t Wait = CloudTokenVault()->GetNecessaryRequestDelayTicks(GetCloudID(),
                                                                    cMinimumRequestDistanceTicks);
    // Split so that a stop is noticed within 250 ms: a wait of 600 sleeps 250, 250 and 100, with
    // an abort check after the first two.
    while (Wait > 0) {
      if (Wait <= 250) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Wait));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      TCloudHost::RaiseIfAbortingHook(u"PCD");
      Wait -= 250;
    }
    // Leaves only if no pause is running now; a pause that began during the turn's wait sends the
    // thread round again. After a stop it leaves at once, so that clean-up requests are not held
    // up.
    if (!FSessionData || FSessionData->LockStamp.load() <= TickCount64Offset() ||
        TCloudHost::HostStopRequested())
      return;
  }
}

namespace {

// The waits of retries without a job's session record.
std::atomic<int64_t> gRetryWaitedWithoutSessionMs{0};

// Without a session record the waits of all such drives add up in one counter of the process.
std::atomic<int64_t>& RetryWaited(TSessionData* S) {
  return S ? S->RetryWaitedMs : gRetryWaitedWithoutSessionMs;
}

// Pauses the job Ms longer (at most kMaxJobPauseMs from now); what the
// pause grows by is waited for retries.
void PauseJob(TSessionData* S, int64_t Ms) {
  Ms = std::min(Ms, kMaxJobPauseMs);
  if (!S || Ms <= 0) return;
  const int64_t Now = TickCount64Offset(), Until = Now + Ms;
  int64_t Cur = S->LockStamp.load();
  // Moves the end of the pause forward only. Several threads that fail together therefore share
  // one pause instead of adding theirs up. A failed exchange reloads Cur, and the loop stops if
  // another thread has set a later end.
  while (Cur < Until && !S->LockStamp.compare_exchange_weak(Cur, Until)) {
  }
  // Counts just the added time. At time 1000, with a pause running to 5000, a request for 10000 ms
  // moves the end to 11000 and counts 6000. Had the old pause ended already, the full 10000 would
  // count.
  if (Cur < Until) S->RetryWaitedMs += Until - std::max(Cur, Now);
}

// Raises, naming the service's Answer, once the retries of the job have
// waited longer in all than the program setting allows: a service that
// keeps answering that it is busy ends an unattended run.
void RaiseIfRetriesWaitedTooLong(TCustomCloudStorage* D, const UnicodeString& Answer) {
  TSessionData* S = D->FSessionData;
  // Once one thread has hit the bound, the others raise the same stored text instead of working
  // out their own.
  if (S && S->RetryBoundReached.load()) {
    std::lock_guard<std::mutex> L(S->RetryBoundLock);
    throw EQVFTPErrorDoNotRetry(S->RetryBoundFailure);
  }
  const int64_t Limit = CloudRetryWaitLimitMs();
  const int64_t Waited = RetryWaited(S).load();
  if (Waited < Limit) return;
  // Keeps the first 500 characters of the answer, so a long error page does not fill the message,
  // and masks them before they are stored.
  const UnicodeString Failure = MaskCloudLogText(Answer.substr(0, 500)) +
                                u" (the retries of this run waited " + IntToStr(Waited / 1000) +
                                u" s; the program setting \"" + kCloudRetryWaitLimitKey +
                                u"\" allows " + IntToStr(Limit / 1000) + u" s)";
  if (S) {
    std::lock_guard<std::mutex> L(S->RetryBoundLock);
    // The text is stored before the flag is set, and the first failure is kept. A thread that sees
    // the flag then takes the lock and finds the finished text.
    if (!S->RetryBoundReached.load()) S->RetryBoundFailure = Failure;
    S->RetryBoundReached = true;
  }
  throw EQVFTPErrorDoNotRetry(Failure);
}

// A wait of Ms before a retry, outside the job's pause.
void WaitForRetry(TCustomCloudStorage* D, int64_t Ms, const char16_t* Where) {
  // BeforeRetryWait raises if the bound is already reached and otherwise adds Ms to the time
  // waited; only then does the thread sleep, with abort checks.
  D->BeforeRetryWait(Ms, {});
  TCloudHost::Wait(static_cast<int32_t>(Ms), Where);
}

// The whole seconds of a Retry-After header; 0 when absent or a date.
int64_t RetryAfterSeconds(const UnicodeString& HeaderText) {
  const AnsiString V = ExtractHeaderValue(UTF8Encode(HeaderText), "Retry-After");
  // At most nine digits, so the conversion cannot overflow; anything longer counts as absent.
  if (V.empty() || V.size() > 9) return 0;
  for (char C : V)
    if (C < '0' || C > '9') return 0;
  return std::stoll(V);
}

// A rate-limited answer's Retry-After header pauses the job too.
void PauseForRetryAfter(TSessionData* S, const UnicodeString& HeaderText) {
  const int64_t Secs = RetryAfterSeconds(HeaderText);
  if (Secs > 0) PauseJob(S, Secs * 1000);
}

// Takes one off the limit but stops at 1: 3.1 becomes 2.1, then 1.1, then 1.0. The exchange loop
// keeps changes made by other threads at the same time. Since RaiseParallelUploads adds just 0.1,
// it takes about ten good requests to win one step back.
void LowerParallelUploads(TCustomCloudStorage* D) {
  if (!D->FSessionData) return;
  std::atomic<double>& P = D->FSessionData->JobSpecificMaxParallelUploads;
  double Cur = P.load();
  while (!P.compare_exchange_weak(Cur, Cur > 2.0 ? Cur - 1.0 : 1.0)) {
  }
  D->ShowTransferLimit();
}

// Adds 0.1 up to Cap; a value already above Cap comes down to it. After the loop Cur holds the old
// value, which the comparison below needs.
void RaiseParallelUploads(TCustomCloudStorage* D, double Cap) {
  if (!D->FSessionData) return;
  std::atomic<double>& P = D->FSessionData->JobSpecificMaxParallelUploads;
  double Cur = P.load();
  while (!P.compare_exchange_weak(Cur, std::min(Cur + 0.1, Cap))) {
  }
  // Shows the limit only when its whole part grows, as from 1.95 to 2.05, and not for every
  // request.
  if (std::floor(std::min(Cur + 0.1, Cap)) > std::floor(Cur)) D->ShowTransferLimit();
}

// The pause after the n-th failed attempt, whose answer was Answer, for
// every thread of the job.
void PauseAfterFailure(TCustomCloudStorage* D, int32_t N, const UnicodeString& Answer) {
  // After a stop a clean-up's request is sent once.
  if (TCloudHost::HostStopRequested()) throw EQVFTPCanceled(u"Aborting (RetryPause)");
  // Asked before the pause is set, so a run past its bound ends here instead of waiting once more.
  RaiseIfRetriesWaitedTooLong(D, Answer);
  if (D->cRetryDelay < 1) return;
  // The pause grows with the square of the attempt: a cRetryDelay of 500 gives 500, 2000, 4500 and
  // 8000 ms. The factor is widened first so the product is computed in 64 bits.
  const int64_t Ms = int64_t(N) * N * D->cRetryDelay;
  // With a session this only moves the job's stamp and returns; the waiting happens in
  // ProcessCloudDelays before the next attempt, there for all threads of the job.
  if (D->FSessionData)
    PauseJob(D->FSessionData, Ms);
  else
    WaitForRetry(D, std::min(Ms, kMaxJobPauseMs), u"RetryPause");
}

} // namespace

void TCustomCloudStorage::BeforeRetryWait(int64_t Ms, const UnicodeString& Answer) {
  // The bound is tested before the new wait is added, so the last wait may run past it: with 59 s
  // of 60 used, a wait of 5 s still goes ahead and the next one raises.
  RaiseIfRetriesWaitedTooLong(this, Answer);
  if (Ms > 0) RetryWaited(FSessionData) += Ms;
}

void TCustomCloudStorage::ProcessRateLimitMessage(const AnsiString& AMsg, int32_t AttemptNumber) {
  if (ThreadRunLogOpen()) LogHTTPStatistics();
  // While uploading, the limit drops once per request, at its first attempt, so the retries of one
  // request do not push it down step by step. While scanning, each rate-limited answer takes one
  // worker away, down to 1.
  if (CurrentlyUploading) {
    if (AttemptNumber == 1) LowerParallelUploads(this);
  } else if (MaxActiveScanningWorkers > 1) {
    --MaxActiveScanningWorkers;
    LastRateLimitTimeUTC = NowUTC();
  }
  const size_t K = AMsg.find("\"retry_after\":");
  if (K == AnsiString::npos) return;
  // The key with its quotes and colon is 14 characters long. It is searched for as plain text, so
  // the answer need not be valid JSON as a whole.
  const size_t From = K + 14;
  size_t End = AMsg.find('}', From);
  const size_t Comma = AMsg.find(',', From);
  // The number ends at the comma or the brace, whichever comes first, or at the end of the text.
  // From {"retry_after": 15, "a": 1} this takes " 15", which pauses the job for 15000 ms.
  if (Comma != AnsiString::npos && (End == AnsiString::npos || Comma < End)) End = Comma;
  if (End == AnsiString::npos) End = AMsg.size();
  AnsiString Num = AMsg.substr(From, End - From);
  size_t I = 0;
  while (I < Num.size() && Num[I] == ' ')
    ++I;
  Num = Num.substr(I);
  if (Num.empty() || Num.size() > 9) return;
  // Whole seconds only: "1.5" or a quoted number sets no pause here, though a Retry-After header
  // may still do so.
  for (char C : Num)
    if (C < '0' || C > '9') return;
  const int64_t Secs = std::stoll(Num);
  if (Secs <= 0) return;
  PauseJob(FSessionData, Secs * 1000);
}

// The request's own copy of the access token (a bearer header, a token in
// the query) becomes Now: another connection may have renewed the token
// since the request was built.
static void CarryCurrentToken(UnicodeString& Url, TCoreCloudHeaders& Headers,
                              const UnicodeString& Now) {
  if (Now.empty()) return;
  // Replaces the text from From up to the first of the Ends characters, or up to the end. An equal
  // token is left untouched.
  auto Swap = [&Now](UnicodeString& T, size_t From, const char16_t* Ends) {
    size_t To = T.find_first_of(Ends, From);
    if (To == UnicodeString::npos) To = T.size();
    if (T.compare(From, To - From, Now) != 0) T.replace(From, To - From, Now);
  };
  for (TCoreCloudHeader& H : Headers) {
    const size_t B = H.value.find(u"Bearer ");
    if (B != UnicodeString::npos) Swap(H.value, B + 7, u" \r\n");
  }
  const size_t Q = Url.find(u"access_token=");
  if (Q != UnicodeString::npos) Swap(Url, Q + 13, u"&#");
}

void TCustomCloudStorage::UpdateAuthenticationBeforeRetry(UnicodeString& AnURL,
                                                          TCoreCloudHeaders& customheaders) {
  // Renewing a token sends requests through these same loops. Without this test a failing sign-in
  // request would start another sign-in from inside itself.
  if (InCheckAuth || InCheckConn || InOAuth) return;
  TResourceProtector* P = FSessionData ? FSessionData->TokenProtector : nullptr;
  if (P && !P->TryEnterModify()) {
    // Another connection renews the token now: the retry takes its result.
    try {
      // A failed wait is only logged, and the retry goes out with the token held at that moment. A
      // cancel is passed on, since it ends the job.
      P->WaitUntilModifyComplete(60);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const std::exception& E) {
      RunLog(U("Waiting for the token's renewal: ") + UTF8DecodeLenient(E.what()));
    }
    CarryCurrentToken(AnURL, customheaders, GetToken_Access());
    return;
  }
  try {
    // The old token is read before the connection check may replace it, because it is the text to
    // look for in the URL and the headers.
    const UnicodeString Old = GetToken_Access();
    CheckDriveConnected(true);
    const UnicodeString New = GetToken_Access();
    if (!Old.empty() && New != Old) {
      const size_t U = AnURL.find(Old);
      // Replaces the old token wherever it stands, so services that use neither a bearer header
      // nor access_token are covered too.
      if (U != UnicodeString::npos) AnURL.replace(U, Old.size(), New);
      for (TCoreCloudHeader& H : customheaders) {
        const size_t V = H.value.find(Old);
        if (V != UnicodeString::npos) H.value.replace(V, Old.size(), New);
      }
    }
    // Handles a request that carries a token older than Old, one which the search for Old could
    // not find.
    CarryCurrentToken(AnURL, customheaders, New);
  } catch (const std::exception& E) {
    // A failed renewal does not end the request: the retry is sent all the same and its answer
    // decides.
    RunLog(U("Exception calling CheckDriveConnected (A): ") + UTF8DecodeLenient(E.what()));
  }
  // Reached after success and after failure alike, as the handler above does not raise. A return
  // or throw added in between would leave the protector taken and the other connections waiting.
  if (P) P->LeaveModify();
}

// ---------------------------------------------------------------------------
// GET

void TCustomCloudStorage::DuzHttpsGet(const UnicodeString& Url, const TCoreCloudHeaders& Headers,
                                      TStream* ADest, int64_t Size, bool RemoveAuthOnRedirect) {
  // One attempt, with neither a retry nor the pauses of ProcessCloudDelays; any failure raises to
  // the caller.
  const bool Win = FUseWinInet;
  const std::string U8 = UTF8Encode(Url);
  CheckCloudRequestScheme(U8);
  Proto(u"DuzHttpsGet: " + Safe(U8) + u" expected size: " + IntToStr(Size));
  TCloudHost::RaiseIfAbortingHook(u"DuzHttpsGet");
  ClearProgress();
  TLease L(this, Win, true);
  TCoreCloudHeaders H = Headers;
  TSendPlan S;
  S.Verb = "GET";
  S.Url = U8;
  S.Lines = PrepareSynapseHeaders(H);
  S.RemoveAuthOnRedirect = RemoveAuthOnRedirect;
  S.Dest = ADest;
  S.TruncateDest = false;
  S.Drive = this;
  S.ReportDownload = true;
  S.ProgressName = Url;
  S.ExpectedDown = Size;
  const TExchange X = Exchange(*L, S);
  if (!Ok2xx(X.Status) || !X.Complete) {
    // The body of an error answer went into ADest like file content would, so the message takes
    // its text from there. After a failure the caller must not use ADest as the file.
    const AnsiString Got = StreamText(ADest);
    if (X.Status == 0)
      throw EHTTPSendException(UTF8Decode(X.Reason) + u": " + MaskCloudLogText(Ansi(Got)));
    throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(X.Status) + u" " + UTF8Decode(X.Reason) +
                             u": " + MaskCloudLogText(Ansi(Got)));
  }
}

void TCustomCloudStorage::CheckDownloadedSize(const UnicodeString& Name, int64_t Got,
                                              int64_t Want) {
  // A transfer can end without an error and still be short or long, so the sizes are compared and
  // any difference raises.
  if (Got != Want)
    throw ECloudDownloadMismatch(u"Download of " + Name + u" gave " + IntToStr(Got) + u" of " +
                                 IntToStr(Want) + u" bytes");
}

AnsiString TCustomCloudStorage::DuzHttpsGet2(const UnicodeString& Url,
                                             const TCoreCloudHeaders& Headers,
                                             bool ImmediateRetry) {
  return TCloudBase::HttpsGet(Url, Headers, ImmediateRetry, false, 0);
}

void TCustomCloudStorage::DuzHttpsGet2016(const UnicodeString& Url, AnsiString& ADest,
                                          int32_t& ResultCode) {
  DuzHttpsGet2016(Url, TCoreCloudHeaders(), ADest, ResultCode);
}

void TCustomCloudStorage::DuzHttpsGet2016(const UnicodeString& Url,
                                          const TCoreCloudHeaders& Headers, AnsiString& ADest,
                                          int32_t& ResultCode) {
  // Sends a GET through the loop of DuzHttpsPut: with no source and no data it has no body.
  // Retries are on and the timeout is 80 seconds. ADest is filled before the status is judged, so
  // it holds the answer's text even when the call raises.
  DuzHttpsPut(Url, Headers, "", cbhcGet, ResultCode, nullptr, nullptr, nullptr, {}, "", true,
              nullptr, false, false, "", true, &ADest, 80, nullptr, nullptr);
}

int32_t TCustomCloudStorage::HttpsGet(const UnicodeString& Url, TStream* Stream, int64_t Size,
                                      bool ImmediateRetry, bool CanBeEmpty,
                                      const TCoreCloudHeaders& Headers,
                                      bool ImmediatelyFailForbidden,
                                      int32_t ImmediatelyFailThisCode, bool RetryOn404) {
  const std::string U8 = UTF8Encode(Url);
  CheckCloudRequestScheme(U8);
  TCoreCloudHeaders H = Headers;
  UnicodeString Cur = Url;
  int32_t N = 0, S = 0;
  bool RateLimited = false;
  // Read once for the call: a worker thread gets more attempts and retries even without
  // ImmediateRetry.
  const bool Worker = CloudWorkerThreadFlag();
  UnicodeString Why;
  for (;;) {
    ProcessCloudDelays();
    ++N;
    // After a rate limit the token was not the problem, so it is not renewed; after any other
    // failure it may have expired.
    if (N > 1 && !RateLimited) UpdateAuthenticationBeforeRetry(Cur, H);
    RateLimited = false;
    bool Retry = false;
    const bool Win = FUseWinInet;
    UnicodeString ReplyHeaders;
    try {
      // Cleared so that a failure before any answer is not judged by the status of the previous
      // attempt.
      S = 0;
      TLease L(this, Win, false);
      TCoreCloudHeaders HC = H;
      TSendPlan Sp;
      Sp.Verb = "GET";
      Sp.Url = UTF8Encode(Cur);
      Sp.Lines = PrepareSynapseHeaders(HC);
      Sp.Dest = Stream;
      // A reply kept as text is an API reply; file contents go to files.
      if (dynamic_cast<TStringStream*>(Stream)) Sp.MaxReply = kMaxApiReplyBytes;
      Sp.Drive = this;
      Sp.ReportDownload = true;
      Sp.ProgressName = Cur;
      Sp.ExpectedDown = Size;
      Proto(u"HTTPS GET: " + Safe(Sp.Url));
      const TExchange X = Exchange(*L, Sp);
      ReplyHeaders = X.HeaderText();
      S = X.Status;
      if (!Ok2xx(S) || !X.Complete) {
        if (Win && S != 0) {
          const AnsiString T = StreamText(Stream);
          Proto(u"HTTP ERROR " + IntToStr(S) + u": " + Ansi(T));
          throw EHTTPError(U("HTTP ERROR ") + IntToStr(S) + u": " + MaskCloudLogText(Ansi(T)));
        }
        if (S == 0) throw EHTTPSendException(UTF8Decode(X.Reason));
        throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(S) + u" " + UTF8Decode(X.Reason) +
                                 u" (GET " + Safe(Sp.Url) + u")");
      }
      // An empty success over an own session is suspect unless the caller allows it. It is tried
      // again, and the fifth attempt's result is returned as it is.
      if (Win && !CanBeEmpty && Stream && Stream->GetSize() == 0) Retry = N < 5;
      if (FLogLevel == llDetail && Stream)
        Proto(u"HTTPS GET RESULT:" + IntToStr(Stream->GetSize()));
    } catch (const Exception& E) {
      const UnicodeString M = E.Message();
      Why = M;
      const std::string Mu = Upper(UTF8Encode(M));
      const int64_t Held = Stream ? Stream->GetSize() : 0;
      // Error answers are short; 10000 bytes or more are taken for file content and not loaded as
      // text.
      const AnsiString Text = Held < 10000 ? StreamText(Stream) : AnsiString();
      // Some services answer 403 for a rate limit. The text or the drive's own test tells it from
      // a real refusal, which would end the request below.
      if (S == 429 ||
          (S == 403 && Held < 10000 &&
           (Has(Text, "RateLimit") || (cForbiddenIsRefusal && ForbiddenIsRateLimit(S, Text))))) {
        ProcessRateLimitMessage(Text, N);
        PauseForRetryAfter(FSessionData, ReplyHeaders);
        RateLimited = true;
      } else if (S == 503) {
        // An unavailable service may name how long it will be so.
        PauseForRetryAfter(FSessionData, ReplyHeaders);
      }
      // A stop takes precedence over the failure just caught, so it is not reported as a failed
      // URL.
      TCloudHost::RaiseIfAbortingHook(u"HttpsGetEX");
      Proto(M);
      // The first two 429 answers are routine and are left out of the run log.
      if (!(S == 429 && N <= 2)) {
        RunLog(DateTimeToStr(Now()) + u" HttpsGet: " + M + u" (attempt " + IntToStr(N) + u")");
        LogHTTPStatistics();
      }
      // The number of attempts depends on thread and status: 5 normally and 15 on a worker; 410
      // gives 2 and 12, 429 gives 25 and 35. It is worked out anew for each failure.
      int32_t Max = 5;
      if (Worker) Max += 10;
      if (S == 410) Max -= 3;
      if (S == 429) Max += 20;
      const bool NotFound = S == 404 || IsNotFoundMessage(M);
      // Outside a worker and without ImmediateRetry the first failure is final, except for 429.
      // Authorisation failures get three retries, unless the request is itself part of signing in,
      // and a missing item is tried again only if RetryOn404 asks for it.
      const bool GiveUp =
          dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) || N >= Max ||
          (!Worker && !ImmediateRetry && S != 429) || S == 400 || S == 501 ||
          (ImmediatelyFailThisCode != 0 && S == ImmediatelyFailThisCode) ||
          M.find(u"Aborting") != UnicodeString::npos ||
          (Has(UTF8Encode(M), "SOCKET ERROR 10060") && N >= 4) ||
          (IsAuthFailureMessage(M) && (N > 3 || InCheckAuth || InCheckConn || InOAuth)) ||
          (Has(Mu, "SIGNATURE") && Has(Mu, "INVALID")) || Has(Mu, "INVALID QUERY") ||
          (ImmediatelyFailForbidden && Has(Mu, "FORBIDDEN")) || ForbiddenIsRefusal(S, Text) ||
          (NotFound && !(RetryOn404 && N < 3));
      if (GiveUp) {
        RunLog(u"URL failed: " + Safe(UTF8Encode(Cur)));
        RunLog(u"URL error : " + M);
        // A cancel keeps its type, so callers can tell a stop from a failure. Everything else
        // becomes an error that outer loops do not retry, as the attempts were used up here.
        if (dynamic_cast<const EQVFTPCanceled*>(&E)) throw;
        throw EQVFTPErrorDoNotRetry(M);
      }
      Retry = true;
    }
    if (!Retry) return S;
    // Called here with the service's answer, so that the message of a reached bound names it;
    // WaitForRetry itself passes an empty one.
    RaiseIfRetriesWaitedTooLong(this, Why);
    // The wait grows by a second per attempt: 1, 2, 3 and so on. It comes on top of a job pause
    // that the answer may have started.
    WaitForRetry(this, N * 1000, u"HttpsGetRetry");
  }
}

// ---------------------------------------------------------------------------
// PUT and DELETE of server and resource

namespace {

// A rate limit in the answer to a PUT or DELETE.
bool RateLimitAnswer(int32_t S, const AnsiString& Response) {
  return S == 429 || (S == 403 && Has(Upper(Response), "RATELIMIT"));
}

// A verb sent to a server's resource, with its protocol log's labels.
struct TResourceVerb {
  const char* Verb;
  const char16_t* Sent;   // before the request, with its URL
  const char16_t* Status; // the answer's status
  const char16_t* Size;   // the answer's length, at the detail level
};
const TResourceVerb kPutVerb{"PUT", u"HTTPS UPDATE (PUT): ", u"HTTPS PUT RES:",
                             u"HTTPS PUT RESULT:"};
const TResourceVerb kDeleteVerb{"DELETE", u"HTTPS DELETE: ", u"HTTPS DELETE RES:",
                                u"HTTPS DELETE RESULT:"};

// The steps before each attempt of a retry loop: the job's pauses, fresh
// authorisation for a retry (not after a rate limit) and the stop.
void BeforeAttempt(TCustomCloudStorage* D, bool Retry, bool& RateLimited, UnicodeString& Res,
                   TCoreCloudHeaders& Headers, const char16_t* Where) {
  D->ProcessCloudDelays();
  if (Retry && !RateLimited) D->UpdateAuthenticationBeforeRetry(Res, Headers);
  TCloudHost::RaiseIfAbortingHook(Where);
  // Cleared after the test above has read it, so the mark of one failure holds back exactly one
  // renewal.
  RateLimited = false;
}

// One attempt of V at Url; Body adds what the verb sends. Response gets the
// answer's text and ReplyHeaders its headers, both left empty when the
// exchange raises.
TExchange SendToResource(TCustomCloudStorage* D, bool Win, const TResourceVerb& V,
                         const std::string& Url, const TCoreCloudHeaders& Headers,
                         const std::function<void(TSendPlan&)>& Body, AnsiString& Response,
                         UnicodeString& ReplyHeaders) {
  // The callers' handlers look into both texts to recognise a rate limit. What an earlier attempt
  // left there would mislead them if this one raised without an answer.
  Response.clear();
  ReplyHeaders.clear();
  D->ClearProgress();
  TLease L(D, Win, false);
  TCoreCloudHeaders HC = Headers;
  TSendPlan Sp;
  Sp.Verb = V.Verb;
  Sp.Url = Url;
  Sp.Lines = TCloudBase::PrepareSynapseHeaders(HC);
  if (Body) Body(Sp);
  TMemoryStream Answer;
  Sp.Dest = &Answer;
  // Has to come after Body has filled Prefix, since the cap depends on what is sent.
  Sp.MaxReply = ApiReplyCap(Sp.Prefix);
  Proto(V.Sent + Safe(Sp.Url));
  const TExchange X = Exchange(*L, Sp);
  ReplyHeaders = X.HeaderText();
  Response = StreamToAnsiString(&Answer);
  Proto(V.Status + IntToStr(X.Status));
  if (D->FLogLevel == llDetail) Proto(V.Size + IntToStr(int64_t(Response.size())));
  return X;
}

} // namespace

int32_t TCustomCloudStorage::HttpsUpdate(const UnicodeString& ServerName,
                                         const UnicodeString& Resource, TCoreCloudHeaders Headers,
                                         const AnsiString& PostData, AnsiString& Response,
                                         bool ImmediateRetries, bool RaiseOnHTTPError) {
  // Checked ahead of the loop, so a refused scheme raises at once instead of being retried.
  CheckCloudRequestScheme(CloudServerUrl(ServerName, Resource));
  UnicodeString Res = Resource, Why;
  int32_t N = 0, S = 0;
  bool RateLimited = false;
  for (;;) {
    ++N;
    BeforeAttempt(this, N > 1, RateLimited, Res, Headers, u"DuzHttpsUpdate0");
    const bool Win = FUseWinInet;
    UnicodeString ReplyHeaders;
    try {
      S = 0;
      const TExchange X = SendToResource(
          this, Win, kPutVerb, CloudServerUrl(ServerName, Res), Headers,
          [&](TSendPlan& Sp) {
            Sp.Mime = TakeContentType(Sp.Lines);
            if (Sp.Mime.empty()) Sp.Mime = "text/html";
            Sp.HasBody = true;
            // The whole body travels as the prefix; with no source stream a repeated attempt can
            // send it again unchanged.
            Sp.Prefix = PostData;
          },
          Response, ReplyHeaders);
      S = X.Status;
      if (!Win && (S < 100 || !X.Complete)) {
        if (S == 0) throw EHTTPSendException(UTF8Decode(X.Reason));
        throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(S) + u" " + UTF8Decode(X.Reason));
      }
      // Asking for retries makes an HTTP error raise as well, since the handler below is what
      // repeats the request. With neither flag set the status is simply returned.
      if ((RaiseOnHTTPError || ImmediateRetries) && !Ok2xx(S))
        throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(S) +
                                 (Win ? UnicodeString() : u" " + UTF8Decode(X.Reason)));
      return S;
    } catch (const Exception& E) {
      RunLog(u"HttpsUpdate: " + E.Message());
      Why = E.Message();
      if (RateLimitAnswer(S, Response)) {
        RateLimited = true;
        ProcessRateLimitMessage(Response, N);
        PauseForRetryAfter(FSessionData, ReplyHeaders);
      }
      const bool Canceled = dynamic_cast<const EQVFTPCanceled*>(&E) != nullptr;
      // Gives up after five attempts and at once for 404, a cancel or a 403 that is no rate limit.
      // Without RaiseOnHTTPError the caller then gets the last status, 0 if no answer came.
      if (!ImmediateRetries || N >= 5 || S == 404 || Canceled || (S == 403 && !RateLimited)) {
        if (RaiseOnHTTPError) throw;
        return S;
      }
    }
    PauseAfterFailure(this, N, Why);
  }
}

int32_t TCustomCloudStorage::HttpsDelete(const UnicodeString& ServerName,
                                         const UnicodeString& Resource, TCoreCloudHeaders Headers,
                                         const AnsiString& PostData, AnsiString& Response,
                                         bool ImmediateRetries, bool RetryAfterForbidden,
                                         const AnsiString& DoNotRetryError) {
  CheckCloudRequestScheme(CloudServerUrl(ServerName, Resource));
  UnicodeString Res = Resource;
  // F counts failures, unlike N in the other loops: it is 0 during the first attempt, and the
  // success branch at the end uses that.
  int32_t F = 0, S = 0;
  bool RateLimited = false;
  for (;;) {
    BeforeAttempt(this, F > 0, RateLimited, Res, Headers, u"DuzHttpsDel0");
    const bool Win = FUseWinInet;
    UnicodeString ReplyHeaders;
    try {
      S = 0;
      const TExchange X = SendToResource(
          this, Win, kDeleteVerb, CloudServerUrl(ServerName, Res), Headers,
          [&](TSendPlan& Sp) {
            // Only the per-request session sends a body with a DELETE.
            if (!Win || PostData.empty()) return;
            Sp.Mime = TakeContentType(Sp.Lines);
            Sp.HasBody = true;
            Sp.Prefix = PostData;
          },
          Response, ReplyHeaders);
      S = X.Status;
      if (Win && S != 0) {
        if (S / 100 != 2 && S / 100 != 4) {
          // The status goes in front of the caller's Response too, so the text that comes back
          // names the code.
          Response = "HTTP ERROR " + IntToStrAnsi(S) + " " + Response;
          throw EInternetError(MaskCloudLogTextAnsi(Response));
        }
        if (S / 100 == 4)
          throw EInternetError(U("HTTP ERROR ") + IntToStr(S) + u": " +
                               MaskCloudLogText(Ansi(Response)));
      } else if (!Ok2xx(S) || !X.Complete) {
        if (S == 0) throw EHTTPSendException(UTF8Decode(X.Reason));
        throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(S) + u" " + UTF8Decode(X.Reason));
      }
    } catch (const Exception& E) {
      const UnicodeString M = E.Message();
      Proto(u"HttpsDelete exception: " + M);
      RunLog(u"HttpsDelete: " + M + u", " + Ansi(Response));
      ++F;
      if (RateLimitAnswer(S, Response)) {
        RateLimited = true;
        // Reacts to a rate limit on the first failure only; later ones of the same request rely on
        // the growing pause of PauseAfterFailure.
        if (F == 1) {
          ProcessRateLimitMessage(Response, 1);
          PauseForRetryAfter(FSessionData, ReplyHeaders);
          LowerParallelUploads(this);
        }
      }
      const bool Canceled = dynamic_cast<const EQVFTPCanceled*>(&E) != nullptr;
      // A 401 is retried only if the answer says "expired", since a renewed token can cure just
      // that. 404 and 412 are final, and so is a 400 whose text names a cause that repeating
      // cannot change. A 403 needs the caller's consent or a rate limit.
      const bool Retry = ImmediateRetries && F < 5 && !Canceled &&
                         !(S == 400 && (Has(Response, "trashed parent") ||
                                        Has(Response, "invalid") || Has(Response, "illegal"))) &&
                         !(S == 401 && !Has(Response, "expired")) && S != 404 && S != 412 &&
                         (S != 403 || RetryAfterForbidden || RateLimited);
      if (!Retry) {
        // Such an answer will not change, so it becomes an error that outer loops do not repeat,
        // with the service's text added. Other failures keep their own type.
        if ((!DoNotRetryError.empty() && Has(Response, DoNotRetryError.c_str())) || S == 400)
          throw EQVFTPErrorDoNotRetry(M + u": " + MaskCloudLogText(Ansi(Response)));
        throw;
      }
      if (S == 420) LogHTTPStatistics();
      PauseAfterFailure(this, F, M);
      continue;
    }
    if (S == 420) LogHTTPStatistics();
    // Raises the upload limit only for a delete that worked at the first attempt; one that needed
    // retries is no sign of spare capacity.
    if (F == 0 && Ok2xx(S)) RaiseParallelUploads(this, 3.1);
    return S;
  }
}

// ---------------------------------------------------------------------------
// Requests with a body

AnsiString TCustomCloudStorage::DuzHttpsPut(
    const UnicodeString& AnUrl, TCoreCloudHeaders customheaders, const AnsiString& customdata,
    THTTPCommand HttpCommand, int32_t& ResultCode, TStream* ASource, AnsiString* md5Str,
    AnsiString* sha1, const std::vector<int32_t>& TolerateHTTPErrorCodes,
    const AnsiString& AContentType, bool ImmediateRetries, TMD5Context* MultiMD5Context,
    bool MultiLastPart, bool RetryAfterForbidden, const AnsiString& DoNotRetryError,
    bool CanDecompress, AnsiString* AResultStringP, int32_t TimeoutSeconds,
    TCloudSHA1Context* AnSHA1Context, AnsiString* AResponseHeaders) {
  const int64_t BodySize = ASource ? ASource->GetSize() : static_cast<int64_t>(customdata.size());
  // Bodies over 3 GiB go over the thread's engine. The flag belongs to the drive, so the switch
  // outlasts this request.
  if (BodySize > int64_t(3221225472) && FUseWinInet) FUseWinInet = false;
  CheckCloudRequestScheme(UTF8Encode(AnUrl));
  UnicodeString Url = AnUrl;
  int32_t N = 0;
  bool RateLimited = false;
  AnsiString Result;
  for (;;) {
    ++N;
    ProcessCloudDelays();
    if (N > 1 && !RateLimited) UpdateAuthenticationBeforeRetry(Url, customheaders);
    TCloudHost::RaiseIfAbortingHook(u"DuzHttpsPut0");
    RateLimited = false;
    const bool Win = FUseWinInet;
    // Declared outside the try block because the handler decides by the answer's text whether to
    // retry.
    AnsiString ErrText;
    ResultCode = 0;
    UnicodeString ReplyHeaders;
    try {
      if (!Win && sha1 && AnSHA1Context) throw Exception(u"Can't have two SHA1 contexts");
      TLease L(this, Win, true);
      ClearProgress();
      const bool FormData = HttpCommand == cbhcPostMultiPart || HttpCommand == cbhcPutMultiPart ||
                            HttpCommand == cbhcPatchMultiPart;
      const bool Related = HttpCommand == cbhcPostMultiPartRelated;
      TCoreCloudHeaders HC = customheaders;
      TSendPlan Sp;
      Sp.Verb = HTTPCommandVerb(HttpCommand);
      Sp.Url = UTF8Encode(Url);
      Sp.Drive = this;
      Sp.ReportUpload = true;
      if (Win && HttpCommand == cbhcPutNoHeader) {
        // This kind sends none of the caller's headers over its own session.
      } else {
        Sp.Lines = PrepareSynapseHeaders(HC);
      }
      (void)TakeContentType(Sp.Lines);
      // The caller's own Content-Type was taken out above: a multipart type has to name the
      // boundary used in the body, and other bodies take AContentType.
      if (FormData) {
        Sp.Mime = "multipart/form-data; boundary=" + MultipartBoundary;
      } else if (Related) {
        Sp.Mime = "multipart/related; boundary=\"" + MultipartBoundary + "\"";
      } else {
        Sp.Mime = AContentType;
        if (Win && AContentType == "application/octet-stream")
          Sp.Lines.push_back("Content-Transfer-Encoding: binary");
      }
      // Only gzip is unpacked here (by its first byte), so only gzip is offered.
      if (CanDecompress) Sp.Lines.push_back("Accept-Encoding: gzip");
      // A GET gets a body only if the caller supplied a source or data; any other command sends
      // one even when it is empty.
      Sp.HasBody = HttpCommand != cbhcGet || ASource || !customdata.empty();
      // With boundary B the body is "--B", a line break and customdata, then the source and
      // finally the closing "--B--". customdata must therefore bring the headers of the part that
      // the source fills, with the blank line after them.
      Sp.Prefix =
          (FormData || Related) ? "--" + MultipartBoundary + "\r\n" + customdata : customdata;
      if (FormData || Related) Sp.Postfix = "\r\n--" + MultipartBoundary + "--\r\n";
      Sp.Source = ASource;
      TMD5Context Md5;
      // With MultiMD5Context the digest goes on from the parts sent earlier; without it the digest
      // starts empty.
      if (md5Str) {
        if (MultiMD5Context)
          Md5 = *MultiMD5Context;
        else
          MD5Init(Md5);
        Sp.Md5 = &Md5;
      }
      TCloudSHA1Context Sha;
      if (sha1) Sp.Sha1 = &Sha;
      Sp.Sha1b = AnSHA1Context;
      // The caller's SHA-1 context advances once over the source, also when
      // an attempt is repeated: it works on a copy until the request ends.
      TCloudSHA1Context ShaB;
      if (AnSHA1Context) {
        ShaB = *AnSHA1Context;
        Sp.Sha1b = &ShaB;
      }
      TMemoryStream Answer;
      Sp.Dest = &Answer;
      Sp.MaxReply = ApiReplyCap(customdata);
      TLease& Lease = L;
      THttpEngine& E = *Lease;
      // On the thread's engine this value stays in force for later requests until it is set again.
      // For an own session at least one second is used.
      if (!Win)
        E.Settings().TimeoutMs = TimeoutSeconds * 1000;
      else
        E.Settings().TimeoutMs = std::max(TimeoutSeconds, 1) * 1000;
      Proto(u" HTTP REQUEST OPENED: " + UTF8Decode(Sp.Verb) + u" (" +
            UTF8Decode(HTTPCommandLogName(HttpCommand)) + u"): " + Safe(Sp.Url));
      Proto(u" SENDING BODY: " +
            IntToStr(int64_t(Sp.Prefix.size() + Sp.Postfix.size()) +
                     (ASource ? ASource->GetSize() : 0)) +
            u" Bytes.");
      const TExchange X = Exchange(E, Sp);
      ResultCode = X.Status;
      ReplyHeaders = X.HeaderText();
      if (Win && (X.Status == 202 || X.Status == 204 || (X.Status >= 300 && X.Status < 400)))
        ErrText = "HTTP ERROR " + IntToStrAnsi(X.Status);
      else
        ErrText = StreamToAnsiString(&Answer);
      // A gzip stream begins with the byte 0x1F, which no JSON or XML text does. If unpacking
      // fails the text is left as received.
      if (CanDecompress && !ErrText.empty() && static_cast<uint8_t>(ErrText[0]) == 0x1F) {
        try {
          GunzipAnsiString(ErrText);
        } catch (const std::exception&) {
          // Kept as it came.
        }
      }
      Result = ErrText;
      // Text and headers are handed out before the status is judged, so a caller that catches the
      // exception can still read them.
      if (AResultStringP) *AResultStringP = ErrText;
      if (AResponseHeaders) *AResponseHeaders = UTF8Encode(ReplyHeaders);
      if (md5Str) {
        // The last part, or an upload in one piece, gives the finished digest in upper-case
        // digits. Earlier parts hand the running state back for the next call.
        if (MultiLastPart || !MultiMD5Context) {
          TMD5Digest D;
          MD5Final(D, Md5);
          md5Str->clear();
          static const char* const Hex = "0123456789ABCDEF";
          for (uint8_t B : D) {
            *md5Str += Hex[B >> 4];
            *md5Str += Hex[B & 15];
          }
        } else {
          *MultiMD5Context = Md5;
        }
      }
      if (sha1) *sha1 = Sha.FinalHex();
      if (AnSHA1Context) *AnSHA1Context = ShaB;
      Proto(u" HTTP REQUEST RESULT: " + IntToStr(X.Status));
      const int32_t S = X.Status;
      // Tolerated codes and 308 count as normal results here: the caller gets them in ResultCode
      // and has to act on them.
      if (!Ok2xx(S) && !IsToleratedCode(S, TolerateHTTPErrorCodes) && S != 308) {
        if (!Ok2xx(S)) Proto(u" HTTP REQUEST RESULT: " + Ansi(ErrText));
        // A full storage is reported in its own words and not retried, as waiting makes no room.
        if (S == 507)
          throw EQVFTPErrorDoNotRetry(
              U("CLOUD STORAGE FULL - HTTP ERROR ") + IntToStr(S) + u": " +
              (Win ? MaskCloudLogText(Ansi(ErrText)) : UTF8Decode(X.Reason)));
        if (Win) throw EInternetError(MaskCloudLogTextAnsi(ErrText));
        if (S == 0) throw EHTTPSendException(UTF8Decode(X.Reason));
        throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(S) + u" " + UTF8Decode(X.Reason));
      }
      if (!X.Complete && !IsToleratedCode(S, TolerateHTTPErrorCodes))
        throw EHTTPSendException(U("HTTP ERROR ") + IntToStr(S) + u" " + UTF8Decode(X.Reason));
      Proto(u" HTTP REQUEST COMPLETED with ResultCode " + IntToStr(S));
    } catch (const Exception& E) {
      const int32_t S = ResultCode;
      const UnicodeString M = E.Message();
      const std::string T = ErrText;
      const std::string TU = Upper(T);
      Proto(u"DuzHttpsPut exception: " + M + u" ResultCode=" + IntToStr(S));
      RunLog(DateTimeToStr(Now()) + u" DuzHttpsPut: " + M + u", " + Ansi(ErrText));
      const bool Rate = S == 429 || (S == 403 && Has(TU, "RATELIMIT"));
      if (Rate) {
        ProcessRateLimitMessage(ErrText, N);
        PauseForRetryAfter(FSessionData, ReplyHeaders);
      } else if (S == 503) {
        // An unavailable service may name how long it will be so.
        PauseForRetryAfter(FSessionData, ReplyHeaders);
      }
      // Some services report a full storage as 403 with a telling text. This wins over a rate
      // limit: a 403 whose text holds both "RATELIMIT" and "QUOTA" is not retried.
      const bool Quota =
          S == 507 ||
          (S == 403 && (Has(TU, "QUOTA") || Has(TU, "LIMIT_EXCEEDED") || Has(TU, "INSUFFICIENT")));
      if (Rate && N == 1) LowerParallelUploads(this);
      const bool Canceled = dynamic_cast<const EQVFTPCanceled*>(&E) != nullptr;
      const bool Serious = dynamic_cast<const ESeriousError*>(&E) != nullptr;
      // Needs ImmediateRetries and stops after the fifth attempt. 404, 409, 413 and a quota are
      // final; a 401 is retried if its text speaks of expiry or invalid credentials, which a
      // renewed token may cure. The search for "nvalid credentials" leaves out the first letter
      // but runs on lower-cased text anyway.
      const bool Retry =
          ImmediateRetries && N < 5 && !Canceled && !Serious &&
          !dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) &&
          !(S == 400 && (Has(T, "Metadata part is too large") || Has(T, "trashed parent") ||
                         Has(T, "invalid") || Has(T, "illegal"))) &&
          !(S == 401 && !Has(T, "expired") && !Has(Lower(T), "nvalid credentials")) && S != 404 &&
          S != 413 && S != 409 && !Quota && (S != 403 || RetryAfterForbidden || Rate);
      if (!Retry) {
        if ((!DoNotRetryError.empty() && Has(T, DoNotRetryError.c_str())) || Quota || S == 409 ||
            S == 400) {
          // The 507 message already carries its text, so it is passed on as it is instead of
          // having the answer added again.
          if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) && S == 507) throw;
          throw EQVFTPErrorDoNotRetry(M + u": " + MaskCloudLogText(Ansi(ErrText)));
        }
        throw;
      }
      RunLog(u"Retrying after result code " + IntToStr(S));
      // Keeps the next attempt from renewing the token when the failure was a rate limit.
      RateLimited = Rate;
      if (S == 420) LogHTTPStatistics();
      // The answer's text goes along so that, if the bound on waits is reached, the final message
      // shows what the service said.
      PauseAfterFailure(this, N, M + u": " + UTF8DecodeLenient(ErrText));
      continue;
    }
    if (ResultCode == 420) LogHTTPStatistics();
    // Only a success at the first attempt raises the limit. For a maximum of 4 the cap is 4.1,
    // whose whole part is still 4.
    if (N == 1 && Ok2xx(ResultCode)) RaiseParallelUploads(this, GetMaxParallelUploads() + 0.1);
    return Result;
  }
}

// ---------------------------------------------------------------------------

void TCustomCloudStorage::InitUploadWorkerThreads(int32_t MaxThreads) {
  // Listing and uploading use the same worker fields, so a drive set up for one must not be set up
  // for the other.
  if (WorkerThreadsUsedForListing) throw Exception(u"WorkerThreadsUsedForListing");
  const UnicodeString V = Trim(ReadSettingString(u"S3MaxUploadThreads", u"Main"));
  // An empty or unreadable setting gives 3 threads. The result is then held between 1 and
  // MaxThreads: "8" with a maximum of 4 gives 4, and "0" gives 1. Since the lower limit is applied
  // last, a maximum of 0 still gives 1.
  int32_t N = V.empty() ? 3 : static_cast<int32_t>(StrToInt64Def(V, 3));
  N = std::max(1, std::min(N, MaxThreads));
  WorkerThreadCount = N;
  // Created once and kept, so a second call does not replace a lock that may be in use.
  if (!WorkerCritSect) WorkerCritSect = new TCriticalSection;
  NoMoreThreads = false;
  WorkerThreadsUsedForUploading = true;
}
