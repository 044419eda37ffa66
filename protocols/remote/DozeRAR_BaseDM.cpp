/*
 * Supplies the shared half of a remote-protocol adapter: operations that need a real protocol
 * throw "Abstract Error", while the rest are built on top of them. Size and time queries narrow
 * down to one combined query, and their exception-free forms try that first and then go through
 * the folder traverser. Status, progress and abort requests are handed to the same traverser,
 * which may be absent. Keys that cannot be stored are collected under a lock until a caller takes
 * the list. Free functions at the end swap the characters of a name's query part and test-read a
 * source stream before use.
 */
#include "DozeRAR_BaseDM.h"

#include <algorithm>
#include <vector>

#include "BasicsPaths.h"
#include "DozeRARTraverser.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"

// Each thread has its own copy of these two flags, so a value set on one thread is not seen by
// work running on another.
thread_local bool ThreadCloudCacheNotAllowed = false;
thread_local bool ThreadCloudFreshRead = false;

namespace {

// The noreturn mark is what lets the non-void stubs below end without a return statement.
[[noreturn]] void AbstractError() {
  throw Exception(u"Abstract Error");
}

bool ProtocolLog() {
  return EnsureThreadProtocolLog();
}

void ProtocolLogLine(const UnicodeString& Line) {
  if (ProtocolLog()) ThreadProtocolLog().Writeln(Line);
}

} // namespace

TdmDozeRAR_Base::TdmDozeRAR_Base() {
  // Text that is not a number, an absent setting included, gives level 0.
  MinRecursionLevel =
      AnsiStrToIntDef(WideToUTF8(Trim(ReadSettingString(u"MinRecursionLevel", u"Main"))), 0);
}

TdmDozeRAR_Base::~TdmDozeRAR_Base() = default;

// ---- abstract operations ----

void TdmDozeRAR_Base::GetOneListing(const AnsiString&, bool, bool, const AnsiString&,
                                    const UnicodeString&) {
  AbstractError();
}
TQVFTPListItems* TdmDozeRAR_Base::FTPDirectoryListing() {
  AbstractError();
}
void TdmDozeRAR_Base::FTPChangeDir(const AnsiString&) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPListDirectory(const AnsiString&, uint32_t, bool, bool, bool, bool) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPSetParameters(const TFTPConnectParameters&, TFTPSettings&, bool&) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPConnect(int32_t, bool, bool) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPDisconnect() {
  AbstractError();
}
bool TdmDozeRAR_Base::FTPConnected() {
  AbstractError();
}
AnsiString TdmDozeRAR_Base::FTPRetrieveCurrentDir() {
  AbstractError();
}
void TdmDozeRAR_Base::FTPDelete(const AnsiString&) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPMakeDir(const AnsiString&) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPRemoveDir(const AnsiString&) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPRename(const AnsiString&, const AnsiString&, const TFileTime*,
                                const TFileTime*) {
  AbstractError();
}
// The size and time queries further down end in this call, so an adapter that supplies it gets
// them as well.
int64_t TdmDozeRAR_Base::FTPGetSizeAndTimestampAndDirAttr(const AnsiString&, TDateTime&, bool&) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPGet(const AnsiString&, TStream*, bool) {
  AbstractError();
}
// The file got into the local file ADestFile, made anew; one there
// already is refused unless ACanOverwrite.
void TdmDozeRAR_Base::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                             bool ACanOverwrite, bool AResume) {
  // The test has to come before the stream is opened, because fmCreate empties a file that is
  // already there.
  if (!ACanOverwrite && FileExistsLong(ADestFile))
    throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  TFileStream Dest(ADestFile, fmCreate);
  // Passing a stream pointer selects the stream overload, which does the actual transfer.
  FTPGet(ASourceFile, &Dest, AResume);
}
void TdmDozeRAR_Base::FTPPut(TStream*, const TFileTime*, const TFileTime*, const AnsiString&,
                             const AnsiString&, int64_t, int64_t, TDateTime*) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                             const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                             const AnsiString& AnActualExistingDestFile, int64_t SourceSize,
                             int64_t AAppend, TDateTime* UploadedTimestamp) {
  // Work is announced before the source is opened, so the traverser has already been told when
  // opening fails.
  if (FilePutBeginsWork) NotifyFTPWorkBegin(0, false);
  // Other programs may still read the source during the upload, but not write to it, so its
  // content cannot shift under the transfer.
  TFileStream Source(ASourceFile, fmOpenRead | fmShareDenyWrite);
  FTPPut(&Source, timestamp, creationtimestamp, ADestFile, AnActualExistingDestFile, SourceSize,
         AAppend, UploadedTimestamp);
}
void TdmDozeRAR_Base::FTPPutWindow(std::vector<TPutWindowFile>&) {
  AbstractError();
}

