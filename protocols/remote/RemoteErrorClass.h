// Whether another attempt at a failed remote operation can help, and the
// listing's error code for a failure. Adapters report failures as exceptions
// carrying the server's own words; every decision here is a test for words
// in the message (upper-cased: only "a".."z" change), the one place that
// defines them. The classifiers never raise and never talk to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "SysUtils.h"

// Listing result codes (the Windows values the folder scanner understands).
constexpr int32_t ListingFileNotFound = 2;      // listed, nothing there
constexpr int32_t ListingPathNotFound = 3;      // the folder or file does not exist
constexpr int32_t ListingAccessDenied = 5;      // the server refused access
constexpr int32_t ListingNoMoreFiles = 18;      // no (further) entry
constexpr int32_t ListingNotConnected = 55;     // the adapter is not connected
constexpr int32_t ListingUnexpectedNetErr = 59; // any other failure

// The state of the remote traverser the classification reads.
class TRemoteErrorClass {
public:
  explicit TRemoteErrorClass(bool AMissingPathMayAppear = false)
      : MissingPathMayAppear(AMissingPathMayAppear) {}
  // The adapter's answer, never its number.
  explicit TRemoteErrorClass(int32_t) = delete;

  // The adapter's FTPMissingPathMayAppear: a missing path is then worth
  // another attempt while RetryAfterNoSuchFile is set.
  bool MissingPathMayAppear;
  // The make-path walk clears it while it runs; scanning threads read it
  // meanwhile.
  std::atomic<bool> RetryAfterNoSuchFile{true};

  // True when no further attempt is to be made. A stopped operation
  // (EQVFTPCanceled, or the engine's ENetAborted) is never tried again.
  bool MayNotRetryError(const std::exception& E) const;

  // The words the decisions read: a side's Reply (the server's words, never
  // the path the message names), else the message.
  static UnicodeString DecisionText(const std::exception& E);

  // "FORBIDDEN", "AUTHORIZ" or "DENIED" in the upper-cased text.
  static bool IsAccessDeniedText(const UnicodeString& Text);

  // A reply error worth another listing attempt: "connection", "Unable",
  // "understood", "no transfer" or "timeout" as written, or "426 CONNEC".
  static bool RetryableReplyWords(const std::exception& E);
  // A failure after which a listing reconnects.
  static bool ReconnectWords(const std::exception& E);

  // The listing's code for E: 5 for refused access, 3 for a missing path,
  // else 59. LastFTPError gets the message with the raising address and the
  // thread's checkpoint; with protocol logging on, the decision goes to the
  // thread's protocol log (and its run log when open) naming ShownPath (the
  // path without log-in) and ClassText.
  static int32_t ListingErrorCodeFromException(const std::exception& E,
                                               const UnicodeString& ClassText,
                                               const UnicodeString& ShownPath,
                                               UnicodeString& LastFTPError);
};

// Whether Word occurs in Text; a word that is a number counts only where no
// digit touches it ("505" is not in "5050 ms").
bool ContainsRemoteWord(const UnicodeString& Text, const char16_t* Word);
