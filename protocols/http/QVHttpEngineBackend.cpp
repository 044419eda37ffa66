#include "QVHttpEngineBackend.h"

#include <cctype>
#include <memory>

#include "DozeRAR_BaseDM.h"
#include "QVAnsiStrings.h"
#include "SSLServerTrust.h"

namespace {

bool IsRedirect(long Status) {
  return Status == 301 || Status == 302 || Status == 303 || Status == 307 || Status == 308;
}

uint16_t PortOf(const std::string& Origin) {
  const size_t Colon = Origin.rfind(':');
  return Colon == std::string::npos ? 0
                                    : static_cast<uint16_t>(std::atoi(Origin.c_str() + Colon + 1));
}

THttpBody StreamBody(TStream* S) {
  THttpBody B;
  const int64_t Size = S->Size();
  B.Size = Size;
  S->SetPosition(0);
  // A source that ends early fails at once: the server would wait for the
  // rest until the time-out.
  auto Sent = std::make_shared<int64_t>(0);
  B.Read = [S, Size, Sent](char* Buf, size_t Len) {
    const int32_t N = S->Read(Buf, static_cast<int32_t>(std::min<size_t>(Len, 1 << 20)));
    if (N <= 0 && *Sent < Size)
      throw EReadError("The request body ended after " + std::to_string(*Sent) + " of " +
                       std::to_string(Size) + " bytes");
    *Sent += std::max(N, 0);
    return N > 0 ? static_cast<size_t>(N) : size_t{0};
  };
  B.Rewind = [S, Sent] {
    *Sent = 0;
    return S->Seek(0, soBeginning) == 0;
  };
  return B;
}

} // namespace

TQVHttpEngineBackend::TQVHttpEngineBackend(TObject* AnOwner, TObject* ACookies)
    : TQVHttpBase(AnOwner, ACookies) {}

bool TQVHttpEngineBackend::FollowRedirect(const THttpResponse&, std::string&, const std::string&,
                                          int) {
  return false;
}

THttpResponse TQVHttpEngineBackend::Exchange(TExchange X) {
  const std::string Origin = THttpEngine::UrlOrigin(X.Url);
  // A body left part-way by an earlier attempt goes again whole.
  if (X.Body && FLog) {
    const int64_t At = X.Body->Position();
    if (At != 0)
      FLog("  the request body is sent from its start, not from byte " + std::to_string(At));
  }
  for (int Followed = 0;; ++Followed) {
    THttpRequest R;
    R.Method = X.Method;
    R.Url = X.Url;
    R.Headers = X.Headers;
    if (X.Body) R.Body = StreamBody(X.Body);
    // A PUT answered with a multi-status did not succeed whole: its body
    // names why (another client's lock, for one), for the caller to read.
    const bool KeepMultiStatus = X.Method == "PUT";
    FPutMultiStatus.clear();
    auto InMultiStatus = std::make_shared<bool>(false);
    if (X.Sink || KeepMultiStatus) {
      TStream* Sink = X.Sink;
      R.Sink = [this, Sink, InMultiStatus](const char* D, size_t N) {
        if (*InMultiStatus && FPutMultiStatus.size() < (1u << 20)) FPutMultiStatus.append(D, N);
        return !Sink || Sink->Write(D, static_cast<int32_t>(N)) == static_cast<int32_t>(N);
      };
    }
    const bool OnlySuccess = X.SinkOnlySuccess;
    R.WantBody = [OnlySuccess, KeepMultiStatus, InMultiStatus](long Status) {
      *InMultiStatus = KeepMultiStatus && Status == 207;
      return !IsRedirect(Status) && (!OnlySuccess || (Status >= 200 && Status < 300));
    };
    // A certificate the default check refused goes to the owning adapter's
    // trust, for this host and port; without an adapter it stays refused.
    TdmDozeRAR_Base* Adapter = TrustAdapter();
    const uint16_t Port = PortOf(THttpEngine::UrlOrigin(X.Url));
    FEngine.Settings().VerifyHook = [Adapter, Port](const TTlsCertInfo& I) {
      return Adapter && SSLServerTrustHook(Adapter->SSLTrust, Port)(I);
    };
    try {
      FLast = FEngine.Perform(R);
    } catch (const EHttpTransportError& E) {
      throw EQVSocketOrHttpError(E.what(), E.SocketCode);
    } catch (const ENetAborted& E) {
      throw EQVSocketOrHttpError(E.what(), -1);
    } catch (const ENetCertificateRefused& E) {
      throw Exception(std::string(E.what()));
    }
    Answered(X, FLast);
    if (!IsRedirect(FLast.Status)) return FLast;
    const std::string Location = FLast.Header("Location");
    const std::string Target = Location.empty() ? "" : THttpEngine::ResolveUrl(X.Url, Location);
    std::string Method = X.Method;
    if (!FollowRedirect(FLast, Method, Target, Followed)) return FLast;
    // Never to another server: the answer stands as it came.
    if (Target.empty() || THttpEngine::UrlOrigin(Target) != Origin) return FLast;
    if (Method != X.Method && (Method == "GET" || Method == "HEAD")) X.Body = nullptr;
    X.Method = Method;
    X.Url = Target;
  }
}