void TdmDozeRAR_Base::FTPPutSlices(TStream*, const AnsiString&, TQVSliceUpdate&) {
  AbstractError();
}
int64_t TdmDozeRAR_Base::FTPGetRange(const AnsiString&, int64_t, int64_t, TStream*) {
  AbstractError();
}
void TdmDozeRAR_Base::FTPAbort() {
  AbstractError();
}
int32_t TdmDozeRAR_Base::FTPRecvBufferSize() {
  AbstractError();
}
void TdmDozeRAR_Base::SetFTPTimeout(int32_t) {
  AbstractError();
}
bool TdmDozeRAR_Base::FTPReportsSeconds() {
  AbstractError();
}
TMD5 TdmDozeRAR_Base::GetMD5(const AnsiString&) {
  AbstractError();
}

// ---- operations with a default ----

bool TdmDozeRAR_Base::FTPListingIsRecursive() {
  return RecursiveListingDetected;
}

// The time is fetched along with the size and thrown away; there is no cheaper query at this
// level.
int64_t TdmDozeRAR_Base::FTPGetFileSize(const AnsiString& ASourceFile) {
  TDateTime T = 0;
  return FTPGetSizeAndTimestamp(ASourceFile, T);
}
bool TdmDozeRAR_Base::FTPCanGetSize() {
  return FTPCanGetSizeAndTimestamp();
}
int64_t TdmDozeRAR_Base::FTPGetSizeAndTimestamp(const AnsiString& ASourceFile,
                                                TDateTime& Timestamp) {
  bool Dir = false;
  return FTPGetSizeAndTimestampAndDirAttr(ASourceFile, Timestamp, Dir);
}
bool TdmDozeRAR_Base::FTPCanGetSizeAndTimestamp() {
  return FTPCanGetSizeAndTimestampAndDirAttr();
}
// The size and the folder flag are dropped. The result stays 0 when the query returns without
// setting a time.
TDateTime TdmDozeRAR_Base::FTPTimestampOfFile(const AnsiString& Path) {
  TDateTime T = 0;
  bool Dir = false;
  FTPGetSizeAndTimestampAndDirAttr(Path, T, Dir);
  return T;
}

namespace {

// The second step of the exception-free size queries: a size query relative
// to the current remote folder, through the traverser.
int64_t SizeThroughTraverser(TdmDozeRAR_Base& A, const AnsiString& ASourceFile, bool WithTime,
                             TDateTime* Timestamp) {
  tQVFTPFolderTraverse* T = A.Traverser();
  // -1 stands for an unknown size throughout this function.
  if (!T) return -1;
  int64_t Result = -1;
  try {
    // The query that failed before this one may have cost the connection, so it is checked before
    // anything is sent.
    T->CheckConnection();
    const UnicodeString Name = UTF8ToWide(ASourceFile);
    const size_t Slash = Name.rfind(u'/');
    // Only the last step of the path is passed on: "a/b/c.txt" asks for "c.txt". The current
    // remote folder must therefore be the one that holds the file.
    Result = T->TravGetFileSize(Slash == UnicodeString::npos ? Name : Name.substr(Slash + 1),
                                WithTime, false, true, 5, 0);
    // The caller's Timestamp is left untouched unless a size was found, so it must not be read
    // after a result of -1.
    if (WithTime && Result >= 0 && Timestamp)
      *Timestamp = RemoteFileTimeToDateTime(T->LastFileTime());
  } catch (const std::exception& E) {
    ThreadLogLine(u"Exception checking the destination file size for " + UTF8ToWide(ASourceFile) +
                  u": " + ExceptionMessage(E));
    T->CheckConnection();
  }
  return Result;
}

} // namespace

