// The texts of Google Drive uploads, pinned byte for byte: metadata, the
// first part of a multipart body, "parents" taken out, the resumable
// protocol's headers and offsets, and the choices that depend on size.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "GDriveTransferText.h"

namespace {

const AnsiString kB = "BOUNDARY";

TEST(GDriveUploadText, MetadataMembersInOrderEscapedAndTimedInWholeSeconds) {
  const TDateTime T = EncodeDateTime(2024, 3, 9, 7, 5, 4, 999);
  EXPECT_EQ(GDriveIsoZ(T), "2024-03-09T07:05:04.00Z");
  EXPECT_EQ(GDriveIsoZ(EncodeDateTime(987, 12, 31, 23, 59, 59, 0)), "0987-12-31T23:59:59.00Z");
  EXPECT_EQ(GDriveUploadMetadata(u"a.txt", u"", "text/plain", "P1", nullptr),
            "{\"name\":\"a.txt\",\"mimeType\":\"text/plain\",\"parents\":[\"P1\"]}");
  EXPECT_EQ(GDriveUploadMetadata(u"q\"\\\x01.txt", u"d\"", "text/plain", "P1", &T),
            "{\"name\":\"q\\\"\\\\\\u0001.txt\",\"description\":\"d\\\"\",\"mimeType\":"
            "\"text/plain\",\"parents\":[\"P1\"],\"modifiedTime\":\"2024-03-09T07:05:04.00Z\"}");
  // A decomposed name keeps its bytes: e + U+0301 is not turned into U+00E9.
  EXPECT_EQ(GDriveUploadMetadata(u"e\u0301", u"", "x/y", "P", nullptr),
            "{\"name\":\"e\xcc\x81\",\"mimeType\":\"x/y\",\"parents\":[\"P\"]}");
}

TEST(GDriveUploadText, ParentsRemovedLeaveValidJsonWhereverTheMemberStands) {
  struct {
    const char* In;
    const char* Boundary;
    const char* Out;
  } const Cases[] = {
      {"{\"name\":\"a\",\"mimeType\":\"m\",\"parents\":[\"P\"]}", "",
       "{\"name\":\"a\",\"mimeType\":\"m\"}"},
      {"{\"name\":\"a\",\"parents\":[\"P\"],\"modifiedTime\":\"t\"}", "",
       "{\"name\":\"a\",\"modifiedTime\":\"t\"}"},
      {"{\"parents\":[\"P\"],\"name\":\"a\"}", "", "{\"name\":\"a\"}"},
      {"{ \"name\":\"a\", \"parents\":[\"P\"] }", "", "{ \"name\":\"a\" }"},
      {"{\"name\":\"a\"}", "", "{\"name\":\"a\"}"},
      // In a multipart first part the end is searched before the boundary.
      {"Content-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"a\",\"parents\":[\"P\"]}"
       "\r\n\r\n--B\r\nContent-Type: text/x\r\n\r\n",
       "B",
       "Content-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"a\"}"
       "\r\n\r\n--B\r\nContent-Type: text/x\r\n\r\n"},
      // A "}" inside the name does not end the search early.
      {"{\"name\":\"a}\",\"parents\":[\"P\"]}", "", "{\"name\":\"a}\"}"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(GDriveRemoveParents(C.In, C.Boundary), C.Out) << C.In;
}

TEST(GDriveUploadText, MultipartFirstPartFramesMetadataAndContentHeader) {
  EXPECT_EQ(GDriveMultipartFirstPart("{\"m\":1}", "image/png", kB),
            "Content-Type: application/json; charset=UTF-8\r\n\r\n{\"m\":1}\r\n\r\n--BOUNDARY\r\n"
            "Content-Type: image/png\r\n\r\n");
  EXPECT_EQ(GDriveMultipartFirstPart("{}", "text/plain", kB),
            "Content-Type: application/json; charset=UTF-8\r\n\r\n{}\r\n\r\n--BOUNDARY\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
}

TEST(GDriveUploadText, ResumeOffsetAndHeadersOfTheResumableProtocol) {
  const AnsiString H = "HTTP/1.1 308 Resume Incomplete\r\nX-A: 1\r\nrange: bytes=0-4194303\r\n"
                       "Location: https://u.example/s?id=9\r\n\r\n";
  EXPECT_EQ(GDriveResumeOffset(H), 4194304);
  EXPECT_EQ(GDriveHeaderValue(H, "Location"), "https://u.example/s?id=9");
  EXPECT_EQ(GDriveHeaderValue("location:  https://x/y \r\n", "Location"), "https://x/y");
  EXPECT_EQ(GDriveHeaderValue("X-Location: a\r\n", "Location"), "");
  struct {
    const char* Headers;
    int64_t Offset;
  } const Offsets[] = {
      {"Range: bytes=0-0\r\n", 1},
      {"Range: bytes=0-9999998\r\n", 9999999},
      {"X: y\r\n", 0},
      {"Range: bytes=0-\r\n", 0},
      {"Range: bytes=0-12x\r\n", 0},
      {"Range: nonsense\r\n", 0},
      {"Range: bytes=0-1048575", 1048576},
  };
  for (const auto& C : Offsets)
    EXPECT_EQ(GDriveResumeOffset(C.Headers), C.Offset) << C.Headers;
  EXPECT_EQ(GDriveContentRange(4194304, 10000000), "bytes 4194304-9999999/10000000");
  EXPECT_EQ(GDriveStatusQueryRange(31457280), "bytes */31457280");
}

TEST(GDriveUploadText, ResumableSessionChosenBySizeNameAndConversion) {
  EXPECT_FALSE(GDriveUseResumable(false, 5242879, false, u"a.bin"));
  EXPECT_TRUE(GDriveUseResumable(false, 5242880, false, u"a.bin"));
  EXPECT_TRUE(GDriveUseResumable(false, 10, false, u".hidden"));
  EXPECT_TRUE(GDriveUseResumable(false, 10, false, u"~lock"));
  EXPECT_FALSE(GDriveUseResumable(false, 0, false, u".hidden"));
  EXPECT_FALSE(GDriveUseResumable(false, 0, true, u"a"));
  EXPECT_TRUE(GDriveUseResumable(false, 1, true, u"a"));
  EXPECT_FALSE(GDriveUseResumable(true, 50000000, true, u"big.xlsx"));
}

TEST(GDriveUploadText, ParallelUploadsBetweenOneAndEight) {
  struct {
    double In, Stored;
    int32_t Out;
  } const Cases[] = {{0, 8, 8}, {0.5, 8, 8}, {3.9, 3.9, 3}, {12, 12, 8}, {1, 1, 1}, {8.2, 8.2, 8}};
  for (const auto& C : Cases) {
    double J = C.In;
    EXPECT_EQ(GDriveMaxParallelUploads(J), C.Out) << C.In;
    EXPECT_DOUBLE_EQ(J, C.Stored) << C.In;
  }
}

} // namespace
