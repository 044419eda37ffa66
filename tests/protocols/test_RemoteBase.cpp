// The adapter contract every protocol inherits, and the remote traverser's
// factory and guards, seen through a small adapter of the test's own that
// records what reaches it.
#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "QVWideStrings.h"
#include "SideErrors.h"

namespace {

// Records the calls that matter here; every other operation keeps the
// base's default.
class TRecordingAdapter : public TdmDozeRAR_Base {
public:
  // Holds one text per recorded call, in the order of arrival, so a test can check both what
  // reached the adapter and that nothing else did.
  std::vector<std::string> Calls;
  bool Connected = false;
  int64_t Size = 42;
  bool SizeFails = false;
  void FTPReadSpecificFiles(const AnsiString& theItems, bool, bool) override {
    Calls.push_back("read " + theItems);
  }
  void FTPConnect(int32_t Timeout, bool Unattended, bool First) override {
    Calls.push_back("connect " + std::to_string(Timeout) + (Unattended ? " unattended" : "") +
                    (First ? " first" : ""));
    Connected = true;
  }
  bool FTPConnected() override { return Connected; }
  // The call is recorded before the failure is raised, so failed queries show up in Calls too. The
  // time 45000.5 is noon of a day and exact in binary, which allows a comparison without
  // tolerance.
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& Name, TDateTime& T,
                                           bool& Dir) override {
    Calls.push_back("size " + Name);
    if (SizeFails) throw EQVFTPError(u"550 gone");
    T = 45000.5;
    Dir = true;
    return Size;
  }
};

struct RemoteTraverserFactory : ::testing::Test {
  // Does not own the adapter. The traverser that asked for it does, so the pointer is valid only
  // while that traverser lives.
  TRecordingAdapter* Last = nullptr;
  void SetUp() override {
    // The stored function captures this fixture, so TearDown has to replace it before the fixture
    // goes away. Otherwise a later traverser would call into a destroyed object.
    RegisterAdapter(0, [this](tQVFTPFolderTraverse&) {
      Last = new TRecordingAdapter;
      return Last;
    });
  }
  void TearDown() override { RegisterAdapter(0, nullptr); }
  std::unique_ptr<tQVFTPFolderTraverse> Make(int32_t Method, const std::string& Name = {}) {
    TFTPSettings S;
    S.FTPMethod = Method;
    S.sExternalProtocolName = Name;
    return std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
  }
};

// Returns a fixed text when nothing was raised, so a missing exception appears as a readable
// mismatch in the comparison.
UnicodeString MessageOf(const std::function<void()>& Body) {
  try {
    Body();
  } catch (const Exception& E) {
    return E.Message();
  }
  return u"(nothing raised)";
}

} // namespace

TEST(RemoteAdapterBase, DefaultsOfTheContract) {
  TRecordingAdapter A;
  EXPECT_EQ(A.FTPCanRename(), 3);
  EXPECT_EQ(A.FTPCanSetTimestamp(), cstNot);
  EXPECT_EQ(A.FTPHandlesEncoding(), ebDumbRaw);
  EXPECT_EQ(A.GetFreeSpace(), -1);
  EXPECT_EQ(A.GetMaxFileSize(), 0);
  EXPECT_TRUE(A.FTPFoldersExplicitlyListed());
  EXPECT_TRUE(A.CanHasReliableDotDirsInEveryFolder());
  EXPECT_TRUE(A.DoVerifyUploadedFileSizes());
  EXPECT_TRUE(A.FTPUsesPassword());
  EXPECT_TRUE(A.CachingAllowed());
  EXPECT_TRUE(A.FTPCompatibleWithAutoResumeMode());
  EXPECT_FALSE(A.FTPCanResume());
  EXPECT_FALSE(A.CanGetMD5());
  EXPECT_FALSE(A.FTPHasTrash());
  EXPECT_FALSE(A.SwitchPassiveMode());
  // The recording adapter does override the full query, and still the answer is no. The ability is
  // announced by a method of its own and does not follow from the override.
  EXPECT_FALSE(A.FTPCanGetSizeAndTimestampAndDirAttr());
  EXPECT_FALSE(A.FTPCanGetSize());
  EXPECT_TRUE(A.GetDisallowedChars().empty());
  EXPECT_EQ(A.FTPGetContainerList(), nullptr);
  int64_t Size = 0;
  TDateTime T = 0;
  EXPECT_FALSE(A.FTPCheckOneFileDirectly("x", Size, T, false));
  EXPECT_FALSE(A.FTPSetTimestamp("x", 1, 1));
  EXPECT_EQ(A.FTPCurrentDir, "");
  EXPECT_EQ(A.FTPPathDelim, '/');
  // An operation every adapter must have is a programming error on the base.
  EXPECT_EQ(MessageOf([&] { A.FTPDelete("x"); }), u"Abstract Error");
  EXPECT_EQ(MessageOf([&] { A.GetMD5("x"); }), u"Abstract Error");
  EXPECT_EQ(MessageOf([&] { A.FTPReportsSeconds(); }), u"Abstract Error");
}

