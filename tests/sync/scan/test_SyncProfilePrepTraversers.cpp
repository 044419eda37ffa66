// Choice and creation of the traversers of both sides.
#include <gtest/gtest.h>

#include <optional>

#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SideQuirks.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"
#include "../RemoteSideTestSupport.h"
#include "TestProtocolRecords.h"

namespace {

// How the fake Internet traverser behaves.
struct TFakeNetBehaviour {
  bool ConnectOK = true;
  UnicodeString LastError;
  UnicodeString EnteredUser, EnteredPassword;
  uint32_t RenameCaps = 15;
  bool DeletesFolders = true;
  bool RaisePasswordMissing = false;
  UnicodeString RaiseMessage;
  // Raised as a side's typed failure when RaiseMessage is set.
  std::optional<TSideErrorKind> RaiseKind;
  TSideErrorKind FailureKind = TSideErrorKind::Retry;
  int Connects = 0;
  bool SawRightSide = false;
};

class TFakeNetTraverser : public TRemoteSideFake {
public:
  explicit TFakeNetTraverser(TFakeNetBehaviour& B) : Behaviour(B) {}
  bool Connect(const TInternetTraverserRequest& R) override {
    ++Behaviour.Connects;
    if (Behaviour.RaisePasswordMissing) throw QVFTPPasswordMissingException(u"no password");
    if (!Behaviour.RaiseMessage.empty() && Behaviour.RaiseKind)
      throw ESideError(*Behaviour.RaiseKind, Behaviour.RaiseMessage);
    if (!Behaviour.RaiseMessage.empty()) throw EQVFTPError(Behaviour.RaiseMessage);
    if (R.NewUserName && !Behaviour.EnteredUser.empty()) *R.NewUserName = Behaviour.EnteredUser;
    if (R.NewPassword && !Behaviour.EnteredPassword.empty())
      *R.NewPassword = Behaviour.EnteredPassword;
    return Behaviour.ConnectOK;
  }
  UnicodeString GetLastFTPError() override { return Behaviour.LastError; }
  TSideErrorKind LastConnectFailureKind() override { return Behaviour.FailureKind; }
  uint32_t CanRename() override { return Behaviour.RenameCaps; }
  bool CanDeleteFolders() override { return Behaviour.DeletesFolders; }
  TFakeNetBehaviour& Behaviour;
};

// Registers the fake for a kind of side while the object lives.
class TFakeAdapterScope {
public:
  TFakeAdapterScope(TSideKind K, TFakeNetBehaviour& B) : Kind(K) {
    RegisterInternetTraverserMaker(K, [&B](TFTPSettings&, const TRemoteRunHooks&, bool Right) {
      B.SawRightSide = Right;
      return new TFakeNetTraverser(B);
    });
  }
  ~TFakeAdapterScope() { RegisterInternetTraverserMaker(Kind, nullptr); }
  TSideKind Kind;
};

void TwoWayLocal(tSyncProfilePrep& P, const UnicodeString& L, const UnicodeString& R) {
  P.LeftToRight = P.RightToLeft = true;
  P.RealLeftPath = P.StoredLeftPath = P.ThisLeftPath = L;
  P.RealRightPath = P.StoredRightPath = P.ThisRightPath = R;
}

} // namespace

TEST(SyncProfilePrepTraversers, LocalPathsGetTheLocalTraverserOnBothSides) {
  TempDir D;
  for (const UnicodeString& Left :
       {UTF8Decode(AnsiString(D.path())), UnicodeString(u""), UnicodeString(u"/")}) {
    tSyncProfilePrep P;
    TwoWayLocal(P, Left, UTF8Decode(AnsiString(D.path())));
    P.DetectHardLinks = true;
    ASSERT_TRUE(P.MakeTraversers(false, true, true, true, true, true, true));
    EXPECT_NE(dynamic_cast<tQVWindowsFolderTraverse*>(P.LeftTraverser.get()), nullptr);
    EXPECT_NE(dynamic_cast<tQVWindowsFolderTraverse*>(P.RightTraverser.get()), nullptr);
    EXPECT_EQ(P.TrueLeftTraverser, P.LeftTraverser);
    EXPECT_EQ(P.TrueRightTraverser, P.RightTraverser);
    EXPECT_TRUE(P.LeftTraverser->DetectHardLinks);
    EXPECT_FALSE(P.LeftisFTP);
    EXPECT_FALSE(P.RightIsFTP);
    EXPECT_TRUE(P.LeftTraverser->Capabilities().Local);
    // A side that already has its traverser keeps it.
    tQVFolderTraverse* Before = P.LeftTraverser;
    ASSERT_TRUE(P.MakeTraversers(false, true, true, true, true, true, true));
    EXPECT_EQ(P.LeftTraverser, Before);
  }
}

