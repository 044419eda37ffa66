#include "SwiftStore.h"

#include <openssl/evp.h>

#include <cstring>

#include "Classes.h"
#include "QVJSON.h"
#include "SwiftXml.h"
#include "SysUtils.h"

namespace swift {

namespace {

constexpr size_t kMaxKeptBody = size_t(64) << 20;

bool Unreserved(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '_' || C == '.' || C == '~';
}

std::string Encode(const std::string& Bytes, bool KeepSlash) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string O;
  for (unsigned char C : Bytes) {
    if (Unreserved(C) || (KeepSlash && C == '/')) {
      O += char(C);
    } else {
      O += '%';
      O += Hex[C >> 4];
      O += Hex[C & 15];
    }
  }
  return O;
}

std::string LowerHex(const unsigned char* D, unsigned N) {
  static const char* const Hex = "0123456789abcdef";
  std::string H;
  for (unsigned I = 0; I < N; ++I) {
    H += Hex[D[I] >> 4];
    H += Hex[D[I] & 15];
  }
  return H;
}

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return S;
}

std::string Unquoted(std::string S) {
  if (S.size() >= 2 && S.front() == '"' && S.back() == '"') S = S.substr(1, S.size() - 2);
  return S;
}

class TMd5 {
public:
  TMd5() : C(EVP_MD_CTX_new()) { EVP_DigestInit_ex(C, EVP_md5(), nullptr); }
  ~TMd5() { EVP_MD_CTX_free(C); }
  TMd5(const TMd5&) = delete;
  TMd5& operator=(const TMd5&) = delete;
  void Update(const void* D, size_t N) { EVP_DigestUpdate(C, D, N); }
  std::string Hex() {
    unsigned char D[EVP_MAX_MD_SIZE];
    unsigned N = 0;
    EVP_DigestFinal_ex(C, D, &N);
    return LowerHex(D, N);
  }

private:
  EVP_MD_CTX* C;
};

std::string StatusText(const std::string& What, long Status, const std::string& Body) {
  std::string B = Body.substr(0, 300);
  for (char& C : B)
    if (C == '\r' || C == '\n') C = ' ';
  return What + ": HTTP " + std::to_string(Status) + (B.empty() ? "" : " " + B);
}

TSwiftObject ObjectOfJson(TJSONObject* O) {
  TSwiftObject X;
  auto Str = [O](const char16_t* N) {
    TJSONValue* V = O->GetValue(N);
    return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
  };
  if (O->GetValue(u"subdir")) {
    X.Name = Str(u"subdir");
    X.Subdir = true;
    return X;
  }
  X.Name = Str(u"name");
  const std::string B = Str(u"bytes");
  X.Bytes = B.empty() ? -1 : StrToInt64Def(UTF8Decode(B), -1);
  X.Hash = Str(u"hash");
  X.ContentType = Str(u"content_type");
  X.LastModified = Str(u"last_modified");
  return X;
}

} // namespace

std::string EncodePath(const std::string& Bytes) {
  return Encode(Bytes, true);
}

std::string EncodeQuery(const std::string& Bytes) {
  return Encode(Bytes, false);
}

std::string Md5Hex(const std::string& Data) {
  TMd5 M;
  M.Update(Data.data(), Data.size());
  return M.Hex();
}

std::string MaskSecret(std::string Text, const std::string& Secret) {
  if (Secret.size() < 4) return Text;
  for (size_t P = Text.find(Secret); P != std::string::npos; P = Text.find(Secret, P + 3))
    Text.replace(P, Secret.size(), "***");
  return Text;
}

long PlainRequest(const std::string& Method, const std::string& Url,
                  const std::vector<std::string>& Headers, const std::string& Body,
                  std::string& Reply, int TimeoutMs) {
  THttpEngine E;
  E.Settings().TimeoutMs = TimeoutMs;
  THttpRequest R;
  R.Method = Method;
  R.Url = Url;
  R.Headers = Headers;
  R.Headers.push_back("Expect:");
  size_t Sent = 0;
  if (Method == "POST") {
    R.Body.Size = int64_t(Body.size());
    R.Body.Read = [&](char* B, size_t L) {
      const size_t N = std::min(L, Body.size() - Sent);
      std::memcpy(B, Body.data() + Sent, N);
      Sent += N;
      return N;
    };
    R.Body.Rewind = [&] {
      Sent = 0;
      return true;
    };
  }
  Reply.clear();
  R.Sink = [&](const char* D, size_t N) {
    if (Reply.size() > (size_t(4) << 20)) return false;
    Reply.append(D, N);
    return true;
  };
  return E.Perform(R).Status;
}