TEST(RemoteAdapterBase, SizeQueriesNarrowTheFullQuery) {
  TRecordingAdapter A;
  // The adapter implements only the query for size, time and folder flag. The narrower calls are
  // answered by the base through it, so 42 and 45000.5 come back unchanged.
  EXPECT_EQ(A.FTPGetFileSize("/a/b"), 42);
  TDateTime T = 0;
  EXPECT_EQ(A.FTPGetSizeAndTimestamp("/a/b", T), 42);
  EXPECT_EQ(T, 45000.5);
  // Without a traverser to fall back on, a failed query answers -1.
  A.SizeFails = true;
  EXPECT_EQ(A.FTPGetFileSizeNoExcept("/a/b"), -1);
}

TEST(RemoteAdapterBase, RecoveryConnectsOnlyWhenTheConnectionIsGone) {
  TRecordingAdapter A;
  A.FTPRecover();
  ASSERT_EQ(A.Calls, std::vector<std::string>{"connect 20000 unattended"});
  // The first recovery went through FTPConnect, which set Connected. This second one finds the
  // connection alive and must not add a call.
  A.FTPRecover();
  EXPECT_EQ(A.Calls.size(), 1u);
}

TEST(RemoteAdapterBase, QueryPartsOfNamesRoundTrip) {
  const UnicodeString Url = u"index.php?a=b/c:d?e";
  // The first question mark opens the query and becomes U+00BF. From there on a slash turns into
  // U+00B4, a colon into U+00B7 and a further question mark into U+00BF, while the equals sign
  // stays as it is.
  const UnicodeString Name = u"index.php\u00BFa=b\u00B4c\u00B7d\u00BFe";
  EXPECT_EQ(EncodeQueryPartOfName(Url), Name);
  EXPECT_EQ(DecodeQueryPartFromFileName(Name), Url);
  // Before the query nothing changes.
  EXPECT_EQ(EncodeQueryPartOfName(u"a/b:c.txt"), u"a/b:c.txt");
  // Decoding also waits for the opening mark: without a U+00BF before it, U+00B4 is an ordinary
  // character of the name.
  EXPECT_EQ(DecodeQueryPartFromFileName(u"a\u00B4b"), u"a\u00B4b");
  EXPECT_EQ(DecodeQueryPartOfRawName(EncodeQueryPartOfRawName("x?y/z", true), true), "x?y/z");
  // With false the mark is the single byte BF of the 8-bit form, not the two bytes that UTF-8
  // would need.
  EXPECT_EQ(EncodeQueryPartOfRawName("x?y", false), "x\xBFy");
}

TEST(RemoteAdapterBase, RawNamesNeverComeBackEmpty) {
  TRecordingAdapter A;
  A.FTPSettings.FTPFlags = 1; // UTF-8 names
  EXPECT_EQ(A.Raw2Wide(std::string("gr\xC3\xBC\xC3\x9F")), u"gr\u00FC\u00DF");
  // Bytes that are not UTF-8 are read in the 8-bit code page.
  EXPECT_EQ(A.Raw2Wide(std::string("gr\xFC\xDF")), u"gr\u00FC\u00DF");
  EXPECT_EQ(A.Wide2Raw(u"gr\u00FC\u00DF"), "gr\xC3\xBC\xC3\x9F");
  A.FTPSettings.FTPFlags = 0;
  // The same name gives two bytes per special letter in UTF-8 and one in the 8-bit code page, so
  // the flag must be set before a name is converted.
  EXPECT_EQ(A.Wide2Raw(u"gr\u00FC\u00DF"), "gr\xFC\xDF");
  EXPECT_TRUE(A.CheckFilenameAgainstCharacterEncoding(u"gr\u00FC\u00DF"));
  // A character the 8-bit code page lacks would be lost on the server.
  EXPECT_FALSE(A.CheckFilenameAgainstCharacterEncoding(u"\u65E5\u672C"));
  A.FTPSettings.FTPFlags = 1;
  EXPECT_TRUE(A.CheckFilenameAgainstCharacterEncoding(u"\u65E5\u672C"));
}

