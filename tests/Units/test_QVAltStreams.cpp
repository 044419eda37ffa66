// Streams as "user." extended attributes on real files, and AppleDouble
// files made from the two Macintosh streams and put back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "QVAltStreams.h"
#include "TestSupport.h"

namespace {

bool SetX(const std::string& Path, const char* Key, const std::string& Value) {
  return setxattr(Path.c_str(), Key, Value.data(), Value.size(), 0) == 0;
}

std::string GetX(const std::string& Path, const char* Key) {
  char Buf[70000];
  const ssize_t N = getxattr(Path.c_str(), Key, Buf, sizeof Buf);
  return N < 0 ? std::string("<none>") : std::string(Buf, size_t(N));
}

std::string FinderInfo() {
  std::string F;
  for (int i = 0; i < 32; ++i)
    F.push_back(char('a' + i % 26));
  return F;
}

// A valid 60-byte AFP information stream around Finder information.
std::string AfpInfo(const std::string& Finder) {
  std::string I = {'A', 'F', 'P', '\0', '\0', '\0', '\x01', '\0'};
  I.append(8, '\0');
  I += Finder;
  I.append(12, '\0');
  return I;
}

class QVAltStreams : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileText(A, "contents"));
    ASSERT_TRUE(WriteFileText(B, "other"));
    if (!SetX(A, "user.probe", "1")) {
      GTEST_SKIP() << "no user extended attributes here";
    }
    removexattr(A.c_str(), "user.probe");
  }
  TempDir Tmp{"qvads"};
  const std::string A = Tmp.File("a"), B = Tmp.File("b"), AD = Tmp.File("._a");
};

TEST_F(QVAltStreams, StreamsAreListedAndCopiedButTheProgramsOwnAttributesAreNot) {
  EXPECT_FALSE(HasAlternateDataStreams(UTF8Decode(A)));
  EXPECT_FALSE(CopyAlternateDataStreams(UTF8Decode(A), UTF8Decode(B)));
  ASSERT_TRUE(SetX(A, "user.quorvanta.attributes", "32"));
  EXPECT_FALSE(HasAlternateDataStreams(UTF8Decode(A)));

  ASSERT_TRUE(SetX(A, "user.note", "hello"));
  ASSERT_TRUE(SetX(B, "user.kept", "stays"));
  EXPECT_TRUE(HasAlternateDataStreams(UTF8Decode(A)));
  std::vector<TStreamInfo> L;
  ASSERT_EQ(ListAlternateDataStreams(UTF8Decode(A), L), 1);
  EXPECT_EQ(L[0].Name, u":note:$DATA");
  EXPECT_EQ(L[0].Size, 5);
  EXPECT_TRUE(CopyAlternateDataStreams(UTF8Decode(A), UTF8Decode(B)));
  EXPECT_EQ(GetX(B, "user.note"), "hello");
  EXPECT_EQ(GetX(B, "user.kept"), "stays");
  EXPECT_EQ(GetX(B, "user.quorvanta.attributes"), "<none>");
  EXPECT_EQ(ListAlternateDataStreams(UTF8Decode(Tmp.File("missing")), L), 0);
}

TEST_F(QVAltStreams, AppleDoubleFilesOfBothShapesAndTheirWayBack) {
  const std::string Finder = FinderInfo();
  struct Row {
    const char* Name;
    std::string Resource; // empty: none
    size_t Size;
    int Entries;
  } Rows[] = {{"Finder information only", "", 70, 1},
              {"with a resource fork", std::string(1000, 'r'), 82 + 1000, 2}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    removexattr(A.c_str(), "user.AFP_Resource");
    ASSERT_TRUE(SetX(A, "user.AFP_AfpInfo", AfpInfo(Finder)));
    if (!R.Resource.empty()) {
      ASSERT_TRUE(SetX(A, "user.AFP_Resource", R.Resource));
    }
    ASSERT_TRUE(MakeAppleDoubleFile(UTF8Decode(A), UTF8Decode(AD)));
    const std::string D = ReadFileText(AD);
    ASSERT_EQ(D.size(), R.Size);
    EXPECT_EQ(D.substr(0, 8), std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8));
    EXPECT_EQ(uint8_t(D[25]), R.Entries);
    EXPECT_EQ(D.substr(R.Entries == 2 ? 50 : 38, 32), Finder);

    // Back onto a file whose time stays.
    ASSERT_TRUE(WriteFileText(B, "other"));
    const timespec T[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, B.c_str(), T, 0), 0);
    RestoreStreamsFromAppleDouble(UTF8Decode(AD), UTF8Decode(B));
    EXPECT_EQ(GetX(B, "user.AFP_AfpInfo"), AfpInfo(Finder));
    EXPECT_EQ(GetX(B, "user.AFP_Resource"), R.Resource.empty() ? "<none>" : R.Resource);
    struct stat St {};
    ASSERT_EQ(stat(B.c_str(), &St), 0);
    EXPECT_EQ(St.st_mtim.tv_sec, 1000000000);
    ASSERT_EQ(unlink(B.c_str()), 0);
  }
}

TEST_F(QVAltStreams, BadAppleDoubleInputsGiveNothing) {
  // A wrong signature: no AppleDouble file, and an old one is gone.
  ASSERT_TRUE(WriteFileText(AD, "stale"));
  std::string Bad = AfpInfo(FinderInfo());
  Bad[0] = 'X';
  ASSERT_TRUE(SetX(A, "user.AFP_AfpInfo", Bad));
  EXPECT_FALSE(MakeAppleDoubleFile(UTF8Decode(A), UTF8Decode(AD)));
  EXPECT_NE(access(AD.c_str(), F_OK), 0);
  EXPECT_FALSE(MakeAppleDoubleFile(UTF8Decode(B), UTF8Decode(AD)));

  // 21 entries announced: only the empty information stream.
  std::string D("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
  D.append(16, '\0');
  D += std::string("\x00\x15", 2);
  D.append(100, '\0');
  ASSERT_TRUE(WriteFileText(AD, D));
  RestoreStreamsFromAppleDouble(UTF8Decode(AD), UTF8Decode(B));
  EXPECT_EQ(GetX(B, "user.AFP_AfpInfo"), "");
  EXPECT_EQ(GetX(B, "user.AFP_Resource"), "<none>");

  // A resource fork longer than any attribute can hold is cut, not
  // allocated as announced.
  std::string Big("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
  Big.append(16, '\0');
  Big += std::string("\x00\x01", 2);
  Big += std::string("\x00\x00\x00\x02\x00\x00\x00\x26\xff\xff\xff\xff", 12);
  Big += "fork";
  ASSERT_TRUE(WriteFileText(AD, Big));
  RestoreStreamsFromAppleDouble(UTF8Decode(AD), UTF8Decode(B));
  EXPECT_EQ(GetX(B, "user.AFP_Resource"), "fork");
}

} // namespace
