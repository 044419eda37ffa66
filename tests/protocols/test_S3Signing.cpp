#include "US3Signing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVSHA256Utils.h"

namespace {

const std::string EmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string AwsKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string AwsId = "AKIAIOSFODNN7EXAMPLE";
const std::string AwsHost = "Host: examplebucket.s3.amazonaws.com";
const TDateTime AwsTime = EncodeDateTime(2013, 5, 24, 0, 0, 0, 0);
const TDateTime OurTime = EncodeDateTime(2018, 3, 6, 14, 3, 9, 0);
const std::string OurDate = "Tue, 06 Mar 2018 14:03:09 +0000";

struct TV4Case {
  const char* Name;
  const char* Verb;
  std::string Request, Parameters;
  std::vector<std::string> Headers;
  std::string Payload;
  TDateTime Time;
  const char* DateText;
  const char* Region;
  std::string Secret, KeyId;
  const char* Canonical;
  const char* StringToSign;
  const char* Signature;
};

std::vector<std::string> Ours(std::vector<std::string> More) {
  std::vector<std::string> H = {"Date: " + OurDate, "Host: 127.0.0.1:9000"};
  H.insert(H.end(), More.begin(), More.end());
  return H;
}

const std::string PartHash = SHA256HexOfText("part data");
const std::string AwsPutHash = SHA256HexOfText("Welcome to Amazon S3.");

// The first four rows are the published Version 4 examples of S3 (their
// signatures as published); the expected texts of every row come from
// tests/protocols/s3_signing_vectors.py. The rows after them are requests
// as the client sends them, with the names and tokens encoded here by
// S3UriEncode and there by the published rule.
const TV4Case V4Cases[] = {
    {"published GET object with Range",
     "GET",
     "/test.txt",
     "",
     {AwsHost, "Range: bytes=0-9", "x-amz-content-sha256: " + EmptyHash,
      "x-amz-date: 20130524T000000Z"},
     EmptyHash,
     AwsTime,
     "Fri, 24 May 2013 00:00:00 GMT",
     "us-east-1",
     AwsKey,
     AwsId,
     "GET\n/"
     "test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:"
     "20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/"
     "aws4_request\n7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"published PUT object",
     "PUT",
     "/" + S3UriEncode("test$file.text", false),
     "",
     {"x-amz-storage-class: REDUCED_REDUNDANCY", AwsHost, "Date: Fri, 24 May 2013 00:00:00 GMT",
      "x-amz-date: 20130524T000000Z", "x-amz-content-sha256: " + AwsPutHash},
     AwsPutHash,
     AwsTime,
     "Fri, 24 May 2013 00:00:00 GMT",
     "us-east-1",
     AwsKey,
     AwsId,
     "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 "
     "GMT\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:"
     "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\nx-amz-date:"
     "20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\ndate;host;x-amz-content-sha256;x-"
     "amz-date;x-amz-storage-"
     "class\n44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
     "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/"
     "aws4_request\n9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"published GET bucket lifecycle",
     "GET",
     "/?lifecycle",
     "",
     {AwsHost, "x-amz-content-sha256: " + EmptyHash, "x-amz-date: 20130524T000000Z"},
     EmptyHash,
     AwsTime,
     "Fri, 24 May 2013 00:00:00 GMT",
     "us-east-1",
     AwsKey,
     AwsId,
     "GET\n/"
     "\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:"
     "20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/"
     "aws4_request\n9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"published list objects",
     "GET",
     "/",
     "?max-keys=2&prefix=J",
     {AwsHost, "x-amz-content-sha256: " + EmptyHash, "x-amz-date: 20130524T000000Z"},
     EmptyHash,
     AwsTime,
     "Fri, 24 May 2013 00:00:00 GMT",
     "us-east-1",
     AwsKey,
     AwsId,
     "GET\n/"
     "\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:"
     "20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-"
     "date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/"
     "aws4_request\ndf57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    {"blank, plus, percent, question mark and hash in a key", "GET",
     "/bkt/" + S3UriEncode("dir/a b+c%d?e#f.txt", false), "",
     Ours({"x-amz-content-sha256: " + EmptyHash}), EmptyHash, OurTime, OurDate.c_str(),
     "eu-central-1", "S3RVER", "S3RVER",
     "GET\n/bkt/dir/a%20b%2Bc%25d%3Fe%23f.txt\n\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n\ndate;host;x-amz-content-"
     "sha256\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\n39928b992ed7a9f72708aad465405a24e026ec4a7b9c9682fc0b1943c9400178",
     "7a0d50825ea473cd8706ee13b13ed98e4e06c547098a668083f765706ea06d40"},
    {"non-ASCII key", "GET",
     "/bkt/" + S3UriEncode("\xC3\x9C"
                           "n\xC3\xAF"
                           "c\xC3\xB6"
                           "d\xC3\xA9/\xC3\xA4 \xC3\xB6.txt",
                           false),
     "", Ours({"x-amz-content-sha256: " + EmptyHash}), EmptyHash, OurTime, OurDate.c_str(),
     "eu-central-1", "S3RVER", "S3RVER",
     "GET\n/bkt/%C3%9Cn%C3%AFc%C3%B6d%C3%A9/%C3%A4%20%C3%B6.txt\n\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n\ndate;host;x-amz-content-"
     "sha256\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\neba695bc82f181ba0c71a3df9add8dadd2766a9dcc1d20dc032194b1cb050eff",
     "a5e8bd52d71d12ee74f80993ce8d90fb5a505a5a7029f74e91f5e3542518badf"},
    {"part upload", "PUT",
     "/bkt/" + S3UriEncode("big file.bin", false) + "?partNumber=3&uploadId=2f1e0a", "",
     Ours({"x-amz-content-sha256: " + PartHash}), PartHash, OurTime, OurDate.c_str(),
     "eu-central-1", "S3RVER", "S3RVER",
     "PUT\n/bkt/big%20file.bin\npartNumber=3&uploadId=2f1e0a\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-content-sha256:"
     "e3b43d40f88d539cd08706de227b65a393fd2b239cfc3ef777c6a04ed754ed22\n\ndate;host;x-amz-content-"
     "sha256\ne3b43d40f88d539cd08706de227b65a393fd2b239cfc3ef777c6a04ed754ed22",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\n4a4e99089c213258a5ce326edd8a588dfa0c16bb9a35db000a6a88dd8b554c62",
     "146085560fb25ab71d9ebd8b67ae59e9f72426d8a32d79b79cc6819874102878"},
    {"abort of a multipart upload", "DELETE", "/bkt/" + S3UriEncode("x#y", false) + "?uploadId=U1",
     "", Ours({"x-amz-content-sha256: " + EmptyHash}), EmptyHash, OurTime, OurDate.c_str(),
     "eu-central-1", "S3RVER", "S3RVER",
     "DELETE\n/bkt/x%23y\nuploadId=U1\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n\ndate;host;x-amz-content-"
     "sha256\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\n6966a150516d6d7f3f71b0f0bd8d0e807ea91a497c5cc3f85d2dba2b6039ec7b",
     "c61513bc6dc3cef212d1c4fa8c28ca03b2c72910237041d0a2325de70610b35c"},
    {"start of a multipart upload", "POST", "/bkt/" + S3UriEncode("new+obj", false) + "?uploads",
     "",
     Ours({"x-amz-storage-class: STANDARD_IA", "x-amz-acl: bucket-owner-full-control",
           "x-amz-content-sha256: " + EmptyHash}),
     EmptyHash, OurTime, OurDate.c_str(), "eu-central-1", "S3RVER", "S3RVER",
     "POST\n/bkt/new%2Bobj\nuploads=\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-acl:bucket-owner-full-control\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-storage-class:"
     "STANDARD_IA\n\ndate;host;x-amz-acl;x-amz-content-sha256;x-amz-storage-"
     "class\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\n8a880c5db0a84d498c4bf0030a1c4ee25b018eaacbe45683c9281df3486460c9",
     "8568c8e2af98c98cc35af87bf96802ca72c5d9e32d532cba090f266ba239ad6a"},
    {"a page of a listing with a continuation token", "GET", "/bkt",
     "?continuation-token=" + S3UriEncode("1/ab+cd==", true) +
         "&delimiter=%2F&list-type=2&max-keys=100&prefix=" + S3UriEncode("dir/\xC3\xA4 +%", true),
     Ours({"x-amz-content-sha256: " + EmptyHash}), EmptyHash, OurTime, OurDate.c_str(),
     "eu-central-1", "S3RVER", "S3RVER",
     "GET\n/"
     "bkt\ncontinuation-token=1%2Fab%2Bcd%3D%3D&delimiter=%2F&list-type=2&max-keys=100&prefix=dir%"
     "2F%C3%A4%20%2B%25\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n\ndate;host;x-amz-content-"
     "sha256\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\nbe10cc09816328c7a90e8410c3522c1851fa3aec8ab5259c5333025b28a7d0ad",
     "57892819a81f09ce90f630df5752c68303de8d7718f7dff70f67272a0b0b924b"},
    {"header names where one starts another", "PUT", "/bkt/k", "",
     Ours({"x-amz-meta-a: 2", "x-amz-meta:   one   two ", "x-amz-content-sha256: " + EmptyHash}),
     EmptyHash, OurTime, OurDate.c_str(), "eu-central-1", "S3RVER", "S3RVER",
     "PUT\n/bkt/k\n\ndate:Tue, 06 Mar 2018 14:03:09 "
     "+0000\nhost:127.0.0.1:9000\nx-amz-content-sha256:"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-meta:one "
     "two\nx-amz-meta-a:2\n\ndate;host;x-amz-content-sha256;x-amz-meta;x-amz-meta-"
     "a\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20180306T140309Z\n20180306/eu-central-1/s3/"
     "aws4_request\n8473f30867345c991a7d4f7b769fe5ed8e01930818016c2d298719a92b9cc8b4",
     "8a66c8084d2e68679a7879c4cdd64957e95aa61a9df44422c908b6a5d860e6df"},
};

TEST(S3Signing, Version4KnownAnswers) {
  for (const TV4Case& C : V4Cases) {
    SCOPED_TRACE(C.Name);
    TS3SignInput In;
    In.Verb = C.Verb;
    In.Request = C.Request;
    In.Parameters = C.Parameters;
    In.Headers = C.Headers;
    In.PayloadHash = C.Payload;
    In.Timestamp = C.Time;
    In.DateText = C.DateText;
    TS3SignTrace Trace;
    const std::string Line = S3SignV4(In, C.KeyId, C.Secret, C.Region, &Trace);
    EXPECT_EQ(Trace.CanonicalRequest, C.Canonical);
    EXPECT_EQ(Trace.StringToSign, C.StringToSign);
    const std::string Canonical = C.Canonical;
    const size_t End = Canonical.size() - 65;
    const size_t SignedAt = Canonical.rfind('\n', End - 1) + 1;
    const std::string Signed = Canonical.substr(SignedAt, End - SignedAt);
    EXPECT_EQ(Line, "Authorization: AWS4-HMAC-SHA256 Credential=" + C.KeyId + "/" +
                        S3IsoBasicTime(C.Time).substr(0, 8) + "/" + C.Region +
                        "/s3/aws4_request,SignedHeaders=" + Signed + ",Signature=" + C.Signature);
    // The lines come back in the order they were signed in, to be sent so.
    std::string Names;
    for (const std::string& H : In.Headers) {
      std::string N = H.substr(0, H.find(':'));
      for (char& Ch : N)
        Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
      Names += (Names.empty() ? "" : ";") + N;
    }
    EXPECT_EQ(Names, Signed);
  }
}

struct TV2Case {
  const char* Name;
  const char* Verb;
  const char* ContentType;
  const char* DateText;
  std::vector<std::string> AmzHeaders;
  std::string Request, Bucket;
  bool VirtualHost;
  std::string Secret;
  const char* StringToSign;
  const char* Signature;
};

// The first two rows are the published Version 2 examples (virtual-hosted
// bucket "johnsmith"); the expected texts come from
// tests/protocols/s3_signing_vectors.py.
const TV2Case V2Cases[] = {
    {"published GET object",
     "GET",
     "",
     "Tue, 27 Mar 2007 19:36:42 +0000",
     {},
     "/photos/puppy.jpg",
     "johnsmith",
     true,
     AwsKey,
     "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
     "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
    {"published PUT object",
     "PUT",
     "image/jpeg",
     "Tue, 27 Mar 2007 21:15:45 +0000",
     {},
     "/photos/puppy.jpg",
     "johnsmith",
     true,
     AwsKey,
     "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
     "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
    {"x-amz-date leaves the date line empty",
     "PUT",
     "text/plain",
     OurDate.c_str(),
     {"x-amz-date: " + OurDate, "X-Amz-Acl: public-read"},
     "/bkt/" + S3UriEncode("a b+c.txt", false),
     "bkt",
     false,
     "S3RVER",
     "PUT\n\ntext/plain\n\nx-amz-acl:public-read\nx-amz-date:Tue, 06 Mar 2018 14:03:09 "
     "+0000\n/bkt/a%20b%2Bc.txt",
     "/ZR/bZaiHNz6p80551Je/U3cD+U="},
    {"a part keeps its query in the resource",
     "PUT",
     "",
     OurDate.c_str(),
     {"x-amz-date: " + OurDate},
     "/bkt/" + S3UriEncode("big file.bin", false) + "?partNumber=3&uploadId=2f1e0a",
     "bkt",
     false,
     "S3RVER",
     "PUT\n\n\n\nx-amz-date:Tue, 06 Mar 2018 14:03:09 "
     "+0000\n/bkt/big%20file.bin?partNumber=3&uploadId=2f1e0a",
     "L2KViPpuyr6IZl6Oyd+txsp6UEM="},
};

TEST(S3Signing, Version2KnownAnswers) {
  for (const TV2Case& C : V2Cases) {
    SCOPED_TRACE(C.Name);
    TS3SignInput In;
    In.Verb = C.Verb;
    In.ContentType = C.ContentType;
    In.DateText = C.DateText;
    In.AmzBlock = S3AmzHeaderBlock(C.AmzHeaders);
    In.Request = C.Request;
    In.Bucket = C.Bucket;
    In.VirtualHost = C.VirtualHost;
    TS3SignTrace Trace;
    EXPECT_EQ(S3SignV2(In, "AKIAIOSFODNN7EXAMPLE", C.Secret, &Trace),
              std::string("Authorization: AWS AKIAIOSFODNN7EXAMPLE:") + C.Signature);
    EXPECT_EQ(Trace.StringToSign, C.StringToSign);
  }
}

TEST(S3Signing, Version2ResourceOfAVirtualHostedBucket) {
  struct {
    const char* Request;
    const char* Resource;
  } const Rows[] = {{"/k", "/b/k"}, {"?uploads", "/b/?uploads"}, {"", "/b/"}};
  for (const auto& R : Rows) {
    TS3SignInput In;
    In.Verb = "GET";
    In.Request = R.Request;
    In.Bucket = "b";
    In.VirtualHost = true;
    TS3SignTrace Trace;
    S3SignV2(In, "id", "secret", &Trace);
    EXPECT_EQ(Trace.StringToSign, std::string("GET\n\n\n\n") + R.Resource) << R.Request;
  }
}

TEST(S3Signing, UriEncodingByteByByte) {
  struct {
    const char* Text;
    bool EncodeSlash;
    const char* Encoded;
  } const Rows[] = {
      {"a b/c", false, "a%20b/c"},
      {"a b/c", true, "a%20b%2Fc"},
      {"\xC3\xA4", false, "%C3%A4"},
      {"~_-.", true, "~_-."},
      {"+%?#&=:@!*'()[]", false, "%2B%25%3F%23%26%3D%3A%40%21%2A%27%28%29%5B%5D"},
      {"", true, ""},
  };
  for (const auto& R : Rows)
    EXPECT_EQ(S3UriEncode(R.Text, R.EncodeSlash), R.Encoded) << R.Text;
}

TEST(S3Signing, DateTextsAndTheRegionRule) {
  EXPECT_EQ(S3DateText(EncodeDateTime(2018, 3, 4, 9, 5, 0, 0)), "Sun, 04 Mar 2018 09:05:00 +0000");
  EXPECT_EQ(S3DateText(OurTime), OurDate);
  EXPECT_EQ(S3DateText(EncodeDateTime(2013, 12, 31, 23, 59, 59, 0)),
            "Tue, 31 Dec 2013 23:59:59 +0000");
  EXPECT_EQ(S3IsoBasicTime(EncodeDateTime(2013, 5, 24, 0, 0, 0, 0)), "20130524T000000Z");
  EXPECT_FALSE(S3RegionNeedsSigV4(""));
  for (const char* R : {"us-east-1", "us-west-1", "us-west-2", "eu-west-1", "ap-southeast-1",
                        "ap-southeast-2", "ap-northeast-1", "sa-east-1"})
    EXPECT_FALSE(S3RegionNeedsSigV4(R)) << R;
  for (const char* R : {"eu-central-1", "us-east-2", "ca-central-1", "eu-west-2", "ap-northeast-2",
                        "ap-south-1", "cn-north-1"})
    EXPECT_TRUE(S3RegionNeedsSigV4(R)) << R;
}

} // namespace
