// Remote names between the engine and the server's bytes: replacements,
// casing, UTF-8 and the server's character set, and that no name is lost or
// changed on the way.
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FtpClient.h"
#include "FtpListing.h"
#include "QVFilenameTools.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "RemoteCharsets.h"
#include "SyncProtocolSharedTypes.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"

namespace {

// A side's settings and its conversions, FTPFlags as given.
struct TSide {
  TFTPSettings S;
  std::unique_ptr<TRemoteCharsets> C;
  explicit TSide(int32_t Flags, const char* CharSet = "ISO-8859-1") {
    S.FTPFlags = Flags;
    C = std::make_unique<TRemoteCharsets>(S, CharSet);
  }
  AnsiString Out(const UnicodeString& Name) const { return C->WideToFTPCharSet(Name); }
  UnicodeString In(const AnsiString& Bytes, bool* Back = nullptr) const {
    return C->FTPToWideCharSet(Bytes, Back);
  }
  // Whether the server cannot be given the name.
  bool Refused(const UnicodeString& Name) const {
    try {
      C->WideToFTPCharSet(Name);
      return false;
    } catch (const EFTPEncodingError& E) {
      EXPECT_EQ(E.Message(), u"This filename cannot be encoded, please switch to UTF-8.");
      return true;
    }
  }
};

constexpr int32_t Utf8 = ftpfUTF8Names, Conv = ftpfNameConversions;

TEST(RemoteCharsets, ColonAndAsteriskStandIns) {
  const TSide Side(Utf8 | Conv | ftpfColonAsteriskLocal);
  EXPECT_EQ(Side.Out(u"a\u00F7b\u00D7c"), "a:b*c");
  bool Changed = false;
  EXPECT_EQ(Side.C->FTPWideReplacementsFTP2Local(u"a:b*c", Changed), u"a\u00F7b\u00D7c");
  EXPECT_TRUE(Changed);
  EXPECT_EQ(Side.In("a:b*c"), u"a\u00F7b\u00D7c");
  Side.C->FTPWideReplacementsFTP2Local(u"plain", Changed);
  EXPECT_FALSE(Changed);
  // A local name that holds ":" itself would come back as "a÷b", another
  // name: it cannot go to the server.
  EXPECT_TRUE(Side.Refused(u"a:b"));
  // Nor can a server name with the stand-in be reached by its local form.
  bool Back = true;
  EXPECT_EQ(Side.In("a\xC3\xB7"
                    "b",
                    &Back),
            u"a\u00F7b");
  EXPECT_FALSE(Back);
}

TEST(RemoteCharsets, WithoutConversionsTheBitsDoNothing) {
  const TSide Side(Utf8 | ftpfColonAsteriskLocal | ftpfCustomReplacements | ftpfSendUpperCase |
                   ftpfSendLowerCase);
  Side.C->SetReplacementList({u"x", u"y"});
  EXPECT_EQ(Side.Out(u"a\u00F7x.Txt"), "a\xC3\xB7x.Txt");
  bool Changed = true, Back = false;
  EXPECT_EQ(Side.C->FTPWideReplacementsFTP2Local(u"a:y*", Changed), u"a:y*");
  EXPECT_FALSE(Changed);
  EXPECT_EQ(Side.In("a:y*", &Back), u"a:y*");
  EXPECT_TRUE(Back);
}

TEST(RemoteCharsets, SentNamesUpperOrLowerCased) {
  const TSide Up(Utf8 | Conv | ftpfSendUpperCase), Low(Utf8 | Conv | ftpfSendLowerCase);
  EXPECT_EQ(Up.Out(u"readme.txt"), "README.TXT");
  EXPECT_EQ(Up.Out(u"\u00e4"), "\xC3\x84");
  EXPECT_EQ(Low.Out(u"ReadMe.TXT"), "readme.txt");
  bool Back = false;
  // The listing keeps the server's form; the casing is not undone.
  EXPECT_EQ(Up.In("README.TXT", &Back), u"README.TXT");
  EXPECT_TRUE(Back);
  // A lower-case name on that server cannot be reached: its name would be
  // sent upper-cased, which names another file.
  EXPECT_EQ(Up.In("readme.txt", &Back), u"readme.txt");
  EXPECT_FALSE(Back);
}

// A case-sensitive run keeps "a" and "A" apart: casing them on the way
// would put both under one server name.
TEST(RemoteCharsets, CasingInACaseSensitiveRun) {
  const TSide Up(Utf8 | Conv | ftpfSendUpperCase);
  const bool Old = GetCaseSensitiveMode();
  SetCaseSensitiveMode(true);
  bool Refused = false;
  try {
    Up.C->WideToFTPCharSet(u"readme.txt");
  } catch (const EFTPEncodingError& E) {
    Refused = true;
    EXPECT_NE(E.Message().find(u"readme.txt"), UnicodeString::npos) << U8(E.Message());
  }
  EXPECT_TRUE(Refused);
  EXPECT_EQ(Up.Out(u"README.TXT"), "README.TXT");
  EXPECT_EQ(Up.Out(u"1-2.TXT"), "1-2.TXT");
  SetCaseSensitiveMode(Old);
  EXPECT_EQ(Up.Out(u"readme.txt"), "README.TXT");
}

TEST(RemoteCharsets, UserReplacementPairs) {
  const TSide Side(Utf8 | Conv | ftpfCustomReplacements);
  EXPECT_FALSE(Side.C->HasReplacementList());
  // A trailing single entry is ignored.
  Side.C->SetReplacementListText(u"\"<\",\"{lt}\",\"a\",\"ab\",\"lonely\"");
  EXPECT_TRUE(Side.C->HasReplacementList());
  EXPECT_EQ(Side.Out(u"x<y<z"), "x{lt}y{lt}z");
  EXPECT_EQ(Side.In("x{lt}y"), u"x<y");
  EXPECT_EQ(Side.Out(u"lonely"), "lonely");
  // The server text holds the local one: only the first occurrence changes.
  EXPECT_EQ(Side.Out(u"aXa"), "abXa");
  EXPECT_EQ(Side.In("abXa"), u"aXa");
  // "ab" would go out as "abb" and come back as "a": refused, not renamed.
  EXPECT_TRUE(Side.Refused(u"ab"));
  // A server name holding a pair's local text cannot be reached: the name
  // it lists as would be sent with the server text.
  bool Back = true;
  EXPECT_EQ(Side.In("{lt}{lt}", &Back), u"<<");
  EXPECT_TRUE(Back);
  EXPECT_EQ(Side.In("<", &Back), u"<");
  EXPECT_FALSE(Back);
}

TEST(RemoteCharsets, ServerWithoutUtf8UsesItsCharacterSet) {
  const TSide Latin(0), Cp1252(0, "CP1252"), Japanese(0, "CP932");
  EXPECT_EQ(Latin.Out(u"Gr\u00FC\u00DFe.txt"), "Gr\xFC\xDF"
                                               "e.txt");
  EXPECT_EQ(Latin.In("Gr\xFC\xDF"
                     "e.txt"),
            u"Gr\u00FC\u00DFe.txt");
  EXPECT_EQ(Cp1252.Out(u"\u20AC 5"), "\x80 5");
  EXPECT_EQ(Cp1252.In("\x80 5"), u"\u20AC 5");
  EXPECT_EQ(Japanese.Out(u"/\u65E5\u672C/a.txt"), "/\x93\xFA\x96{/a.txt");
  EXPECT_EQ(Japanese.In("/\x93\xFA\x96{/a.txt"), u"/\u65E5\u672C/a.txt");
  EXPECT_EQ(Latin.Out(u""), "");
  EXPECT_EQ(Latin.In(""), u"");
  EXPECT_EQ(TSide(Utf8).In(""), u"");
}

TEST(RemoteCharsets, NameTheServerCannotHoldIsRefused) {
  const TSide Latin(0), Cp1252(0, "CP1252");
  // Outside the set: never sent as other bytes, never with "?" for the
  // lost characters.
  EXPECT_TRUE(Latin.Refused(u"price \u20AC.txt"));
  EXPECT_TRUE(Latin.Refused(u"why?\u20AC"));
  EXPECT_TRUE(Cp1252.Refused(u"\u65E5"));
  // A decomposed name is another name than its composed form: it is not
  // sent as the composed one's bytes.
  EXPECT_EQ(Latin.Out(u"\u00FC"), "\xFC");
  EXPECT_TRUE(Latin.Refused(u"u\u0308"));
  // A local name's raw byte that the set reads as a character.
  EXPECT_TRUE(Latin.Refused(u"\xDCFC"));
}

TEST(RemoteCharsets, ServerBytesAreKept) {
  // A byte the server's set does not define comes back as its escape and
  // goes out as that byte again.
  const TSide Cp1252(0, "CP1252"), Utf8Server(Utf8);
  bool Back = false;
  EXPECT_EQ(Cp1252.In("a\x81"
                      "b",
                      &Back),
            u"a\xDC81"
            "b");
  EXPECT_TRUE(Back);
  EXPECT_EQ(Cp1252.Out(u"a\xDC81"
                       "b"),
            "a\x81"
            "b");
  // A UTF-8 server holding a name that is no UTF-8: two names stay two.
  const UnicodeString Raw = Utf8Server.In("\xFC.txt", &Back);
  EXPECT_TRUE(Back);
  EXPECT_EQ(Raw, u"\xDCFC.txt");
  EXPECT_NE(Raw, Utf8Server.In("\xC3\xBC.txt"));
  EXPECT_EQ(Utf8Server.Out(Raw), "\xFC.txt");
  EXPECT_EQ(Utf8Server.Out(u"\u00FC.txt"), "\xC3\xBC.txt");
  // Normal forms stay apart on a UTF-8 server.
  EXPECT_EQ(Utf8Server.Out(u"u\u0308"), "u\xCC\x88");
  // A lone surrogate is no character of any name a server can hold.
  EXPECT_TRUE(Utf8Server.Refused(u"a\xD800"));
}

TEST(RemoteCharsets, AdapterThatHandlesEncoding) {
  TSide Side(0);
  Side.C->Behavior = ebHandlesEncoding;
  std::vector<UnicodeString> Asked;
  Side.C->CheckFilenameAgainstCharacterEncoding = [&](const UnicodeString& N) {
    Asked.push_back(N);
    return N.find(u'\u20AC') == UnicodeString::npos;
  };
  // The adapter gets UTF-8 and encodes for the wire itself.
  EXPECT_EQ(Side.Out(u"\u00FC"), "\xC3\xBC");
  EXPECT_TRUE(Side.Refused(u"\u20AC"));
  // Asked with the name as it is, not a composed form of it.
  EXPECT_EQ(Side.Out(u"u\u0308"), "u\xCC\x88");
  ASSERT_EQ(Asked.size(), 3u);
  EXPECT_EQ(Asked[2], u"u\u0308");
  EXPECT_EQ(Side.In("\xC3\xBC"), u"\u00FC");
  Side.C->Behavior = ebUnicodeAlways;
  EXPECT_EQ(Side.Out(u"\u20AC"), "\xE2\x82\xAC");
}

TEST(RemoteCharsets, UnknownCharacterSetIsNamed) {
  TFTPSettings S;
  try {
    TRemoteCharsets C(S, "NO-SUCH-SET-42");
    ADD_FAILURE() << "an unknown set was taken";
  } catch (const EFTPEncodingError& E) {
    EXPECT_NE(E.Message().find(u"NO-SUCH-SET-42"), UnicodeString::npos) << U8(E.Message());
  }
  EXPECT_THROW(TRemoteCharsets(S, "UTF-16"), EFTPEncodingError);
}

// Threads convert while the list is replaced: each sees one list whole.
TEST(RemoteCharsets, ConversionsWhileTheListChanges) {
  const TSide Side(Utf8 | Conv | ftpfCustomReplacements);
  Side.C->SetReplacementList({u"<", u"{1}", u">", u"{2}"});
  std::atomic<bool> Stop{false};
  std::atomic<int> Wrong{0};
  std::vector<std::thread> T;
  for (int I = 0; I < 4; ++I)
    T.emplace_back([&] {
      for (int N = 0; N < 2000 && !Stop; ++N) {
        const AnsiString B = Side.Out(u"<>");
        if (B != "{1}{2}" && B != "[1][2]") ++Wrong;
      }
    });
  for (int N = 0; N < 200; ++N)
    Side.C->SetReplacementList(N % 2 ? std::vector<UnicodeString>{u"<", u"{1}", u">", u"{2}"}
                                     : std::vector<UnicodeString>{u"<", u"[1]", u">", u"[2]"});
  Stop = true;
  for (std::thread& X : T)
    X.join();
  EXPECT_EQ(Wrong.load(), 0);
}

// The pairs come from the program's setting, read once per process.
TEST(RemoteCharsets, ReplacementListFromTheSetting) {
  TempDir Dir("qvcharsets");
  QVUseIniWrite = new TQVIniFile(FromNative(Dir.File("cfg.ini")));
  QVUseIniRead = nullptr;
  WriteSettingAnsi("CustomReplacementsUtf8",
                   EncodeSettingText(u"\"?\",\"\uFF1F\",\"\u00E4\t\",\"ae\"", 0), u"Main");
  TSide Off(Utf8 | Conv), On(Utf8 | Conv | ftpfCustomReplacements);
  Off.C->PrepareReplacementList();
  On.C->PrepareReplacementList();
  EXPECT_FALSE(Off.C->HasReplacementList());
  ASSERT_TRUE(On.C->HasReplacementList());
  EXPECT_EQ(On.Out(u"why?"), "why\xEF\xBC\x9F");
  EXPECT_EQ(On.Out(u"B\u00E4r"), "Baer");
  EXPECT_EQ(On.In("Baer"), u"B\u00E4r");
  DoneQVUtilsSettings();
}

// Through real servers without UTF-8 names: what the server's disk holds
// are the bytes of the set, and the listing gives the names back.
class RemoteCharsetsOnServer : public ::testing::TestWithParam<peers::TFtpServerKind> {};

TEST_P(RemoteCharsetsOnServer, NamesInTheServersCharacterSet) {
  TempDir Dir("qvcharsetsrv");
  std::filesystem::create_directories(Dir.path() + "/server");
  peers::TFtpServer Server(GetParam(), peers::TFtpServerTls::None, Dir.path() + "/server");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  const std::string Disk = Server.LocalWork() + "/names";
  std::filesystem::create_directories(Disk);
  Server.Own(Disk);
  const std::string Folder = (Server.WorkFolder() == "/" ? "" : Server.WorkFolder()) + "/names";

  TFtpSettings E;
  E.Host = Server.Host();
  E.Port = Server.Port();
  E.User = Server.User();
  E.Password = Server.Password();
  E.TimeoutMs = 20000;
  TFtpClient Client(E);
  Client.Connect();
  Client.SetBinary(true);

  const TSide Side(0, "CP1252");
  const std::vector<UnicodeString> Names = {u"Gr\u00FC\u00DFe.txt", u"\u20AC 5.txt",
                                            u"caf\u00E9 \u00C9t\u00E9.txt", u"plain.txt"};
  for (const UnicodeString& N : Names) {
    const std::string Body = U8(N);
    size_t Sent = 0;
    Client.Store(Folder + "/" + Side.Out(N), [&](char* Buf, size_t Len) {
      const size_t K = std::min(Len, Body.size() - Sent);
      memcpy(Buf, Body.data() + Sent, K);
      Sent += K;
      return K;
    });
  }
  // A name the set cannot hold never reaches the server.
  EXPECT_TRUE(Side.Refused(u"\u65E5\u672C.txt"));

  std::set<std::string> OnDisk;
  for (const auto& F : std::filesystem::directory_iterator(Disk))
    OnDisk.insert(F.path().filename().string());
  EXPECT_EQ(OnDisk, (std::set<std::string>{"Gr\xFC\xDF"
                                           "e.txt",
                                           "\x80 5.txt", "caf\xE9 \xC9t\xE9.txt", "plain.txt"}));

  Client.Cwd(Folder);
  const TFtpListing L = ParseFtpListing(Client.List("LIST -a"), false, time(nullptr));
  std::set<UnicodeString> Listed;
  for (const TFtpListEntry& X : L.Entries) {
    if (X.Name == "." || X.Name == "..") continue;
    bool Back = false;
    Listed.insert(Side.In(X.Name, &Back));
    EXPECT_TRUE(Back) << X.Name;
  }
  EXPECT_EQ(Listed, std::set<UnicodeString>(Names.begin(), Names.end()));
  Client.Quit();
  Server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteCharsetsOnServer,
                         ::testing::Values(peers::TFtpServerKind::Vsftpd,
                                           peers::TFtpServerKind::PureFtpd),
                         [](const auto& I) {
                           return I.param == peers::TFtpServerKind::Vsftpd ? "vsftpd" : "pureftpd";
                         });

} // namespace