TSwiftStore::TSwiftStore() = default;
TSwiftStore::~TSwiftStore() = default;

std::string TSwiftStore::Url(const std::string& Path) const {
  std::string Base = StorageUrl ? StorageUrl() : std::string();
  while (!Base.empty() && Base.back() == '/')
    Base.pop_back();
  if (Base.empty()) throw ESwiftStatus("the storage URL is empty, authentication required", 0, {});
  return Base + Path;
}

THttpResponse TSwiftStore::Perform(THttpRequest R, const std::string& Path,
                                   const std::function<void()>& Rewind) {
  const size_t Fixed = R.Headers.size();
  for (int Attempt = 0;; ++Attempt) {
    if (Stopping && Stopping()) throw ENetAborted("stopped");
    // Token and URL read anew: a renewal may have changed both.
    R.Url = Url(Path);
    R.Headers.resize(Fixed);
    const std::string T = Token ? Token() : std::string();
    R.Headers.push_back("X-Auth-Token: " + T);
    THttpResponse A;
    try {
      A = FEngine.Perform(R);
    } catch (const ENetAborted&) {
      throw;
    } catch (const ENetError& E) {
      throw ENetError(MaskSecret(E.what(), T));
    }
    if (A.Status != 401 || Attempt > 0 || !Renew) return A;
    // Once: the token ran out or was revoked. A renewal that brings a token
    // the store refuses too ends here, not in a loop.
    if (!Renew()) return A;
    if (Rewind) Rewind();
  }
}

TSwiftReply TSwiftStore::Send(const std::string& Method, const std::string& Path,
                              std::vector<std::string> Headers, const std::string& Body) {
  TSwiftReply Out;
  THttpRequest R;
  R.Method = Method;
  R.Headers = std::move(Headers);
  size_t Sent = 0;
  if (!Body.empty() || Method == "PUT" || Method == "POST") {
    R.Body.Size = int64_t(Body.size());
    R.Body.Read = [&Body, &Sent](char* Buf, size_t Len) {
      const size_t N = std::min(Len, Body.size() - Sent);
      std::memcpy(Buf, Body.data() + Sent, N);
      Sent += N;
      return N;
    };
    R.Body.Rewind = [&Sent] {
      Sent = 0;
      return true;
    };
  }
  R.Sink = [&Out](const char* D, size_t N) {
    if (Out.Body.size() + N > kMaxKeptBody) return false;
    Out.Body.append(D, N);
    return true;
  };
  Out.Response = Perform(std::move(R), Path, [&] {
    Sent = 0;
    Out.Body.clear();
  });
  Out.Status = Out.Response.Status;
  return Out;
}

std::vector<std::string> TSwiftStore::ContainerNames(long& Status) {
  const TSwiftReply A = Send("GET", "?format=plain", {"Accept: text/plain"});
  Status = A.Status;
  std::vector<std::string> Names;
  if (A.Status != 200 && A.Status != 204) return Names;
  size_t From = 0;
  while (From < A.Body.size()) {
    size_t End = A.Body.find('\n', From);
    if (End == std::string::npos) End = A.Body.size();
    std::string L = A.Body.substr(From, End - From);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (!L.empty()) Names.push_back(L);
    From = End + 1;
  }
  return Names;
}

long TSwiftStore::CreateContainer(const std::string& Container) {
  return Send("PUT", "/" + EncodeQuery(Container)).Status;
}

