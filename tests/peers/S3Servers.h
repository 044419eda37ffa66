// s3rver (from the npm registry, build/npm) as the S3 test peer: started on
// 127.0.0.1 and a free port with its data folder in the test's own
// temporary folder, stopped with its process group. It accepts only the
// access key and secret "S3RVER"; it checks Version 2 signatures (those
// with an x-amz-date header) and takes Version 4 ones unchecked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ServerFixture.h"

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
      // of a current node offers only with its legacy provider.
      if (FProcess.Start({Bin, "-d", FData, "-a", "127.0.0.1", "-p", std::to_string(FPort)},
                         {"NODE_OPTIONS=--openssl-legacy-provider"}, Dir + "/s3rver.log", FPort,
                         Error, "127.0.0.1", 30000))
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

} // namespace peers
