/*
 * Judges a failed remote operation by its exception type, by the kind a side has given it and by
 * the words of its reply, and from that decides whether it may be repeated or which code a listing
 * returns. DecisionText supplies the words, and ContainsRemoteWord searches them with care for
 * reply codes inside longer numbers. The order of the tests matters, because one message can
 * contain words that point in opposite directions. MayNotRetryError also depends on two switches
 * that allow a missing path to be waited for.
 */
#include "RemoteErrorClass.h"

#include <initializer_list>

#include "Hex.h"
#include "LogWords.h"
#include "NetStream.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "SideErrors.h"
#include "SyncProtocolSharedTypes.h"
#include "TextFiles.h"

namespace {

bool IsDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}

// Case-sensitive, so text and words have to be in the same case; most callers pass upper case for
// both.
bool AnyWord(const UnicodeString& Text, std::initializer_list<const char16_t*> Words) {
  for (const char16_t* W : Words)
    if (ContainsRemoteWord(Text, W)) return true;
  return false;
}

} // namespace

// The digit test applies just to an end of the word that is itself a digit. "550" is found in
// "error 550:" but not in "5501 bytes"; "426 CONNECTION" is guarded at its front alone. An empty
// word is not found.
bool ContainsRemoteWord(const UnicodeString& Text, const char16_t* Word) {
  const UnicodeString W(Word);
  if (W.empty()) return false;
  // A reply code inside a longer number (a byte count, "5050 ms") is none.
  const bool DigitFirst = IsDigit(W.front()), DigitLast = IsDigit(W.back());
  // Goes on after a rejected hit, so in "1550 bytes, 550" the second one still counts.
  for (size_t At = Text.find(W); At != UnicodeString::npos; At = Text.find(W, At + 1)) {
    const size_t End = At + W.size();
    if (DigitFirst && At > 0 && IsDigit(Text[At - 1])) continue;
    if (DigitLast && End < Text.size() && IsDigit(Text[End])) continue;
    return true;
  }
  return false;
}

// For a side error only the reply is searched, so words in the rest of its message do not sway the
// decision.
UnicodeString TRemoteErrorClass::DecisionText(const std::exception& E) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) return S->Reply;
  return ExceptionMessage(E);
}

// True means do not repeat. Types come first, then the side's own kind, then the words.
bool TRemoteErrorClass::MayNotRetryError(const std::exception& E) const {
  // A stop asked for ("Operation abgebrochen") carries none of the words.
  if (dynamic_cast<const EQVFTPCanceled*>(&E) || dynamic_cast<const ENetAborted*>(&E)) return true;
  if (dynamic_cast<const EFolderDoesNotExist*>(&E)) return false;
  const bool MayAppear = MissingPathMayAppear;
  // The side has judged the failure already; its words can only add a no.
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) {
    // Waiting for a missing path takes both switches: MissingPathMayAppear of this object and the
    // global RetryAfterNoSuchFile.
    if (S->Kind == TSideErrorKind::NotFound && MayAppear && RetryAfterNoSuchFile.load())
      return false;
    // A kind other than Retry settles it. Retry itself is not yet a yes: the words below can still
    // forbid the repeat.
    if (S->Kind != TSideErrorKind::Retry) return true;
  }
  const UnicodeString U = UpperCase(DecisionText(E));
  // Has to come before the word lists: "426 Connection closed; transfer aborted" also contains
  // ABORT and would otherwise count as final.
  if (ContainsRemoteWord(U, u"426 CONNECTION")) return false;
  if (!(MayAppear && RetryAfterNoSuchFile.load()) &&
      AnyWord(U, {u"NO SUCH", u"NOT FOUND", u"TOO LONG", u"NOT EXIST"}))
    return true;
  if (AnyWord(U, {u"NOT SUPPORT", u"DONOTRETRY"})) return true;
  // The class itself, not its tree: a descendant of the no-retry class is
  // judged by its words.
  if (IsDoNotRetryError(E)) return true;
  if (AnyWord(U, {u"404", u"505", u"550", u"REDIRECTION", u"CANCEL", u"NOT ALLOWED", u"ABORT",
                  u"ILLEGAL"}))
    return true;
  return IsAccessDeniedText(U);
}

