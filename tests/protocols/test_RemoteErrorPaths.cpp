// A side's failure names the path it failed on; the retry decision and the
// listing code must follow the server's words and the side's kind, never
// words that happen to be in a file or folder name.
#include <gtest/gtest.h>

#include "RemoteErrorClass.h"
#include "SideErrors.h"
#include "Units/UnitsTestSupport.h"

namespace {

struct TPathCase {
  TSideErrorKind Kind;
  const char* Message; // as the adapter raises it: the path, then the words
  const char* Reply;   // the server's words alone
  bool MayNotRetry;
  int32_t ListingCode;
};

TEST(RemoteErrorPaths, NamesInTheMessageDoNotDecide) {
  const TPathCase Cases[] = {
      // Passing failures on paths that hold reply codes and refusal words.
      {TSideErrorKind::Retry, "/pub/550.jpg: FTP: the server closed the control connection",
       "FTP: the server closed the control connection", false, ListingUnexpectedNetErr},
      {TSideErrorKind::Retry, "/Access Denied/a.txt: FTP: CWD /Access Denied: 421 Timeout.",
       "421 Timeout.", false, ListingUnexpectedNetErr},
      {TSideErrorKind::Retry, "/Not Found/b: Read: the connection is closed",
       "Read: the connection is closed", false, ListingUnexpectedNetErr},
      // A missing folder whose name speaks of refusal is missing.
      {TSideErrorKind::NotFound,
       "Not found: /Forbidden/c: FTP: CWD /Forbidden/c: 550 Failed to change directory.",
       "550 Failed to change directory.", true, ListingPathNotFound},
      // A refused folder is refused, even where the server says only "550".
      {TSideErrorKind::Refused,
       "Access denied: /No such/d: FTP: LIST -a: 550 Failed to change directory.",
       "550 Failed to change directory.", true, ListingAccessDenied},
      {TSideErrorKind::Refused, "/e: FTP: the server could not read the folder: 550 Can't open",
       "550 Can't open", true, ListingAccessDenied},
      // The server's own words still count.
      {TSideErrorKind::Retry, "/f: FTP: RETR /f: 421 Transfer aborted by administrator",
       "421 Transfer aborted by administrator", true, ListingUnexpectedNetErr},
  };
  const TRemoteErrorClass Class(false);
  for (const TPathCase& C : Cases) {
    ESideError E(C.Kind, U(C.Message), 0);
    E.Reply = U(C.Reply);
    EXPECT_EQ(Class.MayNotRetryError(E), C.MayNotRetry) << C.Message;
    UnicodeString Last;
    EXPECT_EQ(TRemoteErrorClass::ListingErrorCodeFromException(E, u"ESideError", u"/x", Last),
              C.ListingCode)
        << C.Message;
    // What is shown keeps the whole message.
    EXPECT_EQ(Last.rfind(U(C.Message), 0), 0u) << U8(Last);
  }
}

// A side that says nothing beyond its kind is judged by the kind.
TEST(RemoteErrorPaths, KindAloneDecides) {
  // FTP, and SFTP whose missing paths may appear later.
  const TRemoteErrorClass Ftp(false), Sftp(true);
  const ESideError Passing(TSideErrorKind::Retry, u"/550/DENIED: not connected", 55);
  EXPECT_FALSE(Ftp.MayNotRetryError(Passing));
  const ESideError Full(TSideErrorKind::Full, u"/a: 452 Insufficient storage", 112);
  EXPECT_TRUE(Ftp.MayNotRetryError(Full));
  const ESideError Missing(TSideErrorKind::NotFound, u"/a", 3);
  EXPECT_TRUE(Ftp.MayNotRetryError(Missing));
  // SFTP servers report a path as missing for a moment after it was made.
  EXPECT_FALSE(Sftp.MayNotRetryError(Missing));
}

} // namespace