std::vector<TSwiftObject> TSwiftStore::ListPage(const std::string& Container,
                                                const std::string& Marker, int Limit,
                                                const std::string& Prefix,
                                                const std::string& Delimiter, bool Json) {
  std::string P = "/" + EncodeQuery(Container) + "?format=" + (Json ? "json" : "xml");
  if (Limit > 0) P += "&limit=" + std::to_string(Limit);
  if (!Marker.empty()) P += "&marker=" + EncodeQuery(Marker);
  if (!Prefix.empty()) P += "&prefix=" + EncodeQuery(Prefix);
  if (!Delimiter.empty()) P += "&delimiter=" + EncodeQuery(Delimiter);
  const TSwiftReply A = Send("GET", P);
  if (A.Status == 204 || (A.Status == 200 && A.Body.empty()))
    throw ESwiftStatus(StatusText("listing answered without a document", A.Status, A.Body),
                       A.Status, A.Body);
  if (A.Status / 100 != 2)
    throw ESwiftStatus(
        StatusText("listing of container " + Container + " failed", A.Status, A.Body), A.Status,
        A.Body);
  std::vector<TSwiftObject> Out;
  if (Json) {
    const TBytes B(A.Body.begin(), A.Body.end());
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
    auto* Arr = dynamic_cast<TJSONArray*>(V.get());
    if (!Arr) throw ESwiftStatus("listing reply is no JSON array", A.Status, A.Body);
    for (int32_t I = 0; I < Arr->Count(); ++I) {
      auto* O = dynamic_cast<TJSONObject*>(Arr->Get(I));
      if (!O) throw ESwiftStatus("listing entry is no JSON object", A.Status, A.Body);
      Out.push_back(ObjectOfJson(O));
    }
    return Out;
  }
  std::unique_ptr<swiftxml::TElement> Root;
  try {
    Root = swiftxml::Parse(A.Body);
  } catch (const swiftxml::EXmlError& E) {
    throw ESwiftStatus(E.what(), A.Status, A.Body);
  }
  for (const auto& C : Root->Children) {
    TSwiftObject X;
    const swiftxml::TElement* N = C->Child("name");
    if (C->Name == "subdir") {
      const std::string* A2 = C->Attribute("name");
      X.Name = N ? N->Text : A2 ? *A2 : std::string();
      X.Subdir = true;
      Out.push_back(std::move(X));
      continue;
    }
    if (!N) throw ESwiftStatus("Node 'name' not found", A.Status, {});
    X.Name = N->Text;
    const swiftxml::TElement* H = C->Child("hash");
    const swiftxml::TElement* B = C->Child("bytes");
    const swiftxml::TElement* L = C->Child("last_modified");
    if (!H) throw ESwiftStatus("Node 'hash' not found", A.Status, {});
    if (!B) throw ESwiftStatus("Node 'bytes' not found", A.Status, {});
    if (!L) throw ESwiftStatus("Node 'last_modified' not found", A.Status, {});
    X.Hash = H->Text;
    X.Bytes = StrToInt64Def(UTF8Decode(B->Text), -1);
    X.LastModified = L->Text;
    if (const swiftxml::TElement* T = C->Child("content_type")) X.ContentType = T->Text;
    Out.push_back(std::move(X));
  }
  return Out;
}

std::string TSwiftStore::PutObject(const std::string& Container, const std::string& Object,
                                   TStream* Source, const std::string& ContentType,
                                   bool OnlyIfAbsent) {
  // The digest first: the store compares it with what arrives and keeps
  // nothing when they differ.
  Source->SetPosition(0);
  TMd5 M;
  std::vector<char> Buf(1 << 20);
  int64_t Size = 0;
  for (;;) {
    if (Stopping && Stopping()) throw ENetAborted("stopped");
    const int32_t N = Source->Read(Buf.data(), int32_t(Buf.size()));
    if (N <= 0) break;
    M.Update(Buf.data(), size_t(N));
    Size += N;
  }
  const std::string Md5 = M.Hex();
  THttpRequest R;
  R.Method = "PUT";
  const std::string Path = "/" + EncodeQuery(Container) + "/" + EncodePath(Object);
  R.Headers = {"ETag: " + Md5,
               "Content-Type: " +
                   (ContentType.empty() ? std::string("application/octet-stream") : ContentType),
               "Expect:"};
  if (OnlyIfAbsent) R.Headers.push_back("If-None-Match: *");
  int64_t Sent = 0;
  Source->SetPosition(0);
  R.Body.Size = Size;
  R.Body.Read = [&](char* B, size_t Len) -> size_t {
    const int64_t Want = std::min<int64_t>(int64_t(Len), Size - Sent);
    if (Want <= 0) return 0;
    const int32_t N = Source->Read(B, int32_t(std::min<int64_t>(Want, 1 << 30)));
    if (N <= 0) throw ENetError("the source ended before its size");
    Sent += N;
    if (Progress) Progress(Sent, Size);
    // Stopped: these bytes are never sent, so the store keeps nothing of
    // the object and the old one stays.
    if (Stopping && Stopping()) throw ENetAborted("stopped");
    return size_t(N);
  };
  R.Body.Rewind = [&] {
    Sent = 0;
    Source->SetPosition(0);
    return true;
  };
  std::string Body;
  R.Sink = [&Body](const char* D, size_t N) {
    if (Body.size() < 65536) Body.append(D, std::min<size_t>(N, 65536));
    return true;
  };
  const THttpResponse A = Perform(std::move(R), Path, [&] {
    Sent = 0;
    Source->SetPosition(0);
    Body.clear();
  });
  // The object standing there may be this upload's own, stored on an
  // attempt whose answer was lost: the same digest is no other client's.
  if (A.Status == 412 && OnlyIfAbsent &&
      Lower(Unquoted(Send("HEAD", Path).Response.Header("ETag"))) == Md5)
    return Md5;
  if (A.Status == 412 && OnlyIfAbsent)
    throw ESwiftStatus("the store holds another object named " + Object +
                           " than the one sent (stored by another client): it is not replaced",
                       A.Status, Body);
  if (A.Status != 201)
    throw ESwiftStatus(StatusText("upload of " + Object + " failed", A.Status, Body), A.Status,
                       Body);
  const std::string Got = Lower(Unquoted(A.Header("ETag")));
  if (!Got.empty() && Got != Md5)
    throw ESwiftStatus("upload of " + Object + ": the store answered the MD5 " + Got +
                           " for the digest " + Md5,
                       A.Status, Body);
  return Md5;
}