// Converts to upper case itself, so callers may pass text in either form.
bool TRemoteErrorClass::IsAccessDeniedText(const UnicodeString& Text) {
  return AnyWord(UpperCase(Text), {u"FORBIDDEN", u"AUTHORIZ", u"DENIED"});
}

// Compares in the case given here, so "Unable" matches and "unable" does not; just the 426 reply
// is looked for regardless of case.
bool TRemoteErrorClass::RetryableReplyWords(const std::exception& E) {
  const UnicodeString M = DecisionText(E);
  return AnyWord(M, {u"connection", u"Unable", u"understood", u"no transfer", u"timeout"}) ||
         ContainsRemoteWord(UpperCase(M), u"426 CONNEC");
}

// Wider than RetryableReplyWords and regardless of case. It also matches CANCEL, ABORT and
// DONOTRETRY, for which MayNotRetryError can refuse a repeat, so a true here is no permission to
// retry.
bool TRemoteErrorClass::ReconnectWords(const std::exception& E) {
  const UnicodeString M = DecisionText(E);
  const UnicodeString U = UpperCase(M);
  return AnyWord(U, {u"UNABLE", u"UNDERSTOOD", u"TIMEOUT", u"REDIRECTION", u"CANCEL", u"ABORT",
                     u"STREAM", u"TRUNCATED", u"DONOTRETRY"}) ||
         IsDoNotRetryError(E) || AnyWord(U, {u"FAILED", u"ERROR", u"ILLEGAL"}) ||
         IsAccessDeniedText(M) || ContainsRemoteWord(U, u"CONNECTION");
}

// Returns the listing's error code and puts the full message, with address and checkpoint, into
// LastFTPError. The code is chosen from DecisionText, not from that message.
int32_t TRemoteErrorClass::ListingErrorCodeFromException(const std::exception& E,
                                                         const UnicodeString& ClassText,
                                                         const UnicodeString& ShownPath,
                                                         UnicodeString& LastFTPError) {
  const UnicodeString M = ExceptionMessage(E);
  LastFTPError = M + u" at " + LongToHexText3(ExceptionRelativeAddress(E)) + u", CP:" +
                 CurrentCheckpointText();
  // Stays in force when neither a refusal nor a missing path is recognised.
  int32_t R = ListingUnexpectedNetErr;
  const char16_t* Name = u"ERROR_UNEXP_NET_ERR";
  const auto* S = dynamic_cast<const ESideError*>(&E);
  const UnicodeString W = DecisionText(E);
  // A side that looked tells missing from refused; a "550" alone never
  // makes a refused folder read as gone.
  if ((S && S->Kind == TSideErrorKind::Refused) || IsAccessDeniedText(W)) {
    R = ListingAccessDenied;
    Name = u"ERROR_ACCESS_DENIED";
  } else if (S ? S->Kind == TSideErrorKind::NotFound
               : AnyWord(UpperCase(W), {u"NO SUCH", u"NOT FOUND", u"404", u"550"})) {
    R = ListingPathNotFound;
    Name = u"ERROR_PATH_NOT_FOUND";
  }
  // Logging has no influence on the code returned.
  if (ProtocolLoggingOn.load() && EnsureThreadProtocolLog()) {
    const UnicodeString Line = TimeStamp() + u" FindFirst: " + ShownPath + u": Exception " +
                               ClassText + u": \"" + M + u"\"" + sLineBreak +
                               u"     -> returning " + Name + u" (" + IntToStr(R) + u")";
    ThreadProtocolLog().Writeln(Line);
    ThreadProtocolLog().IOResult();
    ThreadLogLine(Line);
  }
  return R;
}