TEST(SyncProfilePrepTraversers, SidesWithoutAnAdapterGiveAClearErrorNamingSideAndKind) {
  struct Case {
    const char16_t* URL;
    int32_t Method;
    const char* External;
    const char16_t* Kind;
  } Cases[] = {
      {u"ftp://host/dir", 0, "", u"FTP"},
      {u"ftp://host/dir", 2, "", u"FTP"},
      {u"sftp://host/dir", 3, "", u"SFTP"},
      {u"ftp://host/dir", 11, "", u"SCP"},
      {u"http://host/dav", 4, "", u"WebDAV"},
      {u"https://host/dav", 10, "", u"WebDAV"},
      {u"http://host/site", 7, "", u"HTTP"},
      {u"s3://bucket/p", 6, "", u"S3"},
      {u"gl://vault", 15, "", u"Glacier"},
      {u"az://container", 9, "", u"Azure"},
      {u"gdocs://x", 8, "", u"Google Docs"},
      {u"rsync://host/mod", 14, "", u"rsync"},
      {u"smb://server/share", 0, "", u"SMB"},
      {u"ext://DropBoxV2/folder", 16, "DropBoxV2", u"external protocol DropBoxV2"},
      {u"ext://Mailbox/x", 16, "Mailbox", u"external protocol Mailbox"},
  };
  for (const Case& C : Cases) {
    for (bool Left : {true, false}) {
      SCOPED_TRACE(::testing::Message() << UTF8Encode(C.URL) << (Left ? " left" : " right"));
      TempDir D;
      tSyncProfilePrep P;
      P.RunningUnattended = true;
      TwoWayLocal(P, UTF8Decode(AnsiString(D.path())), UTF8Decode(AnsiString(D.path())));
      UnicodeString& Path = Left ? P.RealLeftPath : P.RealRightPath;
      TFTPSettings& S = Left ? P.LeftFTPSettings : P.RightFTPSettings;
      Path = C.URL;
      S.FTPMethod = C.Method;
      S.sExternalProtocolName = C.External;
      try {
        tQVFolderTraverse* T = P.CreateTraverser(Path, S,
                                                 {.isSrc = true,
                                                  .isDst = true,
                                                  .isLeft = Left,
                                                  .NoSubsMeansNoChDirAllowed = true,
                                                  .CanDetectTimezone = true});
        delete T;
        ADD_FAILURE() << "no error";
      } catch (const EPrepException& E) {
        const UnicodeString Expect =
            UnicodeString(Left ? u"The left-hand side (" : u"The right-hand side (") + C.Kind +
            u") cannot be used yet: ";
        EXPECT_EQ(E.Message().substr(0, Expect.size()), Expect) << UTF8Encode(E.Message());
        EXPECT_NE(E.Message().find(C.URL), UnicodeString::npos);
      }
      // Through the pair of a run: false, a note, and no traverser of either side kept.
      EXPECT_FALSE(P.MakeTraversers(false, true, true, true, true, true, true));
      EXPECT_EQ(P.LeftTraverser, nullptr);
      EXPECT_EQ(P.RightTraverser, nullptr);
      EXPECT_EQ(P.NotStartedMsg, u"No access to " + UnicodeString(C.URL));
    }
  }
}

