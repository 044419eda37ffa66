// The streams of a copied file: its "user." extended attributes go onto the
// destination before the destination is completed and named.
#include <cerrno>
#include <cstring>

#include "QVAltStreams.h"
#include "QVGlobal.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"

void TFileCopyClass::CopyStreamsOfFile() {
  if (!Cfg->CopyADS || !Src || !Dst || !Src->isOpen() || !Dst->isOpen()) return;
  std::string Failed;
  ReportStreamsNotCopied(CopyStreamsBetween(int(Src->Handle), int(Dst->Handle), Failed), Failed);
}

void TFileCopyClass::ReportStreamsNotCopied(int Code, const std::string& Failed) {
  if (Code == 0 || !ThreadRunLogOpen()) return;
  if (Code == ENOTSUP || Code == EOPNOTSUPP) {
    if (Sink->FirstStreamsNotKept())
      ThreadLogLine(u"Das Ziel speichert keine alternativen Datenströme (erweiterte Attribute), "
                    u"sie werden nicht kopiert: " +
                    PathForDisplay(Dest));
    return;
  }
  ThreadLogLine(u"Error " + IntToStr(int64_t(Code)) + u" copying alternate data stream " +
                UTF8Decode(Failed) + u" of " + PathForDisplay(Source) + u": " +
                UTF8Decode(strerror(Code)));
}