TEST(RemoteAdapterBase, PresenceInTheListingFollowsTheCaseRule) {
  TRecordingAdapter A;
  // No listing has been read yet, and that counts as not present instead of being an error.
  EXPECT_FALSE(A.PresentInDirectoryListing(u"x", false));
  A.DirectoryListing = std::make_unique<TQVFTPListItems>();
  A.DirectoryListing->Add()->SetUnicodeFileName(u"Report.PDF");
  // The case rule is shared by the whole process, so the old value is kept and put back at the
  // end. Left changed, it would affect tests that run later.
  const bool Was = GetCaseSensitiveMode();
  SetCaseSensitiveMode(false);
  EXPECT_TRUE(A.PresentInDirectoryListing(u"report.pdf", false));
  // True as the second argument demands the exact case even while the general rule ignores it.
  // False merely follows the general rule, as the checks in sensitive mode show.
  EXPECT_FALSE(A.PresentInDirectoryListing(u"report.pdf", true));
  SetCaseSensitiveMode(true);
  EXPECT_FALSE(A.PresentInDirectoryListing(u"report.pdf", false));
  EXPECT_TRUE(A.PresentInDirectoryListing(u"Report.PDF", false));
  SetCaseSensitiveMode(Was);
}

TEST(RemoteAdapterBase, SourceCheckReadsTheEndAndKeepsThePosition) {
  TStringStream Empty;
  EXPECT_NO_THROW(VerifySourceStreamReadable(Empty));
  TStringStream Big(std::string(1'000'000, 'x'));
  // Ten bytes before the end is a position that neither a rewind to the start nor a stop at the
  // end would leave behind, so either slip would be noticed.
  Big.SetPosition(1'000'000 - 10);
  EXPECT_NO_THROW(VerifySourceStreamReadable(Big));
  EXPECT_EQ(Big.Position(), 1'000'000 - 10);

  // A source whose bytes cannot be read fails before any server is asked.
  struct TShortStream : TStringStream {
    using TStringStream::TStringStream;
    // Delivers half of what is asked for while the stream still reports its full 500 bytes, like a
    // file whose data cannot be read completely.
    int32_t Read(void* Buffer, int32_t Count) override {
      return TStringStream::Read(Buffer, Count / 2);
    }
  } Short(std::string(500, 'y'));
  try {
    VerifySourceStreamReadable(Short);
    ADD_FAILURE() << "no failure";
  } catch (const EQVFTPAccessDenied& E) {
    // Finding the text at position 0 is a test for a prefix, so whatever follows the colon may
    // vary.
    EXPECT_EQ(E.Message().rfind(u"CANNOT OPEN SOURCE FILE: ", 0), 0u) << Native(E.Message());
  }
}

TEST(RemoteAdapterBase, OneServerProductIsKnownByItsFeatures) {
  const std::string Reply = "  AUTH TLS\r\n CLNT\r\n EPRT\r\n EPSV\r\n MDTM\r\n"
                            " MLST type*;size*;created;modify*;\r\n PASV\r\n PBSZ\r\n PROT\r\n"
                            " REST STREAM\r\n SIZE\r\n SSCN\r\n TVFS\r\n UTF8\r\n"
                            " XCRC \"filename\" SP EP\r\n XMD5 \"filename\" SP EP\r\n";
  EXPECT_TRUE(TdmDozeRAR_Base::IsGene6(Reply));
  // The same lines in another order are another server.
  EXPECT_FALSE(TdmDozeRAR_Base::IsGene6(" CLNT\r\n AUTH TLS\r\n EPRT\r\n EPSV\r\n MDTM\r\n"));
  EXPECT_FALSE(TdmDozeRAR_Base::IsGene6(" UTF8\r\n MLSD\r\n"));
}

