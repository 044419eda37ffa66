// The streams of a copied file: its "user." extended attributes go onto the
// destination before the destination is completed and named. A folder the
// run makes takes its source's the same way.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "Beneath.h"
#include "QVAltStreams.h"
#include "QVGlobal.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"

void TFileCopyClass::CopyStreamsOfFile() {
  if (!Cfg->CopyADS || !Src || !Dst || !Src->isOpen() || !Dst->isOpen()) return;
  // The open source was just looked at and had none: not listed again.
  if (ADSChecked && !ADSPresent && ADSCheckedHandle == Src->Handle) return;
  std::string Failed;
  ReportStreamsNotCopied(CopyStreamsBetween(int(Src->Handle), int(Dst->Handle), Failed), Failed);
}

void TFileCopyClass::ReportStreamsNotCopied(int Code, const std::string& Failed) {
  ReportStreamsNotCopiedOf(*Sink, Code, Failed, Source, Dest);
}

void ReportStreamsNotCopiedOf(TCopySink& Sink, int Code, const std::string& Failed,
                              const UnicodeString& Source, const UnicodeString& Dest) {
  if (Code == 0 || !ThreadRunLogOpen()) return;
  if (Code == ENOTSUP || Code == EOPNOTSUPP) {
    if (Sink.FirstStreamsNotKept())
      ThreadLogLine(u"Das Ziel speichert keine alternativen Datenströme (erweiterte Attribute), "
                    u"sie werden nicht kopiert: " +
                    PathForDisplay(Dest));
    return;
  }
  ThreadLogLine(u"Error " + IntToStr(int64_t(Code)) + u" copying alternate data stream " +
                UTF8Decode(Failed) + u" of " + PathForDisplay(Source) + u": " +
                UTF8Decode(strerror(Code)));
}

void CopyStreamsOfFolder(TCopySink& Sink, const UnicodeString& Source, const UnicodeString& Dest) {
  // Both folders are reached from their side's base; a link is not a folder.
  const int Flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const TUniqueFd S(BeneathOpen(Native(Source), Flags));
  if (!S.Valid()) return;
  const TUniqueFd D(BeneathOpen(Native(Dest), Flags));
  std::string Failed;
  const int Code = D.Valid() ? CopyStreamsBetween(S.Get(), D.Get(), Failed) : errno;
  ReportStreamsNotCopiedOf(Sink, Code, Failed, Source, Dest);
}
