// What the remote side can do.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- capabilities ----

bool tQVFTPFolderTraverse::CanResume() {
  return false;
}

uint32_t tQVFTPFolderTraverse::CanRename() {
  return uint32_t(dmDozeRAR->FTPCanRename());
}

bool tQVFTPFolderTraverse::CanGetMD5() {
  return false;
}

bool tQVFTPFolderTraverse::CanHasDotDirs() {
  return false;
}

bool tQVFTPFolderTraverse::IncompatibleWithCaseSensitivityMode(const UnicodeString&) {
  return dmDozeRAR->IncompatibleWithCaseSensitivityMode();
}

bool tQVFTPFolderTraverse::CanSetTimeStampForFiles(bool, bool) {
  return Adapter().FTPCanSetTimestamp() >= cstProbably;
}

bool tQVFTPFolderTraverse::CanAdjustFolderTimes() {
  return false;
}

std::set<char> tQVFTPFolderTraverse::GetDisallowedChars() {
  return Adapter().GetDisallowedChars();
}

TSideCapabilities tQVFTPFolderTraverse::Capabilities() {
  TSideCapabilities C = tQVFolderTraverse::Capabilities();
  TdmDozeRAR_Base& A = Adapter();
  C.Local = false;
  C.SetFileTimes = A.FTPCanSetTimestamp() >= cstProbably ? cstDefinitelySo : cstNotAtAll;
  // Listings without seconds show only the day for older files.
  C.TimePrecision = A.FTPReportsSeconds() ? OneSecond : OneDay;
  A.AdjustCapabilities(C);
  return C;
}