int64_t TdmDozeRAR_Base::FTPGetFileSizeNoExcept(const AnsiString& ASourceFile) {
  try {
    // Only an exception leads on to the traverser. A negative size returned normally goes straight
    // back to the caller.
    return FTPGetFileSize(ASourceFile);
  } catch (const std::exception& E) {
    ThreadLogLine(u"Exception checking the file size for " + UTF8ToWide(ASourceFile) + u": " +
                  ExceptionMessage(E));
  }
  return SizeThroughTraverser(*this, ASourceFile, false, nullptr);
}

int64_t TdmDozeRAR_Base::FTPGetSizeAndTimestampNoExcept(const AnsiString& ASourceFile,
                                                        TDateTime& Timestamp) {
  try {
    return FTPGetSizeAndTimestamp(ASourceFile, Timestamp);
  } catch (const std::exception& E) {
    ThreadLogLine(u"Exception checking the file size for " + UTF8ToWide(ASourceFile) + u": " +
                  ExceptionMessage(E));
  }
  return SizeThroughTraverser(*this, ASourceFile, true, &Timestamp);
}

void TdmDozeRAR_Base::FTPRecover() {
  if (ProtocolLog())
    ThreadProtocolLog().Writeln(u"TdmDozeRAR_Base.FTPRecover: FTPConnected=" +
                                UnicodeString(FTPConnected() ? u"TRUE" : u"FALSE"));
  // A live connection is kept as it is, which makes repeated calls cheap and harmless to the
  // session.
  if (FTPConnected()) return;
  // Fixed here: it does not follow the configured time-out.
  FTPConnect(20000, true, false);
  ProtocolLogLine(u"TdmDozeRAR_Base.FTPRecover: after FTPConnect call");
}

bool TdmDozeRAR_Base::CheckFilenameAgainstCharacterEncoding(const UnicodeString& fn) {
  if (NamesAreUTF8()) return true;
  // Composing first matters: "e" followed by a combining acute accent becomes the single character
  // U+00E9, which fits in one byte, whereas the two-character form would fail the test.
  const UnicodeString N = NormalizeUnicodeNFC(fn);
  // A character with no 8-bit form does not survive the trip there and back, so the comparison
  // fails for it.
  return Latin1ToWide(WideToLatin1(N)) == N;
}

bool TdmDozeRAR_Base::SetTimestampSaying(const AnsiString& aFileName, TFileTime timestamp,
                                         TFileTime creationtimestamp, UnicodeString& Why) {
  // A refusal that made the adapter stop trying stays its reason.
  if (FTPSetTimestamp(aFileName, timestamp, creationtimestamp)) {
    // Cleared on success so that an old refusal is not given as the reason for a later, unrelated
    // failure. Why is written only when the result is false.
    TimestampRefusal.clear();
    return true;
  }
  Why = TimestampRefusal.empty() ? UnicodeString(u"the server gave no reason") : TimestampRefusal;
  return false;
}
// An empty result means the key can be held as a path; otherwise the text says why not. One
// trailing slash is allowed, so "a/b/" passes, while "a//b", "/a", "a//" and an empty key are each
// refused for an empty step.
UnicodeString TdmDozeRAR_Base::WhyNoFolderCanHold(const AnsiString& Key, bool Folder,
                                                  int64_t Size) {
  AnsiString Steps = Key;
  if (!Steps.empty() && Steps.back() == '/') {
    Steps.pop_back();
    // A file's empty marker of its folder is the folder; with data it is
    // a file no folder can hold beside the folder of the same name.
    if (!Folder && Size > 0) return u"data under a name that ends in \"/\"";
  }
  for (size_t At = 0;;) {
    const size_t Slash = Steps.find('/', At);
    // For "a/b" the steps are "a" and then "b". The last one has no slash after it and runs to the
    // end of the text.
    const AnsiString Step =
        Steps.substr(At, Slash == AnsiString::npos ? AnsiString::npos : Slash - At);
    if (Step.empty()) return u"an empty step, \"//\"";
    if (Step == ".") return u"a step \".\"";
    if (Step == "..") return u"a step \"..\"";
    // Tested after the three checks, so the last step is judged like the others before the key is
    // accepted.
    if (Slash == AnsiString::npos) return UnicodeString();
    At = Slash + 1;
  }
}

