/*
 * Covers how settings are stored in an INI object or the registry, and how long values are split
 * over several keys. A value above 10000 bytes is cut into pieces under K, K_, K__ and so on, and
 * since such a name may also be a setting of its own, reading and deleting have to work out from
 * the lengths and contents whether a key continues. The fixture points the global writer at a
 * fresh file and the registry store at temporary folders, then runs each of its tests with a
 * direct and a memory INI object. Raw reads look past the joining to show the single pieces. The
 * tests at the end without the fixture deal with write errors and the character codes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "AnsiRegistry.h"
#include "Basics.h"
#include "QVIniFiles.h"
#include "QVUtils.h"
#include "Registry.h"
#include "UnitsTestSupport.h"

namespace {

// A text of N characters without blanks whose pieces can be told apart.
std::string Letters(size_t N, char First = 'a') {
  std::string S(N, ' ');
  // The letter changes after 1000 characters, so a lost or swapped piece of 10000 changes the
  // text. The pattern repeats after 26000.
  for (size_t i = 0; i < N; ++i)
    S[i] = static_cast<char>(First + (i / 1000) % 26);
  return S;
}

// Runs each test against a direct-file object and a memory object.
class Settings : public ::testing::TestWithParam<bool> {
protected:
  // Order matters: the cache is dropped after the folders change, so that nothing read from the
  // former folders answers for the new ones. The store stands in for the registry, which keeps the
  // tests away from real settings.
  void SetUp() override {
    ResetIniMaintenanceTimes();
    RegStoreSetFolders(UTF8Decode(Tmp.File("reguser")), UTF8Decode(Tmp.File("regmachine")));
    RegStoreDropCache();
    SettingsRegistryKey = u"Software\\QVTest";
    if (GetParam())
      QVUseIniWrite = new TQVMemIniFile(IniName(), true, false);
    else
      QVUseIniWrite = new TQVIniFile(IniName());
    // With no separate reader set, reads go to the object that is written.
    QVUseIniRead = nullptr;
  }
  void TearDown() override {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  UnicodeString IniName() const { return UTF8Decode(Tmp.File("cfg.ini")); }
  // The raw value of one key.
  AnsiString Raw(const AnsiString& Section, const AnsiString& Key) {
    // The default cannot be mistaken for a stored value, so an absent key differs from an empty
    // one.
    return QVUseIniWrite->ReadString(Section, Key, "<none>");
  }
  // Constructed before SetUp, which already needs its paths.
  const TempDir Tmp{"qv_settings"};
};

// false runs the test with the direct file object, true with the memory object. The generated
// suffix shows which one failed.
INSTANTIATE_TEST_SUITE_P(Ini, Settings, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "Memory" : "Direct"; });

TEST_P(Settings, LongValueAcrossContinuationKeys) {
  const std::string V = Letters(25000);
  // 25000 bytes make pieces of 10000, 10000 and 5000, with one more underscore for each further
  // key.
  WriteSettingValue(u"K", UTF8Decode(V), u"S");
  EXPECT_EQ(Raw("S", "K").size(), 10000u);
  EXPECT_EQ(Raw("S", "K_").size(), 10000u);
  EXPECT_EQ(Raw("S", "K__").size(), 5000u);
  EXPECT_EQ(Raw("S", "K___"), "<none>");
  EXPECT_EQ(U8(ReadSettingString(u"K", u"S")), V);
  EXPECT_EQ(ReadSettingAnsi2("K", u"S"), V);
  // With false as the third argument reading ends after the first piece.
  EXPECT_EQ(ReadSettingAnsi2("K", u"S", false).size(), 10000u);
  // A shorter value removes the old chain.
  WriteSettingValue(u"K", u"short", u"S");
  EXPECT_EQ(Raw("S", "K_"), "<none>");
  EXPECT_EQ(Raw("S", "K__"), "<none>");
  EXPECT_EQ(ReadSettingString(u"K", u"S"), u"short");
}

// Pieces lists the expected byte lengths in key order.
struct CutCase {
  const char* Name;
  std::string Value;
  std::vector<size_t> Pieces;
};

TEST_P(Settings, CutTable) {
  std::string Blanks = Letters(12000);
  // A cut must not have a blank on either side. At 10000 and at 9999 it would, so it moves back to
  // 9998 and leaves 12000 - 9998 = 2002 bytes.
  Blanks[9999] = ' '; // positions 10000 and 10001 (1-based) are blanks
  Blanks[10000] = ' ';
  std::string Utf8 = Letters(9999) + U8(u"ä") + Letters(100); // 0xC3 at 10000, 0xA4 at 10001
  // The last row has a blank beside any cut within the "q " part, which pushes the cut down to the
  // border between z and q, exactly 2000. The text is 2000 + 9000 + 3 bytes long, so 9003 remain.
  const std::vector<CutCase> Cases = {
      {"exactly the limit", Letters(10000), {10000}},
      {"one more", Letters(10001), {10000, 1}},
      {"blanks at the cut", Blanks, {9998, 2002}},
      {"no UTF-8 sequence is cut", Utf8, {9999, Utf8.size() - 9999}},
      {"cut never below 2000",
       "x" + std::string(1998, 'y') + "z" +
           [] {
             std::string S;
             for (int i = 0; i < 4500; ++i)
               S += "q ";
             return S;
           }() +
           "end",
       {2000, 9003}},
  };
  int n = 0;
  for (const CutCase& C : Cases) {
    // A new key for each row keeps the pieces of one case from being read as part of another.
    const AnsiString Key = "C" + std::to_string(n++);
    WriteSettingAnsi(Key, C.Value, u"Cuts");
    std::string Joined;
    for (size_t i = 0; i < C.Pieces.size(); ++i) {
      const AnsiString P = Raw("Cuts", Key + std::string(i, '_'));
      EXPECT_EQ(P.size(), C.Pieces[i]) << C.Name << " piece " << i;
      Joined += P;
    }
    // The key after the last expected piece must be absent, or the value was cut more often than
    // planned.
    EXPECT_EQ(Raw("Cuts", Key + std::string(C.Pieces.size(), '_')), "<none>") << C.Name;
    EXPECT_EQ(ReadSettingAnsi2(Key, u"Cuts"), C.Value) << C.Name;
  }
}

// Profile "A" and profile "A_" keep their options side by side: keys
// "opt_A" and "opt_A_" are separate values, whatever their lengths.
TEST_P(Settings, KeyAndKeyWithUnderscoreAreSeparateEntries) {
  // Lengths that invite a mix-up. 5000 and 8000 add up to more than the limit, but text without
  // blanks would have been cut at 10000 and not at 5000, so the second key is no continuation.
  const struct {
    size_t A, AU;
  } Sizes[] = {{2895, 2895}, {5000, 8000}, {9999, 9000}, {2000, 10000}};
  for (const auto& Z : Sizes) {
    const std::string A = Letters(Z.A, 'a'), AU = Letters(Z.AU, 'n');
    WriteSettingAnsi("opt_A", A, u"Profiles");
    WriteSettingAnsi("opt_A_", AU, u"Profiles");
    EXPECT_EQ(ReadSettingAnsi2("opt_A", u"Profiles"), A) << Z.A << "/" << Z.AU;
    EXPECT_EQ(ReadSettingAnsi2("opt_A_", u"Profiles"), AU) << Z.A << "/" << Z.AU;
    // Saving profile A again (another value) leaves A_ alone.
    // (A value above the limit needs "opt_A_" itself, the chain's names being
    // fixed by the file format; one of exactly the limit reads as continued
    // when "opt_A_" follows it.)
    const std::string A2 = Letters(std::min<size_t>(Z.A + 7, 9999), 'c');
    // Writing must not clear "opt_A_" as if it were left over from an older, longer value.
    WriteSettingAnsi("opt_A", A2, u"Profiles");
    EXPECT_EQ(Raw("Profiles", "opt_A_"), AU);
    EXPECT_EQ(ReadSettingAnsi2("opt_A", u"Profiles"), A2);
    // Deleting profile A leaves A_ alone.
    DeleteSettingAnsi("opt_A", u"Profiles");
    // The delete has to make the same distinction as the read: it removes the key itself and
    // leaves the neighbour.
    EXPECT_EQ(Raw("Profiles", "opt_A"), "<none>");
    EXPECT_EQ(ReadSettingAnsi2("opt_A_", u"Profiles"), AU);
    DeleteSettingAnsi("opt_A_", u"Profiles");
  }
  // A long value of A_ itself keeps its own chain when A is deleted.
  const std::string Long = Letters(15000, 'k');
  // The 15000 bytes occupy "opt_A_" and "opt_A__". The 3000 bytes before them do not end where a
  // cut would have fallen, so deleting "opt_A" must stop there.
  WriteSettingAnsi("opt_A", Letters(3000), u"Profiles");
  WriteSettingAnsi("opt_A_", Long, u"Profiles");
  DeleteSettingAnsi("opt_A", u"Profiles");
  EXPECT_EQ(ReadSettingAnsi2("opt_A_", u"Profiles"), Long);
}

TEST_P(Settings, StaleChainIsNotReadAsPartOfAShorterValue) {
  WriteSettingAnsi("K", Letters(25000), u"S");
  // The removal of the old chain did not happen (a crash, a failed delete).
  const std::string Short = Letters(9000, 'q');
  // Writes past the splitting code, so K_ with 10000 and K__ with 5000 bytes stay behind the new
  // 9000.
  QVUseIniWrite->WriteString("S", "K", Short);
  EXPECT_EQ(ReadSettingAnsi2("K", u"S"), Short);
  // A new write still knows nothing of the old pieces: they stay, unread.
  WriteSettingAnsi("K", Letters(4000, 'r'), u"S");
  // 4000 bytes followed by the old K_ do not look like a cut either, so the leftovers do not come
  // back.
  EXPECT_EQ(ReadSettingAnsi2("K", u"S"), Letters(4000, 'r'));
}

TEST_P(Settings, ChainsOfEarlierVersionsAreReadWhole) {
  // Earlier writers cut where no blank borders the cut, even inside a UTF-8
  // sequence: K ends in the first byte of "é", K_ begins with its second.
  std::string V = Letters(9990) + "  " + Letters(7) + U8(u"é") + Letters(3000, 'z');
  // 9990 + 2 + 7 bytes come before the two-byte letter, which puts its first byte at index 9999,
  // the last one of the first piece.
  ASSERT_EQ(static_cast<unsigned char>(V[9999]), 0xC3);
  QVUseIniWrite->WriteString("Old", "K", V.substr(0, 10000));
  QVUseIniWrite->WriteString("Old", "K_", V.substr(10000));
  EXPECT_EQ(ReadSettingAnsi2("K", u"Old"), V);
  // The pieces have to be joined before decoding, as neither is valid UTF-8 alone.
  EXPECT_EQ(U8(ReadSettingString(u"K", u"Old")), V);
  // A chain cut below the limit at blanks.
  std::string B = Letters(12000);
  // Blanks at each even index from 9000 to 10000 rule out a cut there, since one side or the other
  // would be a blank.
  for (int i = 9000; i < 10001; i += 2)
    B[i] = ' ';
  const int32_t C = SettingCutPosition(B, 10000);
  EXPECT_LT(C, 10000);
  QVUseIniWrite->WriteString("Old", "B", B.substr(0, C));
  QVUseIniWrite->WriteString("Old", "B_", B.substr(C));
  EXPECT_EQ(ReadSettingAnsi2("B", u"Old"), B);
  DeleteSettingAnsi("B", u"Old");
  // A piece shorter than the limit still counts as continued if the cut rule would have ended it
  // there, so the delete takes B_ as well.
  EXPECT_EQ(Raw("Old", "B_"), "<none>");
}

TEST_P(Settings, ShortPieceDoesNotContinue) {
  // Pieces before a continuation have at least 2000 bytes, so 1999 ends the value although K_
  // exists.
  QVUseIniWrite->WriteString("S", "K", Letters(1999));
  QVUseIniWrite->WriteString("S", "K_", Letters(9000));
  EXPECT_EQ(ReadSettingAnsi2("K", u"S").size(), 1999u);
  QVUseIniWrite->WriteString("S", "K", Letters(10000));
  EXPECT_EQ(ReadSettingAnsi2("K", u"S", false).size(), 10000u);
}

TEST_P(Settings, LineBreaksEmptyKeysAndEqualValues) {
  WriteSettingValue(u"K", u"a\r\nb", u"S");
  // A carriage return and a line feed become one blank each, which keeps the value on one INI
  // line.
  EXPECT_EQ(Raw("S", "K"), "a  b");
  WriteSettingValue(u"\n", u"v", u"S");
  // The key goes through the same replacement, so it is found under a blank.
  EXPECT_EQ(ReadSettingString(u" ", u"S"), u"v");
  WriteSettingValue(u"", u"v", u"S2");
  TAnsiStringList Sections;
  QVUseIniWrite->ReadSections(&Sections);
  EXPECT_EQ(Sections.IndexOf("S2"), -1);
  if (GetParam()) {
    // An equal value writes nothing and does not flush, even with Force.
    auto* Mem = static_cast<TQVMemIniFile*>(QVUseIniWrite);
    WriteSettingValue(u"K", u"a  b", u"S", true, false, 0, true);
    // Still set from the writes above: the stored text is already "a  b", so the call returns
    // before any flush.
    EXPECT_TRUE(Mem->Changed());
    WriteSettingValue(u"K", u"new", u"S", true, false, 0, true);
    // A changed value with the last argument true goes straight to disk, which clears the flag.
    EXPECT_FALSE(Mem->Changed());
    // A second object reads the file itself, not the memory of the first.
    TQVIniFile Disk(IniName());
    EXPECT_EQ(Disk.ReadString("S", "K", ""), "new");
  }
}

TEST_P(Settings, UnicodeThroughIniAndRegistry) {
  const UnicodeString Sec = u"Sektion ü 日本", Key = u"Schlüssel 😀", Val = u"Wert ∑ ÄÖÜ 𝄞";
  WriteSettingValue(Key, Val, Sec);
  EXPECT_EQ(ReadSettingString(Key, Sec), Val);
  EXPECT_EQ(Raw(U8(Sec), U8(Key)), U8(Val));
  WriteSettingValue(Key, Val, u"**REGISTRY**");
  EXPECT_EQ(ReadSettingString(Key, u"**REGISTRY**"), Val);
  // A long non-ASCII value.
  UnicodeString Long;
  // 9000 pairs of 2 + 3 bytes are 45000 bytes but 18000 characters. The limit counts bytes of
  // UTF-8.
  for (int i = 0; i < 9000; ++i)
    Long += u"ä€";
  WriteSettingValue(u"L", Long, Sec);
  EXPECT_EQ(ReadSettingString(u"L", Sec), Long);
  EXPECT_LE(Raw(U8(Sec), "L").size(), 10000u);
  EXPECT_TRUE(IsValidUTF8(Raw(U8(Sec), "L").data(), Raw(U8(Sec), "L").size()));
}

TEST_P(Settings, RegistrySectionAndRoute) {
  WriteSettingValue(u"R", u"in registry", u"**REGISTRY**");
  // The section name is a switch and must not turn up as a section in the INI file.
  EXPECT_EQ(Raw("**REGISTRY**", "R"), "<none>");
  EXPECT_EQ(ReadSettingString(u"R", u"**REGISTRY**"), u"in registry");
  {
    TAnsiRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("Software\\QVTest"));
    // The value lies directly under the key set as SettingsRegistryKey in SetUp.
    EXPECT_EQ(Reg.ReadString("R"), "in registry");
  }
  // The same name in another case is an ordinary section.
  WriteSettingValue(u"R", u"in ini", u"**registry**");
  EXPECT_EQ(Raw("**registry**", "R"), "in ini");
  DeleteSetting(u"R", u"**REGISTRY**");
  EXPECT_EQ(ReadSettingString(u"R", u"**REGISTRY**"), u"");
}

TEST_P(Settings, WithoutIniObjectEverythingGoesToTheRegistry) {
  // Ends the use of the INI object, and TearDown calls it once more, so it has to bear a second
  // call.
  DoneQVUtilsSettings();
  const std::string V = Letters(25000);
  WriteSettingAnsi("Big", V, u"AnySection");
  {
    TAnsiRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("Software\\QVTest"));
    // The registry gets the same pieces as an INI file. The section name is dropped, so settings
    // of different sections share one key.
    EXPECT_EQ(Reg.ReadString("Big").size(), 10000u);
    EXPECT_EQ(Reg.ReadString("Big__").size(), 5000u);
  }
  EXPECT_EQ(ReadSettingAnsi2("Big", u"AnySection"), V);
  DeleteSettingAnsi("Big", u"AnySection");
  EXPECT_EQ(ReadSettingAnsi2("Big", u"AnySection"), "");
  TAnsiRegistry Reg;
  ASSERT_TRUE(Reg.OpenKeyReadOnly("Software\\QVTest"));
  // The delete has to follow the chain to its last piece.
  EXPECT_FALSE(Reg.ValueExists("Big__"));
}

TEST_P(Settings, ThreadWithItsOwnSnapshot) {
  WriteSettingValue(u"K", u"old", u"S");
  // The memory object may still hold the value unsaved, and the snapshot in the thread is loaded
  // from the file.
  QVUseIniWrite->UpdateFile();
  std::thread T([&] {
    TQVMemIniFile Snapshot(IniName(), true, false);
    QVUseIniRead = &Snapshot;
    // The write goes to the shared object, so the snapshot keeps showing the old value.
    WriteSettingValue(u"K", u"new", u"S");
    EXPECT_EQ(ReadSettingString(u"K", u"S"), u"old");
    // Cleared while Snapshot still exists, as the pointer would otherwise outlive the local
    // object. Reads then see the shared object again.
    QVUseIniRead = nullptr;
    EXPECT_EQ(ReadSettingString(u"K", u"S"), u"new");
  });
  T.join();
}

TEST(SettingsErrors, UnwritableFileIsReportedOrRaised) {
  TempDir Tmp("qv_settings_err");
  ASSERT_TRUE(WriteFileText(Tmp.File("plain"), "x"));
  // The parent of this path is a plain file, so opening it fails even for root, which permissions
  // alone would not ensure.
  const UnicodeString Bad = UTF8Decode(Tmp.File("plain/cfg.ini"));
  QVUseIniWrite = new TQVIniFile(Bad);
  QVUseIniRead = nullptr;
  const std::string Log = Tmp.File("console.txt");
  {
    ConsoleCapture Console(Log);
    // By default a failed write prints a message and does not throw. The next calls pass true as
    // the fifth argument to get the exception.
    WriteSettingValue(u"Key", u"Value", u"Sec");
    const std::string Out = Console.Text();
    EXPECT_NE(Out.find("Could not write setting Key in section Sec of " + U8(Bad)),
              std::string::npos)
        << Out;
  }
  EXPECT_THROW(WriteSettingValue(u"Key", u"Value", u"Sec", true, true), EQVIniFileException);
  EXPECT_THROW(WriteSettingAnsi("Key", "Value", u"Sec", true, true, 3), EQVIniFileException);
  // Cleans up by itself, as this test has no fixture to do it.
  DoneQVUtilsSettings();
}

TEST(SettingsCodes, EscapesAndSmallCodes) {
  // "=" is stored as the bytes FF FE. The literal is split because a following b would be read as
  // a further hex digit of the escape.
  EXPECT_EQ(EscapeIniValue(u"a=b"), "a\xFF\xFE"
                                    "b");
  EXPECT_EQ(UnescapeIniValue("a\xFF\xFE"
                             "b"),
            u"a=b");
  // On reading, FF alone stands for "=", and a byte other than FE after it is kept as text.
  EXPECT_EQ(UnescapeIniValue("\xFFx"), u"=x");
  EXPECT_EQ(UnescapeIniValue("ab\xFF"), u"ab\u00FF"); // a last 0xFF stays (Latin-1 text)
  EXPECT_EQ(UnescapeIniValue(EscapeIniValue(u"Prüfung=ok")), u"Prüfung=ok");
  // A doubled FF is one FF. Otherwise the byte after it is lowered by 0x20: A is 0x41 and gives
  // 0x21, the "!".
  EXPECT_EQ(UnescapeFFBytes("\xFF\xFF"
                            "a\xFF"
                            "A"),
            "\xFF"
            "a!");
  // 0x01 - 0x20 falls below zero, which the byte version rejects.
  EXPECT_THROW(UnescapeFFBytes("\xFF\x01x"), EIntOverflow);
  EXPECT_EQ(UnescapeFFChars(u"\u00FFA\u00FF\u00FF"), u"!\u00FF");
  // The wide version wraps around in 16 bits instead: 0x0001 - 0x0020 is 0xFFE1.
  EXPECT_EQ(UnescapeFFChars(u"\u00FF\u0001x"), UnicodeString(1, char16_t(0xFFE1)) + u"x");
  // The quotes are removed when at least one character lies between them, so XX remains.
  const struct {
    const char *In, *Out;
  } X[] = {{"XX", "XX"}, {"Xab", "Xab"}, {"XabX", "ab"}, {"XaX", "a"}, {"", ""}};
  for (const auto& C : X)
    EXPECT_EQ(StripXQuotes(C.In), C.Out) << C.In;
  EXPECT_EQ(WrapInXQuotes("ab"), "XabX");
  for (int v = 0; v < 128; ++v) {
    const AnsiString E = EncodeByteChar(static_cast<uint8_t>(v));
    ASSERT_EQ(E.size(), 1u);
    const unsigned B = static_cast<unsigned char>(E[0]);
    // The 128 values are spread over four blocks of 32 codes, which leaves out control characters,
    // the capital letters and "=" is still inside the first block.
    EXPECT_TRUE((B >= 0x20 && B <= 0x3F) || (B >= 0x60 && B <= 0x7F) || (B >= 0xA0 && B <= 0xBF) ||
                (B >= 0xE0))
        << v;
    EXPECT_EQ(DecodeByteChar(E), v);
  }
  EXPECT_EQ(DecodeByteChar("ab"), 0);
  // The offset is one: B is 0x42 and gives 0x41. A zero byte would give -1 and raises the range
  // error below.
  EXPECT_EQ(DecodeOffsetChar("B"), 0x41);
  EXPECT_EQ(DecodeOffsetChar(""), 0);
  EXPECT_THROW(DecodeOffsetChar(AnsiString(1, '\0')), ERangeError);
}

TEST(SettingsCodes, ContinuationRule) {
  const std::string A = Letters(10000), B = Letters(500, 'x');
  // A full piece of 10000 with more text after it continues. The other lines each break one
  // condition: sum above the limit, cut at the same place, at least 2000 bytes, a next piece with
  // content, and no piece above the limit.
  EXPECT_TRUE(SettingPieceContinues(A, B, 10000));
  EXPECT_FALSE(SettingPieceContinues(Letters(2895), Letters(2895), 10000)); // sum within limit
  EXPECT_FALSE(SettingPieceContinues(Letters(5000), Letters(8000), 10000)); // cut would differ
  EXPECT_FALSE(SettingPieceContinues(Letters(1999), Letters(9000), 10000));
  EXPECT_FALSE(SettingPieceContinues(A, "", 10000));
  EXPECT_FALSE(SettingPieceContinues(A + "x", B, 10000));
}

} // namespace

// Non-ASCII sections and keys written through either interface read back
// through both, in the INI file and in the registry; names that share their
// Latin-1 narrowing ("日本", "中国" both "??") stay two settings.
TEST_P(Settings, NonAsciiSectionsAndKeysReadBackThroughBothInterfaces) {
  struct TName {
    const char* Section;
    const char* Key;
  };
  // Rows two and three share a section and rows four to six the registry, so names narrowed to the
  // same text would overwrite each other.
  const TName Names[] = {{"Größe", "Größe"},       {"日本", "日本"},
                         {"日本", "中国"},         {"**REGISTRY**", "Größe"},
                         {"**REGISTRY**", "日本"}, {"**REGISTRY**", "中国"}};
  int n = 0;
  for (const TName& N : Names) {
    const UnicodeString S = UTF8Decode(N.Section), K = UTF8Decode(N.Key);
    SCOPED_TRACE(std::string(N.Section) + "/" + N.Key);
    const std::string Wide = "wide-" + std::to_string(++n) + "-ä",
                      Ansi = "ansi-" + std::to_string(n);
    WriteSettingValue(K, UTF8Decode(Wide), S);
    EXPECT_EQ(U8(ReadSettingString(K, S)), Wide);
    EXPECT_EQ(ReadSettingAnsi(K, S), Wide);
    EXPECT_EQ(ReadSettingAnsi2(N.Key, S), Wide);
    // Takes section and key both as UTF-8 bytes and has to reach the same entry.
    EXPECT_EQ(ReadSettingAnsiCore(N.Key, N.Section), Wide);
    WriteSettingAnsi(N.Key, Ansi, S);
    EXPECT_EQ(U8(ReadSettingString(K, S)), Ansi);
    EXPECT_EQ(ReadSettingAnsi(K, S), Ansi);
    EXPECT_EQ(ReadSettingAnsi2(N.Key, S), Ansi);
  }
  // Each name kept its own last value.
  n = 0;
  // Runs after the last write, because a collision shows only once a later name has overwritten an
  // earlier one.
  for (const TName& N : Names)
    EXPECT_EQ(ReadSettingAnsi(UTF8Decode(N.Key), UTF8Decode(N.Section)),
              "ansi-" + std::to_string(++n))
        << N.Section << "/" << N.Key;
  DeleteSettingAnsi("日本", u"日本");
  EXPECT_EQ(ReadSettingAnsi(u"日本", u"日本"), "");
  // The neighbour from the third row must keep its value, hence ansi-3.
  EXPECT_EQ(ReadSettingAnsi(u"中国", u"日本"), "ansi-3");
}
