// The retry decision and the listing codes for remote failures, from the
// server's own words.
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_CISWebDAV.h"
#include "DozeRAR_SSHDM.h"
#include "DozeRAR_SecureBlackBox.h"
#include "NetStream.h"
#include "QVGlobal.h"
#include "RemoteErrorClass.h"
#include "SideErrors.h"
#include "SyncProtocolSharedTypes.h"
#include "Units/UnitsTestSupport.h"

namespace {

using TMake = std::function<std::unique_ptr<std::exception>(const UnicodeString&)>;

// Builds a factory for exceptions whose dynamic type is exactly E, handed out through a
// std::exception pointer. The tables need this because the decision also depends on the class:
// "whatever went wrong" is final only because it arrives as EQVFTPErrorDoNotRetry. Kinds with
// another constructor, such as ENetAborted, supply their own lambda of the same signature.
template <class E> TMake Make() {
  return [](const UnicodeString& M) { return std::make_unique<E>(M); };
}

// One row of the retry table. Protocol is not handed to the classifier itself; it only selects the
// adapter whose MissingPathMayAppear flag the classifier is built with.
struct TRetryCase {
  const char* Message;
  TMake Kind;
  int32_t Protocol;
  bool RetryAfterNoSuchFile;
  // Negative sense: true means the failure is final, false means another attempt is allowed.
  bool MayNotRetry;
};

// What the adapter of a protocol number answers.
bool MissingPathMayAppearOn(int32_t Method) {
  // Registration comes before the traverser is built, so that the adapter for Method can be found.
  // It runs again for each table row, so the Register calls have to tolerate being repeated.
  RegisterFtpSide();
  RegisterSftpSide();
  RegisterSshShellSides();
  RegisterWebDavSide();
  TFTPSettings S;
  S.FTPMethod = Method;
  tQVFTPFolderTraverse T(S, TRemoteRunHooks{}, false);
  return T.ErrorClass.MissingPathMayAppear;
}

// Each row is judged by the exception's class, its words, and the two missing-path settings
// together. "No such file" shows the last part: protocol 3 allows a retry while
// RetryAfterNoSuchFile is true and forbids it when false, whereas protocol 2 forbids it even with
// true.
TEST(RemoteErrorClass, MayNotRetryError) {
  const TMake Ftp = Make<EQVFTPError>(), Reply = Make<EQVFTPProtocolReplyError>();
  const TRetryCase Cases[] = {
      // A closed data connection is retried although it speaks of an abort.
      {"426 Connection closed; transfer aborted.", Ftp, 0, true, false},
      {"550 Permission denied", Reply, 0, true, true},
      {"550 No such file or directory", Reply, 1, true, true},
      {"403 Forbidden", Ftp, 4, true, true},
      {"permission denied", Ftp, 0, true, true},
      {"Command not supported", Ftp, 0, true, true},
      {"DONOTRETRY: quota", Ftp, 0, true, true},
      {"Redirection refused", Ftp, 4, true, true},
      {"Path too long", Ftp, 0, true, true},
      {"Read timed out", Make<EQVFTPReadTimeout>(), 0, true, false},
      {"Connection reset by peer", Make<EQVFTPSocketError>(), 0, true, false},
      // A missing path on SSH protocols is retried unless a make-path walk runs.
      {"No such file", Ftp, 3, true, false},
      {"No such file", Ftp, 11, true, false},
      {"No such file", Ftp, 12, true, false},
      {"No such file", Ftp, 3, false, true},
      {"No such file", Ftp, 2, true, true},
      // A missing folder is its caller's business.
      {"Folder not found", Make<EFolderDoesNotExist>(), 0, true, false},
      // The class name counts, not the class tree.
      {"whatever went wrong", Make<EQVFTPErrorDoNotRetry>(), 0, true, true},
      {"Done", Make<EQVFTPPartialDownloadComplete>(), 0, true, false},
      // Reply codes are whole numbers: not inside a longer number.
      {"Timeout after 5050 ms", Ftp, 0, true, false},
      {"Error 4041 in transfer", Ftp, 0, true, false},
      {"read 15500 bytes, then the line dropped", Ftp, 0, true, false},
      {"HTTP/1.1 505 Version Not Supported", Ftp, 4, true, true},
      {"HTTP 404", Ftp, 4, true, true},
      {"550-Not here", Reply, 0, true, true},
      {"(550)", Reply, 0, true, true},
      // A stopped operation is never tried again, whatever its words.
      {"Operation abgebrochen", Make<EQVFTPCanceled>(), 0, true, true},
      {"Operation abgebrochen", Make<EQVFTPCanceled>(), 3, true, true},
      {"Transfer canceled: /a", Make<EQVFTPCanceled>(), 0, true, true},
      {"426 Connection closed; transfer aborted.", Make<EQVFTPCanceled>(), 0, true, true},
      // The engine's own word for a stop, where no adapter translated it.
      {"stopped", [](const UnicodeString& M) { return std::make_unique<ENetAborted>(U8(M)); }, 0,
       true, true},
      // Not one of the program's own exceptions.
      {"connection lost",
       [](const UnicodeString& M) { return std::make_unique<std::runtime_error>(U8(M)); }, 0, true,
       false},
  };
  for (const TRetryCase& C : Cases) {
    const std::unique_ptr<std::exception> E = C.Kind(U(C.Message));
    // A new classifier for every row keeps one row's RetryAfterNoSuchFile from reaching the next.
    TRemoteErrorClass K(MissingPathMayAppearOn(C.Protocol));
    K.RetryAfterNoSuchFile = C.RetryAfterNoSuchFile;
    EXPECT_EQ(K.MayNotRetryError(*E), C.MayNotRetry)
        << C.Message << " (protocol " << C.Protocol << ", RetryAfterNoSuchFile "
        << C.RetryAfterNoSuchFile << ")";
  }
}

// Letter case does not matter here, but the wording does: "access DENIED" matches, while "Deny
// list" and the spelling "authorisation" do not. Empty text counts as no refusal.
TEST(RemoteErrorClass, AccessDeniedWords) {
  for (const char* T : {"403 Forbidden", "not authorized", "AUTHORIZATION required",
                        "550 Permission denied", "access DENIED"})
    EXPECT_TRUE(TRemoteErrorClass::IsAccessDeniedText(U(T))) << T;
  for (const char* T : {"", "550 No such file", "Deny list", "authorisation"})
    EXPECT_FALSE(TRemoteErrorClass::IsAccessDeniedText(U(T))) << T;
}

// These two word lists answer different questions from MayNotRetryError, so the results may differ
// for one text: "403 Forbidden" forbids a retry there, yet asks for a reconnect here.
TEST(RemoteErrorClass, ReplyAndReconnectWords) {
  struct {
    const char* Message;
    bool Retryable;
  } Replies[] = {
      {"Connection refused", false}, // "connection" is compared as written
      {"no connection", true},
      {"TIMEOUT", false},
      {"timeout", true},
      {"Unable to build data connection", true},
      {"500 Command not understood", true},
      {"425 no transfer", true},
      {"426 connection closed", true},
      {"426 Connec", true},
      {"550 Permission denied", false},
  };
  // Matching is case-sensitive, unlike the access words: "timeout" is retryable and "TIMEOUT" is
  // not.
  for (const auto& C : Replies)
    EXPECT_EQ(TRemoteErrorClass::RetryableReplyWords(EQVFTPProtocolReplyError(U(C.Message))),
              C.Retryable)
        << C.Message;

  struct {
    const char* Message;
    TMake Kind;
    bool Reconnect;
  } Others[] = {
      {"stream read truncated", Make<EQVFTPError>(), true},
      {"Socket Error # 10054", Make<EQVFTPError>(), true},
      {"403 Forbidden", Make<EQVFTPError>(), true},
      {"Connection reset", Make<EQVFTPError>(), true},
      {"quota", Make<EQVFTPErrorDoNotRetry>(), true},
      {"Done", Make<EQVFTPPartialDownloadComplete>(), false},
      {"550 No such file", Make<EQVFTPError>(), false},
  };
  // The exception is a temporary that lives until the end of this full expression, long enough for
  // the call. A reference to it kept for a later statement would dangle.
  for (const auto& C : Others)
    EXPECT_EQ(TRemoteErrorClass::ReconnectWords(*C.Kind(U(C.Message))), C.Reconnect) << C.Message;
}

// Checks three results of one call: the returned code, the text left in Last, and the protocol log
// entry. "Timeout after 5504 ms" gives 59 rather than 3, because the 550 inside 5504 is not a
// reply code.
TEST(RemoteErrorClass, ListingCodes) {
  struct {
    const char* Message;
    int32_t Code;
    const char* Logged;
  } Cases[] = {
      // The access words come before "550".
      {"550 Permission denied", 5, "ERROR_ACCESS_DENIED (5)"},
      {"550 No such file or directory", 3, "ERROR_PATH_NOT_FOUND (3)"},
      {"550 Failed to change directory.", 3, "ERROR_PATH_NOT_FOUND (3)"},
      {"HTTP 404", 3, "ERROR_PATH_NOT_FOUND (3)"},
      {"Not Found", 3, "ERROR_PATH_NOT_FOUND (3)"},
      {"Timeout after 5504 ms", 59, "ERROR_UNEXP_NET_ERR (59)"},
      {"Error 4041", 59, "ERROR_UNEXP_NET_ERR (59)"},
      {"connection lost", 59, "ERROR_UNEXP_NET_ERR (59)"},
  };
  TempDir Dir("qvremoteerr");
  // The switch outlives this test, so its old value is kept and put back at the end. The checks in
  // the loop are EXPECTs, which carry on after a failure; an ASSERT would return early and skip
  // the restore.
  const bool WasOn = ProtocolLoggingOn.exchange(true);
  for (const auto& C : Cases) {
    const std::string Path = Dir.File("protocol.log");
    // The capture has to exist before the call whose output it collects. Its scope is one pass, so
    // it is gone before the next pass opens the same path.
    ThreadLogCapture Log(Path, ThreadLogCapture::ProtocolLog);
    UnicodeString Last;
    const EQVFTPProtocolReplyError E(U(C.Message));
    EXPECT_EQ(TRemoteErrorClass::ListingErrorCodeFromException(E, u"EQVFTPProtocolReplyError",
                                                               u"ftp://host/dir", Last),
              C.Code)
        << C.Message;
    // With position 0, rfind can match only at the very start, so this checks that Last begins
    // with the message followed by " at ".
    EXPECT_EQ(Last.rfind(U(C.Message) + u" at ", 0), 0u) << U8(Last);
    EXPECT_NE(Last.find(u", CP:"), UnicodeString::npos) << U8(Last);
    const std::string Text = Log.Text();
    // Searching for both log lines as one string also proves that they are adjacent. For "HTTP
    // 404" the second one ends in "ERROR_PATH_NOT_FOUND (3)".
    EXPECT_NE(Text.find(std::string(" FindFirst: ftp://host/dir: Exception "
                                    "EQVFTPProtocolReplyError: \"") +
                        C.Message + "\"\n     -> returning " + C.Logged),
              std::string::npos)
        << Text;
  }
  ProtocolLoggingOn = WasOn;
}

} // namespace