std::vector<std::string> TQVHttpEngineBackend::HeaderLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t At = 0;
  while (At <= Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    const std::string L = Trimmed(Text.substr(At, End - At));
    if (!L.empty()) Lines.push_back(L);
    At = End + 1;
  }
  return Lines;
}

std::string TQVHttpEngineBackend::Trimmed(const std::string& S) {
  return TrimAnsi(S);
}

TQVSSLVersions TQVHttpEngineBackend::SSLVersionsOfFlags(uint8_t Flags) {
  TQVSSLVersions S = 0;
  if (Flags & 1) S |= QVSSLSet(qvSSLV2);
  if (Flags & 2) S |= QVSSLSet(qvSSLV3);
  if (Flags & 0x1C) S |= QVSSLSet(qvTLS);
  return S;
}

uint8_t TQVHttpEngineBackend::FlagsOfSSLVersions(TQVSSLVersions Value) {
  // Kept as asked for reading back; the engine never goes below TLS 1.2.
  uint8_t F = 0;
  if (QVSSLHas(Value, qvSSLV2)) F |= 1;
  if (QVSSLHas(Value, qvSSLV3)) F |= 2;
  if (QVSSLHas(Value, qvTLS)) F |= 0x1C;
  return F;
}

void TQVHttpEngineBackend::SetOnProgress(TQVProgressEvent Value) {
  FOnProgress = std::move(Value);
  ReportCountAndTotal(FOnProgress);
}

void TQVHttpEngineBackend::ReportCountAndTotal(TQVProgressEvent& Handler) {
  if (!Handler) {
    FEngine.SetProgress({});
    return;
  }
  // The count and total of what moves now: the body sent, then the reply.
  FEngine.SetProgress(
      [this, &Handler](int64_t UpNow, int64_t UpTotal, int64_t DownNow, int64_t DownTotal) {
        if (DownNow > 0 || DownTotal > 0)
          Handler(this, DownNow, DownTotal);
        else if (UpNow > 0)
          Handler(this, UpNow, UpTotal);
      });
}

void TQVHttpLeanBackend::SetBitsPerSec(int32_t Value) {
  FLimit = Value > 0 ? Value / 8 : 0;
  FEngine.Settings().MaxSendSpeed = FEngine.Settings().MaxRecvSpeed = FLimit;
}

void TQVHttpLeanBackend::Close() {
  FEngine.ResetAbort();
  FEngine.Close();
}

void TQVHttpLeanBackend::Delete(const std::string&) {
  throw Exception("Delete not implemented");
}