std::string TSwiftStore::StoredTimestamp(const std::string& Container, const std::string& Object,
                                         std::string* ETag) {
  const TSwiftReply A = Send("HEAD", "/" + EncodeQuery(Container) + "/" + EncodePath(Object));
  if (A.Status / 100 != 2) return std::string();
  if (ETag) *ETag = Lower(Unquoted(A.Response.Header("ETag")));
  return A.Response.Header("X-Timestamp");
}

long TSwiftStore::PutEmpty(const std::string& Container, const std::string& Object,
                           const std::string& ContentType) {
  return Send("PUT", "/" + EncodeQuery(Container) + "/" + EncodePath(Object),
              {"Content-Type: " + ContentType, "ETag: " + Md5Hex("")})
      .Status;
}

void TSwiftStore::GetObject(const std::string& Container, const std::string& Object, TStream* Dest,
                            int64_t ExpectedSize) {
  THttpRequest R;
  R.Method = "GET";
  const std::string Path = "/" + EncodeQuery(Container) + "/" + EncodePath(Object);
  TMd5 M;
  int64_t Got = 0;
  std::string Error;
  const int64_t Start = Dest->Position();
  R.WantBody = [](long S) { return S / 100 == 2; };
  R.Sink = [&](const char* D, size_t N) {
    if (Stopping && Stopping()) return false;
    size_t At = 0;
    while (At < N) {
      const int32_t W = Dest->Write(D + At, int32_t(std::min<size_t>(N - At, 1 << 30)));
      if (W <= 0) {
        Error = "cannot write the downloaded data";
        return false;
      }
      At += size_t(W);
    }
    M.Update(D, N);
    Got += int64_t(N);
    if (Progress) Progress(Got, ExpectedSize);
    return true;
  };
  const THttpResponse A = Perform(std::move(R), Path, [&] {
    Dest->SetPosition(Start);
    Dest->SetSize(Start);
    Got = 0;
  });
  if (!Error.empty()) throw ENetError(Error);
  if (A.Status == 404) throw ESwiftStatus("object does not exist: " + Object, A.Status, {});
  if (A.Status / 100 != 2)
    throw ESwiftStatus(StatusText("download of " + Object + " failed", A.Status, {}), A.Status, {});
  if (ExpectedSize >= 0 && Got != ExpectedSize)
    throw ESwiftStatus("download of " + Object + " brought " + std::to_string(Got) +
                           " bytes, not " + std::to_string(ExpectedSize),
                       A.Status, {});
  const std::string Length = A.Header("Content-Length");
  if (!Length.empty() && std::to_string(Got) != Length)
    throw ESwiftStatus("download of " + Object + " brought " + std::to_string(Got) +
                           " bytes, not the " + Length + " announced",
                       A.Status, {});
  // A large object's ETag is the digest of its parts (quoted), not of its
  // bytes: only a plain object's is compared.
  const std::string Tag = A.Header("ETag");
  const bool Plain = A.Header("X-Object-Manifest").empty() &&
                     A.Header("X-Static-Large-Object").empty() && !Tag.empty() && Tag[0] != '"';
  const std::string Md5 = M.Hex();
  if (Plain && Lower(Tag) != Md5)
    throw ESwiftStatus("download of " + Object + ": the bytes' MD5 " + Md5 + " is not the stored " +
                           Lower(Tag),
                       A.Status, {});
}

long TSwiftStore::DeleteObject(const std::string& Container, const std::string& Object) {
  return Send("DELETE", "/" + EncodeQuery(Container) + "/" + EncodePath(Object)).Status;
}

} // namespace swift
