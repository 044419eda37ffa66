// The Amazon Cloud Drive driver's byte-exact texts (change replies shrunk,
// checkpoints, the changes body, the upload body, the properties body and
// its stamp) and the concatenating stream with its MD5, pinned by answers
// written by hand and digests from md5sum.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AmazonText.h"
#include "Classes.h"
#include "MultiStream.h"
#include "QVJSON.h"

namespace {

bool AcdTextIsJson(const std::string& S) {
  const TBytes B(S.begin(), S.end());
  try {
    std::unique_ptr<TJSONValue> V(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true));
    return dynamic_cast<TJSONObject*>(V.get()) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

TEST(AmazonText, ShrinkingRemovesEachMemberWithOneCommaAndKeepsValidJson) {
  struct TCase {
    const char* In;
    const char* Out;
  };
  const TCase Cases[] = {
      {R"({"id":"a","version":3})", R"({"id":"a"})"},
      {R"({"version":3,"id":"a"})", R"({"id":"a"})"},
      {R"({"id":"a","version":3,"name":"n"})", R"({"id":"a","name":"n"})"},
      {R"({"eTagResponse":"e1","id":"a"})", R"({"id":"a"})"},
      {R"({"id":"a","labels":["x","y"],"kind":"FILE"})", R"({"id":"a","kind":"FILE"})"},
      {R"({"id":"a","properties":{}})", R"({"id":"a"})"},
      {R"({"id":"a","properties":{"Quorvanta":{"stampdata":"s"}}})",
       R"({"id":"a","properties":{"Quorvanta":{"stampdata":"s"}}})"},
      {R"({"id":"a","isShared":false,"restricted":false,"status":"AVAILABLE"})",
       R"({"id":"a","status":"AVAILABLE"})"},
      {R"({"id":"a","contentProperties":{"size":5,"version":1,"contentType":"text/plain","extension":"txt","md5":"m"}})",
       R"({"id":"a","contentProperties":{"size":5,"md5":"m"}})"},
      {R"({"nothing":"to","remove":1})", R"({"nothing":"to","remove":1})"},
  };
  for (const TCase& C : Cases) {
    AnsiString S = C.In;
    AcdShrinkJSON(S);
    EXPECT_EQ(S, C.Out) << C.In;
    EXPECT_TRUE(AcdTextIsJson(S)) << S;
  }
  // A whole page of the service's form, two nodes in a row.
  AnsiString Page =
      R"({"checkpoint":"cp1","nodes":[{"eTagResponse":"e2","id":"n1","name":"a.txt","kind":"FILE","version":2,"modifiedDate":"2026-01-01T00:00:00.000Z","labels":[],"parents":["r"],"status":"AVAILABLE","restricted":false,"isShared":false,"contentProperties":{"size":3,"version":1,"contentType":"text/plain","extension":"txt","md5":"abc"}},{"eTagResponse":"e1","id":"n2","name":"d","kind":"FOLDER","version":1,"labels":["l"],"parents":["r"],"status":"TRASH","restricted":false,"isShared":false}],"reset":false})";
  AcdShrinkJSON(Page);
  EXPECT_EQ(
      Page,
      R"({"checkpoint":"cp1","nodes":[{"id":"n1","name":"a.txt","kind":"FILE","modifiedDate":"2026-01-01T00:00:00.000Z","parents":["r"],"status":"AVAILABLE","contentProperties":{"size":3,"md5":"abc"}},{"id":"n2","name":"d","kind":"FOLDER","parents":["r"],"status":"TRASH"}],"reset":false})");
}

TEST(AmazonText, TheNextRequestGoesOnAfterTheLastCheckpointOfAReply) {
  bool Closed = false;
  EXPECT_EQ(AcdLastCheckpoint("{\"checkpoint\":\"A\",\"nodes\":[]}\n{\"checkpoint\":\"B\"}\n"
                              "{\"end\":true}",
                              Closed),
            "B");
  EXPECT_TRUE(Closed);
  EXPECT_EQ(AcdLastCheckpoint("{\"end\":true}", Closed), "");
  EXPECT_TRUE(Closed);
  AcdLastCheckpoint("{\"checkpoint\":\"A\"}{\"checkpoint\":\"B", Closed);
  EXPECT_FALSE(Closed);
  EXPECT_EQ(AcdChangesBody(""), "{\"maxNodes\": 75000}");
  EXPECT_EQ(AcdChangesBody("cp"),
            "{\"checkpoint\":\"cp\", \"maxNodes\": 75000, \"includePurged\": \"true\"}");
}

TEST(AmazonText, UploadBodyAndPropertiesBodyAsTheServiceTakesThem) {
  EXPECT_EQ(AcdUploadHead(u"a \"b\".txt", "text/plain", u".txt", "P1"),
            "--b7463f78-28ee-4120-a94d-838c79635e9f\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Disposition: form-data; name=metadata\r\n"
            "\r\n"
            "{\"name\":\"a \\\"b\\\".txt\",\"kind\":\"FILE\",\"contentProperties\":{\"name\":"
            "\"a \\\"b\\\".txt\",\"contentType\":\"text/plain\",\"extension\":\".txt\"},"
            "\"parents\":[\"P1\"]}\r\n"
            "--b7463f78-28ee-4120-a94d-838c79635e9f\r\n"
            "Content-Disposition: form-data; name=\"content\";filename=\"a _b_.txt\"\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n");
  EXPECT_EQ(AcdUploadTail(), "\r\n--b7463f78-28ee-4120-a94d-838c79635e9f--");
  EXPECT_EQ(AcdPropertiesBody(u"", ""), "{ }");
  EXPECT_EQ(AcdPropertiesBody(u"n.txt", ""), "{ \"name\" : \"n.txt\" }");
  EXPECT_EQ(AcdPropertiesBody(u"", "id=X"),
            "{ \"properties\": {\"Quorvanta\": {\"stampdata\":\"id=X\"} }}");
  EXPECT_EQ(AcdPropertiesBody(u"n", "id=X"),
            "{ \"name\" : \"n\" , \"properties\": {\"Quorvanta\": {\"stampdata\":\"id=X\"} }}");
  // 2026-03-04 05:06:07 and 2020-01-02 03:04:05 as date-times (days since
  // 1899-12-30).
  const TDateTime Up = 46085.0 + (5 * 3600 + 6 * 60 + 7) / 86400.0;
  const TDateTime Mod = 43832.0 + (3 * 3600 + 4 * 60 + 5) / 86400.0;
  const AnsiString Stamp = AcdStampData(u"N1", 12, Up, Mod);
  EXPECT_EQ(Stamp, "id=N1,size=12,uploaded=2026-03-04T05:06:07Z,modified=2020-01-02T03:04:05Z");
  EXPECT_NEAR(double(AcdStampModified(UTF8Decode(Stamp), u"N1", 12)), double(Mod), 1e-6);
  // A stamp of another node or size says nothing.
  EXPECT_EQ(double(AcdStampModified(UTF8Decode(Stamp), u"N2", 12)), 0.0);
  EXPECT_EQ(double(AcdStampModified(UTF8Decode(Stamp), u"N1", 13)), 0.0);
}

TEST(AmazonMultiStream, PartsReadAsOneWithTheMd5OfTheFlaggedOnes) {
  TStringStream A("abc"), Empty(""), B("defg");
  TMultiStream M;
  M.AddStream(&A, false);
  M.AddStream(&Empty, true);
  M.AddStream(&B, true);
  EXPECT_EQ(M.Size(), 7);
  char Buf[16] = {};
  EXPECT_EQ(M.Read(Buf, 10), 7);
  EXPECT_EQ(std::string(Buf, 7), "abcdefg");
  EXPECT_EQ(M.Read(Buf, 10), 0);
  // Read again from the start, as a repeated request does: the digest is
  // that of the flagged bytes once ("defg").
  M.SetPosition(0);
  EXPECT_EQ(M.Read(Buf, 2), 2);
  EXPECT_EQ(M.Read(Buf, 3), 3);
  EXPECT_EQ(std::string(Buf, 3), "cde");
  EXPECT_EQ(M.Read(Buf, 10), 2);
  EXPECT_EQ(M.GetMD5Str(), "025E4DA7EDAC35EDE583F5E8D51AA7EC");
  TStringStream X("abcd"), Y("efg");
  TMultiStream Whole;
  Whole.AddStream(&X, true);
  Whole.AddStream(&Y, true);
  EXPECT_EQ(Whole.Read(Buf, 4), 4);
  EXPECT_EQ(Whole.Read(Buf, 16), 3);
  EXPECT_EQ(Whole.GetMD5Str(), "7AC66C0F148DE9519B8BD264312C4D64");
  // Finished: later bytes change nothing.
  Whole.SetPosition(0);
  Whole.Read(Buf, 16);
  EXPECT_EQ(Whole.GetMD5Str(), "7AC66C0F148DE9519B8BD264312C4D64");
  EXPECT_EQ(Whole.Seek(-2, soEnd), 5);
  EXPECT_EQ(Whole.Seek(100, soBeginning), 7);
  EXPECT_EQ(Whole.Seek(-100, soCurrent), 0);
  EXPECT_THROW(Whole.Write(Buf, 1), Exception);
  EXPECT_THROW(Whole.SetSize(3), Exception);
  // A flagged part of no bytes: the MD5 of nothing.
  TStringStream None("");
  TMultiStream Nothing;
  Nothing.AddStream(&None, true);
  EXPECT_EQ(Nothing.Read(Buf, 4), 0);
  EXPECT_EQ(Nothing.GetMD5Str(), "D41D8CD98F00B204E9800998ECF8427E");
}