TEST_F(RemoteTraverserFactory, UnlistedNumbersGetTheDefaultAdapterAndKeepTheirNumber) {
  for (const int32_t Method : {0, 17, -1}) {
    // Cleared in each round, so that the pointer left from the round before, whose traverser is
    // already gone, cannot pass for a new adapter.
    Last = nullptr;
    auto T = Make(Method);
    EXPECT_EQ(T->UseFTPLibrary, Method);
    ASSERT_NE(Last, nullptr) << Method;
    EXPECT_EQ(T->dmDozeRAR.get(), Last);
    EXPECT_EQ(Last->TheFTPTraverser, T.get());
  }
}

TEST_F(RemoteTraverserFactory, AnUnknownProtocolByNameFailsTheConstruction) {
  EXPECT_EQ(MessageOf([&] { Make(16, "NoSuch"); }), u"Protocol NoSuch not found.");
  // The old cloud number names its protocol by name.
  EXPECT_EQ(MessageOf([&] { Make(8); }), u"Protocol Google Drive not found.");
  // The registered creator was never called, so an unknown name does not fall back to the default
  // adapter as an unknown number does.
  EXPECT_EQ(Last, nullptr);
}

TEST_F(RemoteTraverserFactory, SpecificFilesReachTheAdapterWithSlashesUnlessTheListingIsShared) {
  auto T = Make(0);
  EXPECT_TRUE(T->ReadSomeSpecificFiles(AnsiString("a\\b\\c.txt"), false, false));
  EXPECT_EQ(Last->Calls, std::vector<std::string>{"read a/b/c.txt"});
  T->SetMultiThreadedMode(true);
  EXPECT_EQ(MessageOf([&] { T->ReadSomeSpecificFiles(AnsiString("x"), false, false); }),
            u"Action not possible while processing a multithreaded listing: "
            u"ReadSomeSpecificFiles");
  // The count is still one, so the guard stopped the second request before it reached the adapter.
  EXPECT_EQ(Last->Calls.size(), 1u);
}

TEST_F(RemoteTraverserFactory, TheAdapterReportsToItsTraverser) {
  auto T = Make(0);
  bool Stop = false;
  // The hook captures Stop by reference and is asked again on each enquiry, so changing the
  // variable is enough to change the adapter's answer.
  T->RunHooks.EnquireAborting = [&] { return Stop; };
  EXPECT_FALSE(Last->EnquireAbort());
  Stop = true;
  EXPECT_TRUE(Last->EnquireAbort());
  Last->NotifyFTPStatus(u"Listing /a", true);
  EXPECT_EQ(T->FTPStatusTextUTF8(), "Listing /a");
  EXPECT_TRUE(T->FTPStatusChanged);
  Last->NotifyFTPWork(300, 100, true);
  EXPECT_EQ(T->ProgressWorkCount, 300);
  EXPECT_EQ(T->ResumedFrom, 100);
  EXPECT_EQ(Last->theCopier(), nullptr);
}

// Listing times travel as dates: a whole second must come back as that
// second, not a hair before it (which a cut to seconds makes the one before).
TEST(RemoteAdapterBase, WholeSecondsSurviveTheDateForm) {
  const TFileTime Epoch = FileTimeUnixEpoch;
  // The step of 997 seconds shares no factor with the 86400 of a day, so the 201 samples spread
  // over changing hours, minutes and seconds across a little more than two days.
  for (int64_t Seconds = 1'797'000'000; Seconds < 1'797'000'000 + 200'000; Seconds += 997) {
    const TFileTime T = Epoch + Seconds * 10'000'000;
    // A date near day 46367 is stored in steps of about six units of 100 ns, so the way back has
    // to round to return the same value.
    ASSERT_EQ(RemoteDateTimeToFileTime(RemoteFileTimeToDateTime(T)), T) << Seconds;
    // Adds 123 milliseconds, so rounding to whole seconds would not pass: the milliseconds must
    // survive as well.
    const TFileTime Ms = T + 1230000; // .123 s
    ASSERT_EQ(RemoteDateTimeToFileTime(RemoteFileTimeToDateTime(Ms)), Ms) << Seconds;
  }
}