void TdmDozeRAR_Base::PassOver(const AnsiString& Key, bool Folder, const UnicodeString& Why) {
  {
    std::lock_guard<std::mutex> G(PassedOverLock);
    // Entering the key here claims it: a second call for the same key, from this or another
    // thread, returns at once and the first reason stands.
    if (!PassedOverSeen.insert(Key).second) return;
  }
  // The lock is not held while the keys below are fetched. That may take long, and the mutex
  // cannot be locked twice by one thread.
  std::vector<AnsiString> Keys;
  if (Folder) {
    // Bounded: a folder of many is named by its first ones and itself.
    constexpr int32_t NamedAtMost = 100;
    // One more than the limit is requested to tell a full list from a cut one. With 100 keys
    // below, just those are named; with 101 or more, the first 100 and the folder itself; with
    // none, the folder alone.
    Keys = KeysBelow(Key, NamedAtMost + 1);
    const bool Cut = int32_t(Keys.size()) > NamedAtMost;
    if (Cut) Keys.resize(NamedAtMost);
    if (Keys.empty() || Cut) Keys.push_back(Key);
  } else {
    Keys.push_back(Key);
  }
  std::lock_guard<std::mutex> G(PassedOverLock);
  for (const AnsiString& K : Keys) {
    // Key was entered in PassedOverSeen at the start, so without the exception for it the folder
    // or file itself would be skipped as a duplicate.
    if (K != Key && !PassedOverSeen.insert(K).second) continue;
    PassedOver.emplace_back(UTF8DecodeLenient(K), Why);
  }
}

std::vector<std::pair<UnicodeString, UnicodeString>> TdmDozeRAR_Base::TakePassedOver() {
  std::lock_guard<std::mutex> G(PassedOverLock);
  std::vector<std::pair<UnicodeString, UnicodeString>> Out;
  // The swap leaves the list empty for the next round. PassedOverSeen is not touched, so a key
  // handed out here is not collected again while it remains in that set.
  Out.swap(PassedOver);
  return Out;
}

void TdmDozeRAR_Base::ClearKnownFoldersCache() {
  // Does nothing when there is no traverser or when the hook is not set.
  if (tQVFTPFolderTraverse* T = Traverser(); T && T->RunHooks.ClearKnownFolders)
    T->RunHooks.ClearKnownFolders();
}
AnsiString TdmDozeRAR_Base::CleanFullISOTimestamps(const AnsiString& Info) {
  return Info;
}

// ---- notifications ----

tQVFTPFolderTraverse* TdmDozeRAR_Base::Traverser() const {
  // The cast makes no check at run time, so TheFTPTraverser must hold either a
  // tQVFTPFolderTraverse or null. Callers have to test the result for null.
  return static_cast<tQVFTPFolderTraverse*>(TheFTPTraverser);
}

TFileCopyClass* TdmDozeRAR_Base::theCopier() const {
  return Traverser() ? Traverser()->Copier : nullptr;
}

void TdmDozeRAR_Base::Log(const std::string& Line) const {
  // ProtocolLoggingOn comes first, so the thread's log is not even requested while logging is off.
  // ProtocolLogLine above does not look at that flag.
  if (ProtocolLoggingOn && EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(UTF8Encode(TimeStamp()) + " " + Line);
}

void TdmDozeRAR_Base::NotifyFTPStatus(const UnicodeString& AStatusText, bool CanProcessMessages) {
  // Written before the traverser is looked up, so the status reaches the log even when nobody is
  // there to show it.
  ProtocolLogLine(u"Status: " + AStatusText);
  if (tQVFTPFolderTraverse* T = Traverser()) T->NotifyFTPStatus(AStatusText, CanProcessMessages);
}

void TdmDozeRAR_Base::NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom,
                                    bool CanProcessMessages) {
  if (tQVFTPFolderTraverse* T = Traverser())
    T->NotifyFTPWork(AWorkCount, AResumedFrom, CanProcessMessages);
}

