// S3 sides for tests: one s3rver for the program, a bucket of its own for
// every side, the side's base the key prefix "data/". The back door is a
// client of its own on the same server; a folder made there is a marker
// object (a key ending in "/"), as other tools write them, and an object's
// time is that of the file s3rver keeps it in.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonDM.h"
#include "IEDIXML.h"
#include "US3Signing.h"
#include "US3Storage.h"
#include "peers/S3Servers.h"
#include "protocols/TraverserContract.h"

namespace s3_side {

struct TRunningS3rver {
  TempDir Dir{"qvs3side"};
  peers::TS3rver Server;
  std::string Error;
  bool Up = false;
  TRunningS3rver() { Up = Server.Start(Dir.path(), Error); }
};

inline TRunningS3rver& S3rverOfProgram() {
  static TRunningS3rver R;
  return R;
}

using peers::BackDoorClient;

// The adapter of an S3 side's traverser.
inline TdmAmazon& S3AdapterOf(tQVFolderTraverse& T) {
  return dynamic_cast<TdmAmazon&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
}

using peers::KeysBelow;

struct TS3ContractSide : TContractSide {
  peers::TS3rver* Server = nullptr;
  std::unique_ptr<TS3Storage> Door;
  std::string Bucket;
  // The key prefix of the side's base.
  std::string Root = "data/";

  TS3ContractSide() {
    TRunningS3rver& R = S3rverOfProgram();
    if (!R.Up) throw std::runtime_error(R.Error);
    Server = &R.Server;
    static std::atomic<int> Count{0};
    Bucket = "case" + std::to_string(++Count);
    Door = BackDoorClient(*Server);
    Door->CreateBucket(Bucket, blStandard);
    Base = FromNative("S3://" + Bucket + "@" + Server->Host() + "/data");
    Local = false;
    TFTPSettings S;
    S.FTPMethod = 6;
    S.FTPFlags = s3fAmazonCompatible | s3fPlainHttp;
    Settings = S;
    RegisterS3Side();
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the S3 side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the S3 side made no remote traverser");
    S3AdapterOf(*F).RetryWaitUnitMs = 10;
    F->SetLogin(peers::kS3rverKey, peers::kS3rverSecret);
  }
  std::string Key(const std::string& Rel) const { return Root + Rel; }
  // The file s3rver keeps a key in.
  std::string ObjectFile(const std::string& K) const {
    const size_t S = K.rfind('/');
    const std::string Dir = S == std::string::npos ? std::string() : K.substr(0, S + 1);
    const std::string Name = S == std::string::npos ? K : K.substr(S + 1);
    return Server->DataDir() + "/" + Bucket + "/" + Dir + Name + "._S3rver_object";
  }

  void Folder(const std::string& Rel) override {
    TStringStream Empty(std::string{});
    Door->PutS3Object(Bucket, S3UriEncode(Key(Rel) + "/", false), &Empty, true, false, false, 0,
                      false, 0);
  }
  void File(const std::string& Rel, const std::string& Content) override {
    TStringStream Body(Content);
    Door->PutS3Object(Bucket, S3UriEncode(Key(Rel), false), &Body, true, false, false, 0, false, 0);
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    TStringStream Body;
    try {
      Door->GetS3Object(Bucket, S3UriEncode(Key(Rel), false), &Body);
    } catch (const std::exception&) {
      return {};
    }
    return TraverserContractCases::BytesOf(Body);
  }
  bool IsFolder(const std::string& Rel) override {
    return !KeysBelow(*Door, Bucket, Key(Rel) + "/", true).empty();
  }
  bool Exists(const std::string& Rel) override { return Read(Rel).has_value() || IsFolder(Rel); }
  void Time(const std::string& Rel, TFileTime T) override {
    std::string K = Key(Rel);
    if (!Read(Rel)) K += "/";
    TraverserContractCases::SetDiskTime(ObjectFile(K), T);
  }
  std::set<std::string> Names(const std::string& Rel) override {
    const std::string P = Rel.empty() ? Root : Key(Rel) + "/";
    std::set<std::string> Folders, R;
    for (const std::string& K : KeysBelow(*Door, Bucket, P, false, &Folders))
      if (K.size() > P.size()) R.insert(K.substr(P.size()));
    for (const std::string& F : Folders)
      R.insert(F.substr(P.size(), F.size() - P.size() - 1));
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeS3rverSide() {
  return std::make_unique<TS3ContractSide>();
}

} // namespace s3_side