TEST(SyncProfilePrepTraversers, ErrorsNeverShowTheLoginOfAPath) {
  tSyncProfilePrep P;
  P.RunningUnattended = true;
  P.RealLeftPath = u"ftp://bob:s3cret@host/dir";
  try {
    delete P.CreateTraverser(P.RealLeftPath, P.LeftFTPSettings,
                             {.isSrc = true,
                              .isLeft = true,
                              .NoSubsMeansNoChDirAllowed = true,
                              .CanShowError = true,
                              .CanDetectTimezone = true});
    FAIL() << "no error";
  } catch (const EPrepException& E) {
    EXPECT_EQ(E.Message().find(u"s3cret"), UnicodeString::npos) << UTF8Encode(E.Message());
    EXPECT_NE(E.Message().find(u"ftp://host/dir"), UnicodeString::npos) << UTF8Encode(E.Message());
  }
  EXPECT_FALSE(P.MakeTraversers(false, true, true, true, true, true, false));
  EXPECT_EQ(P.NotStartedMsg.find(u"s3cret"), UnicodeString::npos);
}

TEST(SyncProfilePrepTraversers, AnEnteredLoginIsNeverSavedInTheStoredPath) {
  TFakeNetBehaviour B;
  B.EnteredUser = u"bob";
  B.EnteredPassword = u"s3cret";
  TFakeAdapterScope Scope(skFTP, B);
  TempDir D;
  TempDir LogDir;
  ThreadLogCapture Log(LogDir.File("run.log"));
  tSyncProfilePrep P;
  P.RunningUnattended = true;
  TwoWayLocal(P, u"ftp://host/dir", UTF8Decode(AnsiString(D.path())));
  ASSERT_TRUE(P.MakeTraversers(false, true, true, true, true, true, true));
  EXPECT_EQ(B.Connects, 1);
  EXPECT_FALSE(P.LeftTraverser->Capabilities().Local);
  EXPECT_TRUE(P.LeftisFTP);
  EXPECT_EQ(P.StoredLeftPath, u"ftp://host/dir");
  EXPECT_EQ(P.RealLeftPath, u"ftp://host/dir");
  EXPECT_EQ(P.ThisLeftPath, u"ftp://host/dir");
  // The run's other connections reuse it.
  EXPECT_EQ(P.mainthread_user, u"bob");
  EXPECT_EQ(P.mainthread_pass, u"s3cret");
  const std::string T = Log.Text();
  EXPECT_EQ(T.find("s3cret"), std::string::npos);
  EXPECT_NE(T.find("used for this run only"), std::string::npos);
}

TEST(SyncProfilePrepTraversers, AFailedConnectionNamesThePathAndTheServersError) {
  for (const char16_t* LastError : {u"", u"530 Login incorrect"}) {
    TFakeNetBehaviour B;
    B.ConnectOK = false;
    B.LastError = LastError;
    TFakeAdapterScope Scope(skFTP, B);
    tSyncProfilePrep P;
    P.RunningUnattended = true;
    UnicodeString Path = u"ftp://u:pw@host/dir";
    try {
      delete P.CreateTraverser(Path, P.LeftFTPSettings,
                               {.isSrc = true,
                                .isLeft = true,
                                .NoSubsMeansNoChDirAllowed = true,
                                .CanShowError = true,
                                .CanDetectTimezone = true});
      FAIL() << "no error";
    } catch (const EPrepException& E) {
      UnicodeString Expect = u"Fehler beim Zugreifen auf ftp://host/dir";
      if (*LastError) Expect += u"\n(" + UnicodeString(LastError) + u")";
      EXPECT_EQ(E.Message(), Expect);
    }
    EXPECT_EQ(P.LastErrorMsg.find(u"ftp://host/dir: Fehler beim Zugreifen auf ftp://host/dir"), 0u);
    EXPECT_EQ(P.LeftTraverserBeingCreated.get(), nullptr);
  }
}