void TdmDozeRAR_Base::NotifyFTPWorkBegin(int64_t ResumedAt, bool) {
  // Never with message processing: the adapter is in the middle of a call.
  if (tQVFTPFolderTraverse* T = Traverser()) T->NotifyFTPWorkBegin(ResumedAt, false);
}

bool TdmDozeRAR_Base::EnquireAbort() {
  tQVFTPFolderTraverse* T = Traverser();
  // Without a traverser the answer is false and the work simply goes on.
  return T && T->EnquireAborting();
}

// ---- names ----

UnicodeString TdmDozeRAR_Base::Raw2Wide(const AnsiString& raw) const {
  // Bytes that are not UTF-8 are read in the 8-bit code page, never dropped.
  if (NamesAreUTF8() && IsValidUTF8(raw.data(), raw.size())) return UTF8ToWide(raw);
  // Reached for 8-bit sessions and for malformed names in UTF-8 sessions: a lone byte E9 there
  // becomes U+00E9.
  return Latin1ToWide(raw);
}

AnsiString TdmDozeRAR_Base::Wide2Raw(const UnicodeString& wd) const {
  return NamesAreUTF8() ? AnsiString(WideToUTF8(wd)) : WideToLatin1(wd);
}

bool TdmDozeRAR_Base::PresentInDirectoryListing(const UnicodeString& AName, bool Additional) const {
  const TQVFTPListItems* L = Additional ? AdditionalItems.get() : DirectoryListing.get();
  if (!L) return false;
  const UnicodeString Encoded = UpperCaseUnlessCaseSensitive(EncodeQueryPartOfName(AName));
  for (int32_t I = 0; I < L->Count(); ++I) {
    const UnicodeString N = L->GetItems(I)->UnicodeFileName();
    if (N == AName || UpperCaseUnlessCaseSensitive(N) == Encoded) return true;
  }
  return false;
}

// Recognises a server by its feature list. One of the two blocks must occur unbroken, in this
// order and letter case; a single extra line in the middle defeats the match. Spaces are ignored,
// but line breaks are not and must be CR LF.
bool TdmDozeRAR_Base::IsGene6(const std::string& Features) {
  auto NoBlanks = [](std::string S) {
    S.erase(std::remove(S.begin(), S.end(), ' '), S.end());
    return S;
  };
  static const char* const First[] = {"AUTH TLS",
                                      "CLNT",
                                      "EPRT",
                                      "EPSV",
                                      "MDTM",
                                      "MLST type*;size*;created;modify*;",
                                      "PASV",
                                      "PBSZ",
                                      "PROT",
                                      "REST STREAM",
                                      "SIZE",
                                      "SSCN",
                                      "TVFS",
                                      "UTF8",
                                      "XCRC \"filename\" SP EP",
                                      "XMD5 \"filename\" SP EP"};
  // Compared as one block, so adding, removing or reordering an entry changes which servers match.
  static const char* const Second[] = {"AUTH TLS",
                                       "CCC",
                                       "CLNT",
                                       "CPSV",
                                       "EPRT",
                                       "EPSV",
                                       "MDTM",
                                       "MFCT",
                                       "MFMT",
                                       "MLST type*;size*;create;modify*;",
                                       "MODE Z",
                                       "PASV",
                                       "PBSZ",
                                       "PROT",
                                       "REST STREAM",
                                       "SIZE",
                                       "SSCN",
                                       "TVFS",
                                       "UTF8",
                                       "XCRC \"filename\" SP EP",
                                       "XMD5 \"filename\" SP EP",
                                       "XSHA1 \"filename\" SP EP"};
  auto Joined = [](const char* const* B, const char* const* E, const char* Break) {
    std::string S;
    // The break goes between lines only, so the block may be followed by further features or by
    // the end of the text.
    for (const char* const* L = B; L != E; ++L)
      S += (L == B ? "" : Break) + std::string(*L);
    return S;
  };
  const std::string F = NoBlanks(Features);
  const std::string A = NoBlanks(Joined(std::begin(First), std::end(First), "\r\n"));
  // The blank after the line break is stripped again by NoBlanks, so both blocks end up joined by
  // a bare CR LF.
  const std::string B = NoBlanks(Joined(std::begin(Second), std::end(Second), "\r\n "));
  return F.find(A) != std::string::npos || F.find(B) != std::string::npos;
}

