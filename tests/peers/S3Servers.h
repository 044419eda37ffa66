// s3rver (from the npm registry, build/npm) as the S3 test peer: started on
// 127.0.0.1 and a free port with its data folder in the test's own
// temporary folder, stopped with its process group. Start it from a thread
// that outlives it (the test's main thread): the server is killed when the
// thread that started it ends. It accepts only the access key and secret
// "S3RVER"; it checks Version 2 signatures (those with an x-amz-date
// header) and takes Version 4 ones unchecked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "IEDIXML.h"
#include "ServerFixture.h"
#include "TestPaths.h"
#include "US3Signing.h"
#include "US3Storage.h"

namespace peers {

inline constexpr const char* kS3rverKey = "S3RVER";
inline constexpr const char* kS3rverSecret = "S3RVER";

class TS3rver {
public:
  // Dir: a folder of the test's own; the data lie in Dir/s3rver-data, the
  // server's output in Dir/s3rver.log.
  bool Start(const std::string& Dir, std::string& Error) {
    const std::string Bin = FindNpmServer("s3rver");
    if (Bin.empty()) {
      Error = MissingBinaryMessage("s3rver");
      return false;
    }
    FData = Dir + "/s3rver-data";
    std::error_code Ec;
    std::filesystem::create_directories(FData, Ec);
    // A free port may be taken by another test before the server binds it:
    // a few tries, each with a port of its own.
    for (int Try = 0; Try < 3; ++Try) {
      FPort = FreeLocalPort();
      // Its continuation tokens are DES-enciphered, which the crypto library
      // of a current node offers only with its legacy provider. Its file
      // store answers a PUT before the object is written: the preload
      // answers once it is (tests/peers/s3rver-durable-put.js).
      const std::string Options =
          std::string("NODE_OPTIONS=--openssl-legacy-provider --require \"") + TestSourceDir() +
          "/tests/peers/s3rver-durable-put.js\"";
      if (FProcess.Start({Bin, "-d", FData, "-a", "127.0.0.1", "-p", std::to_string(FPort)},
                         {Options}, Dir + "/s3rver.log", FPort, Error, "127.0.0.1", 30000))
        return true;
    }
    return false;
  }
  void Stop() { FProcess.Stop(); }
  bool Running() const { return FProcess.Running(); }

  uint16_t Port() const { return FPort; }
  // "127.0.0.1:port", as the client's host setting takes it.
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  const std::string& DataDir() const { return FData; }
  std::string Output() const { return FProcess.Output(); }

  // The multipart uploads the server holds for Bucket, neither completed
  // nor aborted: s3rver keeps a folder per upload in its bucket's uploads
  // folder, and answers no request that lists them.
  int PendingUploads(const std::string& Bucket) const {
    int N = 0;
    std::error_code Ec;
    for (const auto& U :
         std::filesystem::directory_iterator(FData + "/" + Bucket + "/._S3rver_uploads", Ec))
      N += U.is_directory() ? 1 : 0;
    return N;
  }

private:
  TServerProcess FProcess;
  std::string FData;
  uint16_t FPort = 0;
};

// The program's URL of the keys below "data/" of Bucket on the server at
// Host: the log-in before the marker, as a secret may hold "/", "+" and "@".
inline std::string S3rverUrl(const std::string& Host, const std::string& Bucket) {
  return std::string("S3://") + kS3rverKey + "+.}#:${-" + kS3rverSecret + "{.:CRED:.}" + Bucket +
         "@" + Host + "/data/";
}

// A client of the test's own on the server, path style over plain http.
inline std::unique_ptr<TS3Storage> BackDoorClient(const TS3rver& S) {
  auto C = std::make_unique<TS3Storage>(kS3rverKey, kS3rverSecret);
  C->SetHost(S.Host());
  C->SetUseSSL(false);
  return C;
}

// The keys below Prefix (one level, or all), and the common prefixes.
inline std::set<std::string> KeysBelow(TS3Storage& C, const std::string& Bucket,
                                       const std::string& Prefix, bool All,
                                       std::set<std::string>* Folders = nullptr) {
  std::set<std::string> R;
  AnsiString Token;
  for (int Page = 0; Page < 10000; ++Page) {
    TStringStream S;
    C.ListBucketItems(Bucket, &S, S3UriEncode(Token, true), S3UriEncode(Prefix, true), 0, All,
                      true);
    IXMLDomDocument D;
    D.loadXML(S.DataString());
    std::unique_ptr<IXMLDomNodeList> Keys(D.selectNodes("//Contents/*"));
    for (int32_t I = 0; Keys && I < Keys->Length(); ++I)
      if (Keys->GetNode(I)->Name() == "Key") R.insert(Keys->GetNode(I)->Value());
    if (Folders) {
      std::unique_ptr<IXMLDomNodeList> P(D.selectNodes("//CommonPrefixes/*"));
      for (int32_t I = 0; P && I < P->Length(); ++I)
        if (P->GetNode(I)->Name() == "Prefix") Folders->insert(P->GetNode(I)->Value());
    }
    std::unique_ptr<IXMLDomNodeList> T(D.selectNodes("//IsTruncated"));
    std::unique_ptr<IXMLDomNodeList> N(D.selectNodes("//NextContinuationToken"));
    if (!T || T->Length() != 1 || T->GetNode(0)->Value() != "true" || !N || N->Length() != 1) break;
    Token = N->GetNode(0)->Value();
  }
  return R;
}

// Every object below Prefix, at all levels, by its key without Prefix:
// its content.
inline std::map<std::string, std::string> ObjectsBelow(TS3Storage& C, const std::string& Bucket,
                                                       const std::string& Prefix) {
  std::map<std::string, std::string> M;
  for (const std::string& K : KeysBelow(C, Bucket, Prefix, true)) {
    TStringStream Body;
    C.GetS3Object(Bucket, S3UriEncode(K, false), &Body);
    // The bytes in one copy: a string made from the stream's vector goes
    // byte by byte.
    M[K.substr(Prefix.size())] =
        std::string(static_cast<const char*>(Body.Memory()), size_t(Body.Size()));
  }
  return M;
}

} // namespace peers
