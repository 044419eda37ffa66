/*
 * Holds the process-wide callback table, a copy of the settings block and the thread flags that
 * steer the abort checks. The free functions turn a callback's byte answer into a bool, a queued
 * folder or an EQVFTPCanceled, and treat an empty callback as no objection. The base class
 * supplies size queries that end in one virtual method of the derived class, a reconnect helper,
 * and notifications sent under the object's Tag. The table is read without a lock, so
 * SetExternalProtocolCallbacks has to finish before other threads start work.
 */
#include "ExternalProtocolBase.h"

#include <cstring>

#include "BasicsPaths.h"
#include "CloudHost.h"
#include "CloudItems.h"
#include "CloudStorage.h"
#include "DozeRAR_BaseDM.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVUtilsConfig.h"
#include "QVWideStrings.h"
#include "QVGlobal.h"

namespace {

TExternalCallbacks Callbacks;
QVExtGlobalSettings GlobalSettings{};

} // namespace

thread_local void* ThreadCurrentAdapter = nullptr;
thread_local bool ThreadNoAbort = false;
thread_local bool ThreadFolderUsageRefused = false;

// Both blocks are copied, so the caller's own structs may go away afterwards; what the copied
// pointers refer to must stay alive as long as it is used.
void SetExternalProtocolCallbacks(const TExternalCallbacks& C, const QVExtGlobalSettings& S) {
  Callbacks = C;
  std::memcpy(&GlobalSettings, &S, sizeof GlobalSettings);
}

const TExternalCallbacks& ExternalProtocolCallbacks() {
  return Callbacks;
}
const QVExtGlobalSettings& ExternalProtocolGlobalSettings() {
  return GlobalSettings;
}

bool HostSelectsFolder(const TCustomCloudStorage& Drive, const UnicodeString& Path) {
  const TExternalCallbacks& CB = ExternalProtocolCallbacks();
  void* Tag = TCloudHost::ThreadAdapter ? TCloudHost::ThreadAdapter() : nullptr;
  return !CB.FolderSelected || !Tag ||
         CB.FolderSelected(Tag, Drive.StripBaseFolder(Path).c_str()) != 0;
}

void QueueSelectedSubfolder(TCustomCloudStorage& Drive, TCustomCloudItem* It,
                            const UnicodeString& Path, std::vector<TCustomCloudItem*>& Subfolders) {
  // A folder the host leaves out gets its collection too; only the queueing, and with it the
  // descent, depends on the answer.
  if (!It->Folder()) It->AllocateFolder(&Drive);
  if (HostSelectsFolder(Drive, Path)) Subfolders.push_back(It);
}

bool HostAbortRequested() {
  return !ThreadNoAbort && HostStopRequested();
}

bool HostStopRequested() {
  // A thread that works for no adapter has nobody to ask and simply goes on.
  if (!Callbacks.EnquireAbort || !ThreadCurrentAdapter) return false;
  return Callbacks.EnquireAbort(ThreadCurrentAdapter) != 0;
}

void RaiseIfAbortingHook(const UnicodeString& Place) {
  if (!ThreadNoAbort && HostAbortRequested()) throw EQVFTPCanceled(u"Aborting (" + Place + u")");
  Checkpoint(ShortString(WideToUTF8(Place)));
}

void CheckSourceStreamReadable(TStream& Source) {
  VerifySourceStreamReadable(Source);
}

TExternalProtocolBaseClass::TExternalProtocolBaseClass(void* AOwner) : Tag(AOwner) {}

TExternalProtocolBaseClass::~TExternalProtocolBaseClass() = default;

int64_t TExternalProtocolBaseClass::FTPGetFileSize(const AnsiString& ASourceFile) {
  TDateTime T = 0;
  // The time is fetched and dropped. This call and FTPGetSizeAndTimestamp both end in
  // FTPGetSizeAndTimestampAndDirAttr unless overridden, so its negative answers reach the caller
  // unchanged.
  return FTPGetSizeAndTimestamp(ASourceFile, T);
}

int64_t TExternalProtocolBaseClass::FTPGetSizeAndTimestamp(const AnsiString& ASourceFile,
                                                           TDateTime& Timestamp) {
  bool Folder = false;
  return FTPGetSizeAndTimestampAndDirAttr(ASourceFile, Timestamp, Folder);
}

void TExternalProtocolBaseClass::FTPRecover() {
  if (EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(u"TExternalProtocolBaseClass.FTPRecover: FTPConnected=" +
                                UnicodeString(FTPConnected() ? u"True" : u"False"));
  if (FTPConnected()) return;
  FTPConnect(20000, true, false);
  if (EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(u"TExternalProtocolBaseClass.FTPRecover: after FTPConnect call");
}

void TExternalProtocolBaseClass::NotifyFTPStatus(const UnicodeString& AStatusText,
                                                 bool CanProcessMessages) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(u"Status: " + AStatusText);
  if (Callbacks.NotifyStatus)
    Callbacks.NotifyStatus(Tag, AStatusText.c_str(), 0, CanProcessMessages ? 1 : 0);
}

void TExternalProtocolBaseClass::NotifyLog(const UnicodeString& Text) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(TimeStamp() + u": " + Text);
  if (Callbacks.NotifyStatus) {
    const UnicodeString Line =
        DateTimeToStr(Now()) + u" " + UTF8ToWide(ProtocolName) + u": " + Text;
    // ForLogFile is 1 here and 0 in NotifyFTPStatus: that is how the host tells a log line from a
    // status text.
    Callbacks.NotifyStatus(Tag, Line.c_str(), 1, 0);
  }
}

void TExternalProtocolBaseClass::NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom,
                                               bool CanProcessMessages) {
  if (Callbacks.NotifyWork)
    Callbacks.NotifyWork(Tag, AWorkCount, AResumedFrom, CanProcessMessages ? 1 : 0);
}

void TExternalProtocolBaseClass::NotifyFTPWorkBegin(int64_t ResumedAt) {
  if (Callbacks.NotifyWorkBegin) Callbacks.NotifyWorkBegin(Tag, ResumedAt, 0);
}

bool TExternalProtocolBaseClass::PresentInDirectoryListing(const UnicodeString& AName) const {
  // Without a listing the answer is false as well, so false does not prove that the name is
  // absent.
  if (!DirectoryListing) return false;
  const UnicodeString Cmp = UpperCaseUnlessCaseSensitive(EncodeQueryPartOfName(AName));
  for (int32_t I = 0; I < DirectoryListing->Count(); ++I) {
    const UnicodeString N = DirectoryListing->GetItems(I)->UnicodeFileName();
    // The exact test comes first because encoding may change the wanted name; the second sets its
    // encoded, case-folded form against the case-folded listed name.
    if (N == AName || UpperCaseUnlessCaseSensitive(N) == Cmp) return true;
  }
  return false;
}
