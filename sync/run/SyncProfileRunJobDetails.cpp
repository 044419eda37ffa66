// The details of a running job on the online configuration account's
// server: put there just before the copying starts, removed when the run
// finishes. Neither step can fail the run: what went wrong is logged.
#include <unistd.h>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVUtilsSystem.h"
#include "RunningJobDetails.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"

namespace {

// Makes a CSV field: the text goes between quotes and each quote inside it is doubled, so a"b
// becomes "a""b". Commas and line breaks pass unchanged, since the outer quotes hold them.
UnicodeString Quoted(const UnicodeString& S) {
  UnicodeString R = u"\"";
  for (char16_t C : S) {
    if (C == u'"') R += u'"';
    R += C;
  }
  return R + u"\"";
}

// The same text on every machine, whatever its locale.
UnicodeString Stamp(TDateTime T) {
  return FormatDateTime(u"yyyy-mm-dd hh:nn:ss", T, TFormatSettings());
}

} // namespace

// Builds a CSV text of two lines, names and values, matched by position only. A new field has to
// go in at the same place in Header and in Values or the later columns shift.
AnsiString RunningJobDetailsText(const TRunningJobDetails& D) {
  const UnicodeString Header =
      u"ProfileName,ComputerName,UserName,IsAdmin,LeftPath,RightPath,StartedAt,CopyingStartedAt,"
      u"FilesToCopyL2R,FilesToCopyR2L,BytesToCopyL2R,BytesToCopyR2L,FilesToDeleteL,"
      u"FilesToDeleteR,BytesToDeleteL,BytesToDeleteR";
  UnicodeString Values = Quoted(D.ProfileName) + u"," + Quoted(D.ComputerName) + u"," +
                         Quoted(D.UserName) + u"," + (D.IsAdmin ? u"TRUE" : u"FALSE") + u"," +
                         Quoted(D.LeftPath) + u"," + Quoted(D.RightPath) + u"," +
                         Quoted(Stamp(D.StartedAt)) + u"," + Quoted(Stamp(D.CopyingStartedAt));
  // The eight numbers follow the last eight names of Header in that order, unquoted and without
  // digit grouping.
  for (int64_t N : {D.FilesToCopyL2R, D.FilesToCopyR2L, D.BytesToCopyL2R, D.BytesToCopyR2L,
                    D.FilesToDeleteL, D.FilesToDeleteR, D.BytesToDeleteL, D.BytesToDeleteR})
    Values += u"," + IntToStr(N);
  return UTF8Encode(Header + u"\r\n" + Values + u"\r\n");
}

UnicodeString RunningJobDetailsURL(const UnicodeString& OnlineConfigURL,
                                   const UnicodeString& ComputerName,
                                   const UnicodeString& ProfileName) {
  UnicodeString Folder = ExtractURLPath(OnlineConfigURL);
  // Without a folder part the whole address is taken as the folder. Computer PC1 and profile Docs
  // then give a name built from "PC1_____Docs.txt" below ".tasks/".
  if (Folder.empty()) Folder = OnlineConfigURL + u"/";
  return Folder + u".tasks/" + MakeValidFileName(ComputerName + u"_____" + ProfileName + u".txt");
}

void tSyncProfileRun::UploadRunningJobDetails() {
  Checkpoint("UploadRunningJobDetails");
  const UnicodeString Base = EnquireOnlineConfigURL();
  // Without an online configuration there is nowhere to put the details, and runningjoburl stays
  // untouched.
  if (Base.empty()) return;
  TRunningJobDetails D;
  D.ProfileName = Name;
  D.ComputerName = GetComputerNameText();
  D.UserName = GetUserNameForDisplay();
  D.IsAdmin = geteuid() == 0;
  // The real path wins where one is set, otherwise the profile's own path is used. Both go through
  // StripLoginFromPath because the text leaves this machine.
  D.LeftPath = StripLoginFromPath(RealLeftPath.empty() ? LeftPath : RealLeftPath, false);
  D.RightPath = StripLoginFromPath(RealRightPath.empty() ? RightPath : RealRightPath, false);
  D.StartedAt = StartedAt;
  D.CopyingStartedAt = Now();
  D.FilesToCopyL2R = LeftFileCountToCopy;
  D.FilesToCopyR2L = RightFileCountToCopy;
  D.BytesToCopyL2R = LeftFileBytes;
  D.BytesToCopyR2L = RightFileBytes;
  D.FilesToDeleteL = LeftFileCountToDelete;
  D.FilesToDeleteR = RightFileCountToDelete;
  D.BytesToDeleteL = LeftDeleteBytes;
  D.BytesToDeleteR = RightDeleteBytes;
  const UnicodeString Url = RunningJobDetailsURL(Base, D.ComputerName, Name);
  // Declared outside the try block because the handler reads it after SendRunningJobDetails has
  // thrown.
  bool Reached = false;
  try {
    SendRunningJobDetails(Url, RunningJobDetailsText(D), Reached);
    // RemoveRunningJobDetails works from this address alone, so it is set only when a file may
    // exist there.
    runningjoburl = Url;
  } catch (const std::exception& E) {
    // A file may have been begun once the server took the log-in.
    if (Reached) runningjoburl = Url;
    LogLine(u"Job details not uploaded to " + PathForDisplay(Url) + u": " + ExceptionMessage(E));
  }
}

void tSyncProfileRun::RemoveRunningJobDetails() {
  if (runningjoburl.empty()) return;
  const UnicodeString Url = runningjoburl;
  // Cleared before the deletion is tried: a second call returns at once, and a deletion that fails
  // is logged but not tried again.
  runningjoburl.clear();
  try {
    DeleteRunningJobDetails(Url);
  } catch (const std::exception& E) {
    LogLine(u"Job details not removed from " + PathForDisplay(Url) + u": " + ExceptionMessage(E));
  }
}
