// The S3 adapter's rules that need no server: the server field, bucket
// names, the retry words, the part plan of multipart uploads, the
// completion document and ETags as digests.
#include <cctype>
#include <string>

#include "DozeRAR_AmazonDM.h"
#include "QVMD5Utils.h"

const char* const LowerCaseBucketProviderHost = "storage.googleapis.com";

namespace {

constexpr int64_t DefaultPartSize = 536870912;
constexpr int64_t MinPartSize = 5242880;
constexpr int64_t MaxPartSize = 5368709120;
constexpr int64_t MiB = 1048576;

std::string RuleUpper(std::string S) {
  for (char& C : S)
    C = char(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

bool RuleHas(const std::string& S, const char* Part) {
  return S.find(Part) != std::string::npos;
}

} // namespace

AnsiString S3JoinKey(const AnsiString& Folder, const AnsiString& Name) {
  const AnsiString R = Folder + "/" + Name;
  AnsiString Out;
  Out.reserve(R.size());
  for (const char C : R)
    if (!(C == '/' && (Out.empty() || Out.back() == '/'))) Out += C;
  return Out;
}

TS3ServerField SplitS3ServerField(const AnsiString& Server) {
  TS3ServerField R;
  const size_t At = Server.find('@');
  if (At == AnsiString::npos) {
    R.Bucket = Server;
  } else {
    R.Bucket = Server.substr(0, At);
    R.Host = Server.substr(At + 1);
  }
  return R;
}

bool S3BucketNameValid(const AnsiString& Name, const AnsiString& Host) {
  if (Name.size() < 3 || Name.size() > 255) return false;
  if (Host == LowerCaseBucketProviderHost) {
    for (const char C : Name)
      if (C >= 'A' && C <= 'Z') throw EQVFTPError(u"Bucket name must use only lower case");
  }
  for (const char C : Name) {
    const bool Letter = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
    if (!Letter && !(C >= '0' && C <= '9') && C != '-' && C != '.' && C != '_') return false;
  }
  return true;
}

bool S3FailureRetryable(const std::string& Message, bool SocketError, int32_t RetryNumber) {
  if (SocketError) return true;
  const std::string M = RuleUpper(Message);
  return RuleHas(M, "SOCKET") || (RuleHas(M, "BAD REQUEST") && RetryNumber < 4) ||
         RuleHas(M, "COMMUNICATION PROBLEM") || RuleHas(M, "INTERNAL SERVER");
}

int64_t NormalisedS3PartSize(int64_t PartSize) {
  if (PartSize == 0) PartSize = DefaultPartSize;
  if (PartSize < MinPartSize) PartSize = MinPartSize;
  if (PartSize > MaxPartSize) PartSize = MaxPartSize;
  return PartSize;
}

int32_t NormalisedS3UploadThreads(int32_t Threads) {
  return Threads <= 0 ? 3 : Threads;
}

TS3PartPlan S3PartPlanFor(int64_t Size, int64_t PartSizeSetting) {
  TS3PartPlan P;
  P.PartSize = NormalisedS3PartSize(PartSizeSetting);
  if (double(Size) / double(P.PartSize) > 1000.0)
    P.PartSize = NormalisedS3PartSize(((Size + 999) / 1000) / MiB * MiB + MiB);
  P.PartCount = Size <= 0 ? 1 : int32_t((Size - 1) / P.PartSize + 1);
  return P;
}

AnsiString S3CompletionBody(const std::vector<AnsiString>& ETags) {
  AnsiString R = "<CompleteMultipartUpload>";
  for (size_t I = 0; I < ETags.size(); ++I)
    R += "<Part><PartNumber>" + std::to_string(I + 1) + "</PartNumber><ETag>" + ETags[I] +
         "</ETag></Part>";
  return R + "</CompleteMultipartUpload>";
}

TMD5 MD5OfETag(const AnsiString& ETag) {
  AnsiString E = ETag;
  if (E.size() >= 3 && E.front() == '"' && E.back() == '"') E = E.substr(1, E.size() - 2);
  if (E.size() != 32) return TMD5();
  for (const char C : E)
    if (!std::isxdigit(static_cast<unsigned char>(C))) return TMD5();
  return MD5FromHex(E);
}
