// Whole-file transfers up and down.
#include "DozeRARTraverser.h"

#include <algorithm>
#include <random>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- transfers ----

void tQVFTPFolderTraverse::QVGet(const UnicodeString& Source, TStream& Dest,
                                 const TQVTransferOptions& O) {
  RaiseIfMultiThreaded(u"QVGet");
  if (O.SplitSize != 0 || O.Append || O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot resume yet: " + Source, 50);
  const std::string P = ServerPath(Source);
  if (P == "/" || Source.empty() || Source.back() == u'/')
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Source, 267);
  TdmDozeRAR_Base& A = Adapter();
  if (EnquireAborting()) throw EQVFTPCanceled(u"Transfer canceled: " + Source);
  const int64_t Start = Dest.Position();
  TransferScope Scope(*this, O.Progress);
  A.FTPGet(P, &Dest, false);
  const int64_t Got = Dest.Position() - Start;
  if (O.ExpectedSize >= 0 && Got != O.ExpectedSize)
    throw ESideError(
        TSideErrorKind::GiveUp,
        u"Size of " + Source + u" is " + IntToStr(Got) + u", not " + IntToStr(O.ExpectedSize), 0);
  if (O.SourceTime) {
    *O.SourceTime = 0;
    if (A.FTPCanGetSizeAndTimestampAndDirAttr()) {
      TDateTime D = 0;
      bool Dir = false;
      try {
        A.FTPGetSizeAndTimestampAndDirAttr(P, D, Dir);
        if (D != 0) *O.SourceTime = RemoteDateTimeToFileTime(D);
      } catch (const ESideError&) {
      }
    }
  }
}

void tQVFTPFolderTraverse::QVPut(TStream& Source, const UnicodeString& Dest,
                                 const TQVTransferOptions& O) {
  RaiseIfMultiThreaded(u"QVPut");
  if (O.SplitSize != 0 || O.Append || O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot split or resume yet: " + Dest, 50);
  const std::string P = ServerPath(Dest);
  if (P == "/") throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Dest, 267);
  TdmDozeRAR_Base& A = Adapter();
  if (O.TargetTime && !CanSetTimeStampForFiles(false, false))
    throw ESideError(TSideErrorKind::GiveUp, u"This side keeps its own times: " + Dest, 50);
  FLastPutKnown = false;
  // Lists the folder: a missing or refused one fails here, before any write.
  TQVFTPListItems Keep;
  const TQVFTPListItem* Old = Stat(P, Keep);
  if (Old && IsFolder(*Old))
    throw ESideError(TSideErrorKind::GiveUp, u"A folder has this name: " + Dest, 267);
  if (Old && !O.CanOverwrite) throw ESideError(TSideErrorKind::GiveUp, u"File exists: " + Dest, 80);
  // The bytes go to a work file of the program's own, short enough beside
  // a name of 255 bytes; the name gets them only when they are whole.
  static std::atomic<uint64_t> Serial{0};
  std::mt19937_64 Rnd(std::random_device{}() ^ (++Serial << 20));
  char Tag[32];
  snprintf(Tag, sizeof Tag, ".~qv%016llx.tmp", static_cast<unsigned long long>(Rnd()));
  const std::string Work = RemoteJoin(RemoteParentOf(P), Tag);
  auto Drop = [&] {
    try {
      A.FTPDelete(Work);
    } catch (const std::exception&) {
    }
  };
  try {
    // The name must be one the server can hold before any byte moves.
    A.CheckName(P);
    const int64_t Start = Source.Position();
    {
      TransferScope Scope(*this, O.Progress);
      A.FTPPut(&Source, nullptr, nullptr, Work, AnsiString(), O.ExpectedSize, 0, nullptr);
    }
    const int64_t Sent = Source.Position() - Start;
    if (O.ExpectedSize >= 0 && Sent != O.ExpectedSize)
      throw ESideError(TSideErrorKind::Retry,
                       u"Source of " + Dest + u" ended after " + IntToStr(Sent) + u" of " +
                           IntToStr(O.ExpectedSize) + u" bytes",
                       0);
    if (O.TargetTime && !A.FTPSetTimestamp(Work, O.TargetTime, O.TargetCreationTime))
      throw ESideError(TSideErrorKind::GiveUp, u"The time of " + Dest + u" could not be set", 0);
    A.FTPRename(Work, P, nullptr, nullptr);
    FLastPutSize = Sent;
  } catch (...) {
    Drop();
    throw;
  }
  SetLastUploadedFile(Dest);
  if (O.NeedEffectiveDestStamp) {
    const TQVFTPListItem* New = Stat(P, Keep);
    if (!New) throw ESideError(TSideErrorKind::Retry, u"Not found after the upload: " + Dest, 2);
    FLastPutTime = TimeOf(*New);
    FLastPutSize = New->Size();
    FLastPutKnown = true;
  }
}