// The hint a failed connection gives follows the kind of the failure the
// side reported, never words in its message.
TEST(SyncProfilePrepTraversers, AFailuresKindGivesItsHint) {
  const std::string HostHint = "Domainname konnte nicht aufgelöst werden";
  const std::string TokenHint = "Problem mit der Authentifizierung";
  const struct {
    const char* What;
    bool ConnectOK;
    TSideErrorKind FailureKind; // of a Connect that answers false
    const char16_t* Raise;      // raised by Connect, empty: none
    std::optional<TSideErrorKind> RaiseKind;
    const char16_t* LastError;
    const std::string* Hint; // nil: neither hint
  } Cases[] = {
      {"unknown host", false, TSideErrorKind::UnknownHost, u"", {}, u"no such host", &HostHint},
      {"the number in words only", false, TSideErrorKind::Retry, u"", {}, u"error 11004", nullptr},
      {"unknown host raised", true, TSideErrorKind::Retry, u"lookup failed",
       TSideErrorKind::UnknownHost, u"", &HostHint},
      {"token refused", true, TSideErrorKind::Retry, u"the service said no",
       TSideErrorKind::TokenRefused, u"", &TokenHint},
      {"token words only", true, TSideErrorKind::Retry, u"request_token_invalid", {}, u"", nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TFakeNetBehaviour B;
    B.ConnectOK = C.ConnectOK;
    B.FailureKind = C.FailureKind;
    B.RaiseMessage = C.Raise;
    B.RaiseKind = C.RaiseKind;
    B.LastError = C.LastError;
    TFakeAdapterScope Scope(skFTP, B);
    TempDir LogDir;
    ThreadLogCapture Log(LogDir.File("run.log"));
    tSyncProfilePrep P;
    P.RunningUnattended = true;
    UnicodeString Path = u"ftp://host/dir";
    EXPECT_ANY_THROW(delete P.CreateTraverser(Path, P.LeftFTPSettings,
                                              {.isSrc = true,
                                               .isLeft = true,
                                               .NoSubsMeansNoChDirAllowed = true,
                                               .CanShowError = true,
                                               .CanDetectTimezone = true}));
    const std::string Told = Log.Text() + UTF8Encode(P.LastErrorMsg);
    for (const std::string* Hint : {&HostHint, &TokenHint})
      EXPECT_EQ(Told.find(*Hint) != std::string::npos, Hint == C.Hint) << *Hint << "\n" << Told;
  }
}

TEST(SyncProfilePrepTraversers, ThreadTraversersThatCannotShowErrorsLeaveTheErrorTextAlone) {
  TFakeNetBehaviour B;
  B.RaiseMessage = u"connection refused";
  TFakeAdapterScope Scope(skSFTP, B);
  tSyncProfilePrep P;
  P.RunningUnattended = true;
  UnicodeString Path = u"sftp://host/x";
  P.LeftFTPSettings.FTPMethod = 3;
  EXPECT_THROW(delete P.CreateTraverser(Path, P.LeftFTPSettings,
                                        {.isSrc = true,
                                         .isLeft = true,
                                         .NoSubsMeansNoChDirAllowed = true,
                                         .CanDetectTimezone = true}),
               EQVFTPError);
  EXPECT_TRUE(P.LastErrorMsg.empty());
  EXPECT_THROW(delete P.CreateTraverser(Path, P.LeftFTPSettings,
                                        {.isSrc = true,
                                         .isLeft = true,
                                         .NoSubsMeansNoChDirAllowed = true,
                                         .CanShowError = true,
                                         .CanDetectTimezone = true}),
               EQVFTPError);
  EXPECT_EQ(P.LastErrorMsg, u"sftp://host/x: connection refused");
  B.RaiseMessage.clear();
  B.RaisePasswordMissing = true;
  EXPECT_THROW(delete P.CreateTraverser(Path, P.LeftFTPSettings,
                                        {.isSrc = true,
                                         .isLeft = true,
                                         .NoSubsMeansNoChDirAllowed = true,
                                         .CanDetectTimezone = true}),
               QVFTPPasswordMissingException);
}

TEST(SyncProfilePrepTraversers, ADestinationsSettingsFollowWhatTheServerCanDo) {
  struct Case {
    uint32_t Caps;
    bool DeletesFolders;
    bool AutoResume, AdjustCase, RemoteListing, CreateEmptyFolders, DetectMoved, DeletedFolderOK;
  } Cases[] = {
      {15, true, true, true, true, true, true, true},
      {2, true, false, false, false, true, true, true},
      {1, false, true, true, true, false, false, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Caps);
    TFakeNetBehaviour B;
    B.RenameCaps = C.Caps;
    B.DeletesFolders = C.DeletesFolders;
    TFakeAdapterScope Scope(skWebDAV, B);
    tSyncProfilePrep P;
    P.RunningUnattended = true;
    P.LeftToRight = true;
    P.AutoResume = P.AdjustCase = P.RightRemoteListing = P.CreateEmptyFolders = true;
    P.DetectMovedFiles = true;
    P.MVAction = mvaAdjustOnRight;
    P.DoMoveDeletedFilesIntoFolder = true;
    P.RightFolderForDeletedFilesOK = true;
    P.AttributeComparison = true;
    P.RightFTPSettings.FTPMethod = 4;
    UnicodeString Path = u"http://host/dav";
    std::unique_ptr<tQVFolderTraverse> T(P.CreateTraverser(Path, P.RightFTPSettings,
                                                           {.isDst = true,
                                                            .NoSubsMeansNoChDirAllowed = true,
                                                            .CanShowError = true,
                                                            .CanDetectTimezone = true}));
    EXPECT_TRUE(B.SawRightSide);
    EXPECT_FALSE(P.AttributeComparison);
    EXPECT_EQ(P.AutoResume, C.AutoResume);
    EXPECT_EQ(P.AdjustCase, C.AdjustCase);
    EXPECT_EQ(P.RightRemoteListing, C.RemoteListing);
    EXPECT_EQ(P.CreateEmptyFolders, C.CreateEmptyFolders);
    EXPECT_EQ(P.DetectMovedFiles, C.DetectMoved);
    EXPECT_EQ(P.RightFolderForDeletedFilesOK, C.DeletedFolderOK);
    EXPECT_FALSE(dynamic_cast<TInternetTraverserMark&>(*T).AssumeArchiveAttr);
  }
}

TEST(SyncProfilePrepTraversers, VersioningStopsTheRunWhereNothingCanBeRenamed) {
  TFakeNetBehaviour B;
  B.RenameCaps = 0;
  TFakeAdapterScope Scope(skWebDAV, B);
  tSyncProfilePrep P;
  P.RunningUnattended = true;
  P.MultipleVersions = true;
  P.RightFTPSettings.FTPMethod = 5;
  UnicodeString Path = u"http://host/dav";
  EXPECT_THROW(delete P.CreateTraverser(
                   Path, P.RightFTPSettings,
                   {.isDst = true, .NoSubsMeansNoChDirAllowed = true, .CanDetectTimezone = true}),
               EPrepException);
  P.StoreTimestampInFileNameR = true;
  delete P.CreateTraverser(
      Path, P.RightFTPSettings,
      {.isDst = true, .NoSubsMeansNoChDirAllowed = true, .CanDetectTimezone = true});
}

TEST(SyncProfilePrepTraversers, BucketAndCloudDestinationsNeverUseTheRemoteListing) {
  for (int32_t Method : {6, 7, 8, 9, 15, 16}) {
    for (bool Dest : {true, false}) {
      SCOPED_TRACE(::testing::Message() << Method << (Dest ? " dest" : " source"));
      TFakeNetBehaviour B;
      TFTPSettings S;
      S.FTPMethod = Method;
      const TSideKind K = SideKindOf(u"ftp://h/x", S);
      TFakeAdapterScope Scope(K, B);
      tSyncProfilePrep P;
      P.RunningUnattended = true;
      P.LeftRemoteListing = true;
      P.LeftFTPSettings.FTPMethod = Method;
      UnicodeString Path = u"ftp://h/x";
      delete P.CreateTraverser(Path, P.LeftFTPSettings,
                               {.isSrc = !Dest,
                                .isDst = Dest,
                                .isLeft = true,
                                .NoSubsMeansNoChDirAllowed = true,
                                .CanDetectTimezone = true});
      EXPECT_EQ(P.LeftRemoteListing, !Dest);
    }
  }
}

namespace {

class TFakeWrapper : public tQVFolderTraverse, public TTraverserWrapper {
public:
  explicit TFakeWrapper(tQVFolderTraverse* O) : Original(O) {}
  tQVFolderTraverse* GetOriginalTraverser() const override { return Original; }
  tQVFolderTraverse* Original;
};

} // namespace

TEST(SyncProfilePrepTraversers, TheInternetTraverserIsFoundBehindItsWrappers) {
  TFakeNetBehaviour B;
  TFakeNetTraverser Net(B);
  TFakeWrapper Listing(&Net);
  TFakeWrapper Cache(&Listing);
  EXPECT_EQ(GetUnderlyingInternetTraverser(&Cache), &Net);
  EXPECT_EQ(AsInternetTraverser(&Cache), static_cast<TInternetTraverserMark*>(&Net));
  tQVWindowsFolderTraverse Local;
  TFakeWrapper OverLocal(&Local);
  TFakeWrapper OverNil(nullptr);
  EXPECT_EQ(GetUnderlyingInternetTraverser(&OverLocal), nullptr);
  EXPECT_EQ(GetUnderlyingInternetTraverser(&Local), nullptr);
  EXPECT_EQ(GetUnderlyingInternetTraverser(&OverNil), nullptr);
  EXPECT_EQ(GetUnderlyingInternetTraverser(nullptr), nullptr);
}

TEST(SyncProfilePrepTraversers, AFailingRightSideReleasesTheLeftOneMadeWithIt) {
  TempDir D;
  tSyncProfilePrep P;
  P.RunningUnattended = true;
  TwoWayLocal(P, UTF8Decode(AnsiString(D.path())), u"s3://bucket/x");
  P.RightFTPSettings.FTPMethod = 6;
  EXPECT_FALSE(P.MakeTraversers(false, true, true, true, true, true, true));
  EXPECT_EQ(P.LeftTraverser, nullptr);
  EXPECT_EQ(P.TrueLeftTraverser, nullptr);
  EXPECT_EQ(P.NotStartedMsg, u"No access to s3://bucket/x");
}

TEST(SyncProfilePrepTraversers, EverySideIsMadeByTheRegistrysMemberForItsKind) {
  // The local side is a member from the start, with what its traverser says.
  const TSideRegistration* Local = FindSide(skLocal);
  ASSERT_NE(Local, nullptr);
  tQVWindowsFolderTraverse T;
  const TSideCapabilities Made = T.Capabilities(), Registered = Local->Capabilities;
  for (const TSideCapabilities* C : {&Made, &Registered}) {
    EXPECT_TRUE(C->Local);
    EXPECT_EQ(C->Rename, TRenameAbilities::All());
    EXPECT_EQ(C->SetFileTimes, cstDefinitelySo);
    EXPECT_EQ(C->TimePrecision, 1);
    EXPECT_TRUE(C->Resume);
    EXPECT_FALSE(C->Hashes);
    EXPECT_TRUE(C->ParallelListing);
    EXPECT_TRUE(C->CaseSensitive);
    EXPECT_EQ(C->Delimiter, u'/');
  }

  // A local path is made by whatever the registry holds for local sides.
  int Made2 = 0;
  TSideRegistration Counting;
  Counting.Kind = skLocal;
  Counting.Make = [&Made2](TFTPSettings&, const TRemoteRunHooks&, bool) -> tQVFolderTraverse* {
    ++Made2;
    return new tQVWindowsFolderTraverse();
  };
  RegisterSide(Counting);
  TempDir D;
  {
    tSyncProfilePrep P;
    TwoWayLocal(P, UTF8Decode(AnsiString(D.path())), UTF8Decode(AnsiString(D.path())));
    ASSERT_TRUE(P.MakeTraversers(false, true, true, true, true, true, true));
  }
  EXPECT_EQ(Made2, 2);
  // Taking it away brings the built-in member back: local sides never go.
  RegisterSide(TSideRegistration{});
  ASSERT_NE(FindSide(skLocal), nullptr);
  tSyncProfilePrep P;
  TwoWayLocal(P, UTF8Decode(AnsiString(D.path())), UTF8Decode(AnsiString(D.path())));
  ASSERT_TRUE(P.MakeTraversers(false, true, true, true, true, true, true));
  EXPECT_EQ(Made2, 2);
  EXPECT_NE(dynamic_cast<tQVWindowsFolderTraverse*>(P.LeftTraverser.get()), nullptr);
}

TEST(SyncProfilePrepTraversers, AProvidersQuirksComeFromItsTableEntry) {
  struct Case {
    const char* Provider;
    bool Dest;
    bool Verify;
  } Cases[] = {{"Mega", true, false}, {"Mega", false, true}, {"OtherCloud", true, true}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Provider << (C.Dest ? " dest" : " source"));
    TFakeNetBehaviour B;
    TFakeAdapterScope Scope(skExternal, B);
    tSyncProfilePrep P;
    P.RunningUnattended = true;
    P.LeftToRight = true;
    P.VerifyAfterCopy = true;
    P.RightFTPSettings.FTPMethod = 16;
    P.RightFTPSettings.sExternalProtocolName = C.Provider;
    UnicodeString Path = u"ext://cloud/x";
    delete P.CreateTraverser(Path, P.RightFTPSettings,
                             {.isSrc = !C.Dest,
                              .isDst = C.Dest,
                              .isLeft = !C.Dest,
                              .NoSubsMeansNoChDirAllowed = true,
                              .CanDetectTimezone = true});
    EXPECT_EQ(P.VerifyAfterCopy, C.Verify);
  }
  TFTPSettings Mega;
  Mega.sExternalProtocolName = "Mega";
  EXPECT_FALSE(WithProviderQuirks(KindCapabilities(skExternal), skExternal, Mega).VerifyCopies);
  EXPECT_TRUE(WithProviderQuirks(KindCapabilities(skWebDAV), skWebDAV, Mega).VerifyCopies);
}

