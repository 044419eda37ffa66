// A configuration written back keeps the line ends it had, and one that
// holds what the backup holds is not backed up again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "QVIniFiles.h"
#include "UnitsTestSupport.h"

namespace {

class IniLineEnds : public TempDirTest {
protected:
  IniLineEnds() : TempDirTest("qv_inieol") {}
  void SetUp() override { ResetIniMaintenanceTimes(); }
};

TEST_F(IniLineEnds, EveryWriterKeepsTheFilesLineEnds) {
  struct TWriter {
    const char* What;
    void (*Write)(const UnicodeString& File);
    bool BlankLineAfterSection; // the in-memory form of a section
  };
  const TWriter Writers[] = {
      {"direct", [](const UnicodeString& F) { TQVIniFile(F).WriteString("S", "New", "v"); }, false},
      {"in memory",
       [](const UnicodeString& F) {
         TQVMemIniFile Ini(F, true, false);
         Ini.WriteString("S", "New", "v");
         Ini.UpdateFile();
       },
       true},
  };
  for (const TWriter& W : Writers)
    for (const std::string Eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::string(W.What) + (Eol == "\n" ? " LF" : " CRLF"));
      const std::string F = P("eol.ini");
      ASSERT_TRUE(WriteFileText(F, "[S]" + Eol + "K=V" + Eol));
      W.Write(UTF8Decode(F));
      const std::string Text = ReadFileText(F);
      EXPECT_EQ(Text, "[S]" + Eol + "K=V" + Eol + "New=v" + Eol +
                          (W.BlankLineAfterSection ? Eol : std::string()));
      std::filesystem::remove(F + ".bak");
    }
}

TEST_F(IniLineEnds, ABackupThatHoldsTheFileIsNotRotated) {
  const std::string F = P("same.ini");
  ASSERT_TRUE(WriteFileText(F, "[S]\nK=V\n"));
  ASSERT_TRUE(WriteFileText(F + ".bak", "[S]\nK=V\n"));
  ASSERT_TRUE(WriteFileText(F + ".bak2", "older"));
  TQVIniFile Ini(UTF8Decode(F));
  EXPECT_FALSE(Ini.ShiftBaks());
  EXPECT_EQ(ReadFileText(F + ".bak2"), "older");
  EXPECT_EQ(ReadFileText(F + ".bak"), "[S]\nK=V\n");
  // Once the file differs, the backups move on.
  ASSERT_TRUE(WriteFileText(F, "[S]\nK=W\n"));
  EXPECT_TRUE(Ini.ShiftBaks());
  EXPECT_EQ(ReadFileText(F + ".bak2"), "[S]\nK=V\n");
}

} // namespace
