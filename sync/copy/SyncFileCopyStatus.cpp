// The status lines of a run's copiers, from the views each copier keeps of
// itself (never from the fields its thread is working on).
#include "SyncFileCopyStatus.h"

#include <cmath>
#include <exception>

#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "SysUtilsW.h"

const UnicodeString CopierStateNames[csChoice + 1] = {
    u"",         u"Bereit",  u"Beschäftigt", u"Fertig", u"Problem",
    u"Anhalten", u"Beendet", u"Warnung",     u"Frage",  u"Wahl"};

namespace {

int64_t Share(const TCopierStatusView& V) {
  return int64_t(std::trunc(V.CompletionFactor * double(V.OriginalFileSize)));
}

int64_t ShowSingleCopier(const TFileCopyClass& C, const TCopierStatusOptions& O, TCopySink& Sink) {
  const TCopierStatusView V = C.StatusView();
  if (V.Stage == 0) {
    Sink.ShowCopierActivity(V.Description, V.Percentage, false);
    return V.ContinuingZipSequence ? Share(V) : 0;
  }
  const bool Large = (O.SpeedLimitActive || O.RemoteSide) ? V.TotalForProgress > 65536
                                                          : V.TotalForProgress >= 1048576;
  bool LastStage;
  if (!Large) {
    Sink.ShowCopierActivity(V.Description, V.Percentage, true);
    LastStage = V.Stage == V.NumStages;
  } else {
    // A verified copy counts its reading back as part of the last stage.
    LastStage = O.VerifyAfterCopy ? V.Stage >= V.NumStages - 1 : V.Stage == V.NumStages;
    if (LastStage) Sink.FileCopyingProgress(V.PositionForProgress, V.TotalForProgress);
    Sink.ShowCopierActivity(V.Description, V.Percentage, !LastStage);
  }
  const int64_t InProgress = LastStage || V.ContinuingZipSequence ? Share(V) : 0;
  if (O.LogBytesInProgress && ThreadRunLogOpen())
    ThreadLogLine(u"BytesInProgress calc: CompletionFactor=" +
                  FloatToStrFixed(V.CompletionFactor, 0, 2) + u" * " +
                  IntToStr(V.OriginalFileSize) + u" = " + IntToStr(InProgress));
  return InProgress;
}

int64_t ShowPoolCopier(int32_t Row, const TFileCopyClass& C, const TCopierStatusOptions& O,
                       TCopySink& Sink) {
  const tCopierStates S = C.CopierState.load();
  const TCopierStatusView V = C.StatusView();
  if (S == csBusy)
    Sink.CopierStatus(Row, 2,
                      V.Activity == acCopying && O.TestIntegrityMode >= 1
                          ? UnicodeString(u"Teste")
                          : ActivityNames[V.Activity]);
  else
    Sink.CopierStatus(Row, 2, CopierStateNames[S]);
  switch (S) {
  case csNotStarted:
  case csReady:
    Sink.CopierStatus(Row, 3, UnicodeString());
    return 0;
  case csBusy: {
    if (V.Stage <= 0) return 0;
    Sink.CopierStatus(Row, 0, V.Folder);
    Sink.CopierStatus(Row, 1, V.Name);
    const int64_t Percent = int64_t(std::trunc(V.CompletionFactor * 100));
    Sink.CopierStatus(
        Row, 3, V.TotalForProgress < 1 || Percent < 1 ? UnicodeString() : IntToStr(Percent) + u"%");
    return Share(V);
  }
  case csDone:
    Sink.CopierStatus(Row, 0, V.Folder);
    Sink.CopierStatus(Row, 1, V.Name);
    Sink.CopierStatus(Row, 3, u"100%");
    return V.TotalForProgress;
  default:
    return 0;
  }
}

} // namespace

int64_t ShowCopiersStatus(const std::vector<const TFileCopyClass*>& Pool,
                          const TCopierStatusOptions& O, TCopySink& Sink) {
  if (O.SingleCopier) {
    // Of copiers taking turns, the one copying now.
    const TFileCopyClass* One = Pool.empty() ? nullptr : Pool[0];
    for (const TFileCopyClass* C : Pool) {
      const tCopierStates S = C ? C->CopierState.load() : csNotStarted;
      if (S != csNotStarted && S != csReady && S != csDone && S != csStopped &&
          !C->WaitingForTurn.load()) {
        One = C;
        break;
      }
    }
    if (!One) return 0;
    try {
      return ShowSingleCopier(*One, O, Sink);
    } catch (const std::exception& E) {
      // The status of one copier is not worth stopping the update for.
      const auto* Ex = dynamic_cast<const Exception*>(&E);
      CheckpointAnsi("SPCSEX:" + (Ex ? UTF8Encode(Ex->Message()) : AnsiString(E.what())));
      return 0;
    }
  }
  int64_t InProgress = 0;
  for (size_t I = 0; I < Pool.size(); ++I)
    if (Pool[I]) InProgress += ShowPoolCopier(int32_t(I), *Pool[I], O, Sink);
  return InProgress;
}