namespace {

// The registry store in a folder of the test's own.
class TStoreScope {
public:
  TStoreScope() {
    RegStoreSetFolders(UTF8Decode(AnsiString(Tmp.File("reguser"))),
                       UTF8Decode(AnsiString(Tmp.File("regmachine"))));
    RegStoreDropCache();
    SettingsRegistryKey = u"Software\\QVTraverserTest";
    QVUseIniWrite = nullptr;
    QVUseIniRead = nullptr;
  }
  ~TStoreScope() {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  TempDir Tmp{"qv_travstore"};
};

bool TraverserAnswerYes(void*, const UnicodeString&, const UnicodeString&, bool, bool, int32_t,
                        bool& Result, TAbortFlagRef) {
  Result = true;
  return true;
}

} // namespace

// A run against a side that cannot do what an option asks switches the
// option off for itself; what the user stored stays as it was, also when
// the profile is saved during the run (here: the user moves the side to the
// provider's successor).
TEST(SyncProfilePrepTraversers, WhatASideCannotDoIsSwitchedOffForTheRunNeverInTheStoredProfile) {
  TStoreScope Store;
  TFakeNetBehaviour B;
  B.RenameCaps = 0;
  B.DeletesFolders = false;
  TFakeAdapterScope Scope(skExternal, B);
  tSyncProfilePrep P(u"Limited");
  P.LeftToRight = true;
  P.StoreTimestampInFileNameR = true;
  P.AttributeComparison = P.AutoResume = P.AdjustCase = P.CreateEmptyFolders = true;
  P.DetectMovedFiles = P.VerifyAfterCopy = P.RightRemoteListing = true;
  P.RightFTPSettings.FTPMethod = 16;
  P.RightFTPSettings.sExternalProtocolName = "DropBox";
  P.StoredRightPath = P.RealRightPath = P.ThisRightPath = u"ext://cloud/DropBox/x";
  P.SaveToRegistry(true);

  const bool WasMain = IsMainThread;
  IsMainThread = true;
  SetDecisionHook(nullptr, &TraverserAnswerYes);
  UnicodeString Path = P.RealRightPath;
  std::unique_ptr<tQVFolderTraverse> T(P.CreateTraverser(
      Path, P.RightFTPSettings,
      {.isDst = true, .NoSubsMeansNoChDirAllowed = true, .CanDetectTimezone = true}));
  SetDecisionHook(nullptr, nullptr);
  IsMainThread = WasMain;
  EXPECT_EQ(P.RightFTPSettings.sExternalProtocolName, "DropBoxV2");
  // The run goes by what the side can do ...
  EXPECT_FALSE(P.AttributeComparison);
  EXPECT_FALSE(P.AutoResume);
  EXPECT_FALSE(P.AdjustCase);
  EXPECT_FALSE(P.CreateEmptyFolders);
  EXPECT_FALSE(P.DetectMovedFiles);
  EXPECT_FALSE(P.RightRemoteListing);
  // ... and a save during or after it keeps the user's choices.
  P.WithStoredSettings([&P] { P.SaveToRegistry(true); });
  EXPECT_FALSE(P.AutoResume);
  tSyncProfileBase Stored(u"Limited");
  ASSERT_TRUE(Stored.ReadFromRegistry(false, false));
  EXPECT_EQ(Stored.StoredRightPath, u"ext://cloud/DropBoxV2/x");
  EXPECT_TRUE(Stored.AttributeComparison);
  EXPECT_TRUE(Stored.AutoResume);
  EXPECT_TRUE(Stored.AdjustCase);
  EXPECT_TRUE(Stored.CreateEmptyFolders);
  EXPECT_TRUE(Stored.DetectMovedFiles);
  EXPECT_TRUE(Stored.RightRemoteListing);
  // When the run's traversers go, the user's values come back.
  T.reset();
  P.FreeStuff(false, false, false);
  EXPECT_TRUE(P.AttributeComparison);
  EXPECT_TRUE(P.AutoResume);
  EXPECT_TRUE(P.DetectMovedFiles);
}

// The maker of a side not on this computer gets what the run offers it: the
// record folder beside the cache databases, the run's stop, questions,
// options and cache databases.
TEST(SyncProfilePrepTraversers, TheMakerOfARemoteSideGetsTheRunsHooks) {
  std::optional<TRemoteRunHooks> Got;
  RegisterInternetTraverserMaker(skExternal, [&Got](TFTPSettings&, const TRemoteRunHooks& H, bool) {
    Got = H;
    return new TRemoteSideFake;
  });
  tSyncProfilePrep P;
  P.RunningUnattended = true;
  P.LeftToRight = true;
  P.HTMLHEAD = true;
  P.HTMLParseLimit = 7;
  P.HTMLPreferLocalCopy = true;
  P.HTMLPreciseData = false;
  P.RightFTPSettings.FTPMethod = 16;
  P.RightFTPSettings.sExternalProtocolName = "OtherCloud";
  UnicodeString Path = u"ext://cloud/x";
  delete P.CreateTraverser(Path, P.RightFTPSettings, {.isDst = true});
  RegisterInternetTraverserMaker(skExternal, nullptr);
  ASSERT_TRUE(Got);
  EXPECT_EQ(Got->WorkRecordFolder, UTF8Encode(tSyncProfilePrep::StorageDBFolder()));
  EXPECT_FALSE(Got->WorkRecordFolder.empty());
  EXPECT_TRUE(Got->RunningUnattended);
  EXPECT_EQ(Got->RunAbortFlag, P.GetAbortFlagPointer());
  for (const bool Set :
       {bool(Got->AskYesNo), bool(Got->OpenStorageDB), bool(Got->StorageDBExists),
        bool(Got->EnquireAborting), bool(Got->ClearKnownFolders), bool(Got->PreparatoryStep),
        bool(Got->LocalCopyProperties), bool(Got->ReadLocalCopy), bool(Got->KeepLocalCopy),
        bool(Got->LateAddEntry)})
    EXPECT_TRUE(Set);
  ASSERT_TRUE(Got->HtmlPages);
  EXPECT_TRUE(Got->HtmlPages->HeadEveryItem);
  EXPECT_EQ(Got->HtmlPages->ParseLimit, 7);
  EXPECT_TRUE(Got->HtmlPages->LocalCopyOfPages);
  EXPECT_FALSE(Got->HtmlPages->ExactSizes);
  ASSERT_TRUE(Got->SSHOptions);
  // The run's reason for not starting is the profile's.
  Got->SetNotStartedMsg(u"not trusted");
  EXPECT_EQ(Native(P.NotStartedMsg), "not trusted");
}
