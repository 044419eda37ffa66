// The Macintosh streams of a file travel as its AppleDouble companion: a
// copy to the right leaves "._" + name beside the file, a copy back puts
// the streams into the file again, and a copy without streams or without a
// companion leaves the main copy as it is.
#include <sys/xattr.h>

#include <filesystem>

#include "CopierAloneTestSupport.h"

namespace {

bool SetX(const std::string& Path, const char* Key, const std::string& Value) {
  return setxattr(Path.c_str(), Key, Value.data(), Value.size(), 0) == 0;
}

std::string GetX(const std::string& Path, const char* Key) {
  char Buf[70000];
  const ssize_t N = getxattr(Path.c_str(), Key, Buf, sizeof Buf);
  return N < 0 ? std::string("<none>") : std::string(Buf, size_t(N));
}

// A 60-byte AFP information stream around 32 bytes of Finder information.
std::string AfpInfo() {
  std::string I = {'A', 'F', 'P', '\0', '\0', '\0', '\x01', '\0'};
  I.append(8, '\0');
  for (int i = 0; i < 32; ++i)
    I.push_back(char('a' + i % 26));
  I.append(12, '\0');
  return I;
}

class CopierAppleDouble : public CopierAlone {
protected:
  void SetUp() override {
    CopierAlone::SetUp();
    ASSERT_TRUE(WriteFileText(L + "/probe", "p"));
    if (!SetX(L + "/probe", "user.probe", "1")) GTEST_SKIP() << "no user extended attributes here";
    std::filesystem::remove(L + "/probe");
    Settings.SplitResourceForks = true;
  }
  // Copies Name from right to left, inline.
  int64_t CopyBack(TFileCopyClass& C, const std::string& Name) {
    const std::string S = R + "/" + Name, D = L + "/" + Name;
    const bool DestExists = SizeOf(D) >= 0;
    return C.FileCopy(u"R->L", u"<-", false, UTF8Decode(Name), u"", u"", FromNative(S),
                      FromNative(D), FromNative(L), FromNative(R), FromNative(L), false, &Folders,
                      &Renames, &Deletes, SizeOf(S), DestExists ? SizeOf(D) : -1, -1, MtimeOf(S),
                      DestExists ? MtimeOf(D) : 0, 0, 0, false, nullptr, nullptr, nullptr,
                      DestExists, false, false, cmRightToLeft, true);
  }
};

TEST_F(CopierAppleDouble, TheStreamsGoAsACompanionAndComeBackIntoTheFile) {
  const std::string Fork(1000, 'r');
  ASSERT_TRUE(WriteFileText(L + "/doc", "contents"));
  ASSERT_TRUE(SetX(L + "/doc", "user.AFP_AfpInfo", AfpInfo()));
  ASSERT_TRUE(SetX(L + "/doc", "user.AFP_Resource", Fork));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, "doc"), 0);
  EXPECT_EQ(ReadFileText(R + "/doc"), "contents");
  // Two entries: 82 bytes of header and Finder information, and the fork.
  EXPECT_EQ(SizeOf(R + "/._doc"), int64_t(82 + Fork.size()));

  // Home again from a right file without streams of its own (as on a side
  // that keeps none): only the companion can bring them.
  removexattr((R + "/doc").c_str(), "user.AFP_AfpInfo");
  removexattr((R + "/doc").c_str(), "user.AFP_Resource");
  std::filesystem::remove(L + "/doc");
  TFileCopyClass Back(Settings, &Sink);
  ASSERT_EQ(CopyBack(Back, "doc"), 0);
  EXPECT_EQ(ReadFileText(L + "/doc"), "contents");
  EXPECT_EQ(GetX(L + "/doc", "user.AFP_AfpInfo").substr(16, 32), AfpInfo().substr(16, 32));
  EXPECT_EQ(GetX(L + "/doc", "user.AFP_Resource"), Fork);
  // Nothing of the companion's travel stays in the temporary folder or
  // beside the file.
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(L))
    Names.push_back(E.path().filename().string());
  EXPECT_EQ(Names, std::vector<std::string>{"doc"});
}

TEST_F(CopierAppleDouble, WithoutStreamsOrCompanionTheMainCopyStands) {
  ASSERT_TRUE(WriteFileText(L + "/plain", "p"));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, "plain"), 0);
  EXPECT_EQ(ReadFileText(R + "/plain"), "p");
  EXPECT_EQ(SizeOf(R + "/._plain"), -1);
  // Back without a companion on the right: the file comes, the streams not.
  std::filesystem::remove(L + "/plain");
  TFileCopyClass Back(Settings, &Sink);
  EXPECT_EQ(CopyBack(Back, "plain"), 0);
  EXPECT_EQ(ReadFileText(L + "/plain"), "p");
  EXPECT_EQ(GetX(L + "/plain", "user.AFP_AfpInfo"), "<none>");
  // Switched off, no companion is made.
  ASSERT_TRUE(WriteFileText(L + "/doc", "d"));
  ASSERT_TRUE(SetX(L + "/doc", "user.AFP_AfpInfo", AfpInfo()));
  Settings.SplitResourceForks = false;
  TFileCopyClass Off(Settings, &Sink);
  ASSERT_EQ(Copy(Off, "doc"), 0);
  EXPECT_EQ(SizeOf(R + "/._doc"), -1);
}

} // namespace