// ---- helpers ----

namespace {

UnicodeString ReplaceFrom(const UnicodeString& Name, char16_t Start,
                          const std::vector<std::pair<char16_t, char16_t>>& Pairs) {
  // Start marks where the query part begins. What precedes it is kept, and a name without it is
  // returned unchanged.
  const size_t At = Name.find(Start);
  if (At == UnicodeString::npos) return Name;
  UnicodeString R = Name;
  for (size_t I = At; I < R.size(); ++I)
    for (const auto& [From, To] : Pairs)
      if (R[I] == From) {
        R[I] = To;
        // Stops after one replacement, so a character just written is not run through the
        // remaining pairs.
        break;
      }
  return R;
}

} // namespace

UnicodeString EncodeQueryPartOfName(const UnicodeString& name) {
  return ReplaceFrom(name, u'?', {{u'?', u'\u00BF'}, {u'/', u'\u00B4'}, {u':', u'\u00B7'}});
}

UnicodeString DecodeQueryPartFromFileName(const UnicodeString& name) {
  // The pairs mirror those of EncodeQueryPartOfName, and the two tables must be changed together
  // or names will not decode to what they were.
  return ReplaceFrom(name, u'\u00BF', {{u'\u00BF', u'?'}, {u'\u00B4', u'/'}, {u'\u00B7', u':'}});
}

AnsiString EncodeQueryPartOfRawName(const AnsiString& name, bool UTF8) {
  const UnicodeString W = UTF8 ? UTF8ToWide(name) : Latin1ToWide(name);
  // The three substitutes also exist in Latin-1, as BF, B4 and B7, so the encoded name can be
  // written back in either form.
  const UnicodeString E = EncodeQueryPartOfName(W);
  return UTF8 ? AnsiString(WideToUTF8(E)) : WideToLatin1(E);
}

AnsiString DecodeQueryPartOfRawName(const AnsiString& name, bool UTF8) {
  // UTF8 governs both the reading and the writing of the bytes, so it must match the way the name
  // was encoded.
  const UnicodeString W = UTF8 ? UTF8ToWide(name) : Latin1ToWide(name);
  const UnicodeString D = DecodeQueryPartFromFileName(W);
  return UTF8 ? AnsiString(WideToUTF8(D)) : WideToLatin1(D);
}

void VerifySourceStreamReadable(TStream& source) {
  const int64_t Pos = source.Position();
  const int64_t Size = source.Size();
  // At most 100000 bytes are tried, which also keeps the count within the 32-bit argument of Read.
  // An empty stream passes without a read.
  const int64_t N = std::min<int64_t>(100000, Size);
  if (N <= 0) return;
  // Steps back when too little is left to read. With a size of 250000 and a position of 200000
  // only 50000 bytes remain, so the test reads from 150000.
  if (Size - Pos < N) source.SetPosition(Size - N);
  std::vector<char> Buf(static_cast<size_t>(N));
  // A short read counts as failure, since the range was chosen to lie wholly inside the stream.
  // The error text is fetched at once, before another call can replace it.
  if (source.Read(Buf.data(), int32_t(N)) < N)
    throw EQVFTPAccessDenied(u"CANNOT OPEN SOURCE FILE: " + LastErrorText());
  // The caller's position is put back, so an upload that resumes part way still starts where it
  // was set.
  source.SetPosition(Pos);
}
