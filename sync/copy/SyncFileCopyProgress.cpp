// The copier's progress: the position of the current entry, its completion
// over all stages, the overall progress of the run, the text of what the
// copier is doing, and the pacing of its transfer under the speed limit.
#include <algorithm>
#include <cmath>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SyncSpeedLimiter.h"
#include "SysUtilsW.h"

namespace {

constexpr double MiB = 1048576.0;

void LogWhenOpen(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(Line);
}

UnicodeString Fig3(double X) {
  return FloatToStrFixed(X, 0, 3);
}

UnicodeString Fig2(double X) {
  return FloatToStrFixed(X, 0, 2);
}

UnicodeString YesNo(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

} // namespace

const UnicodeString ActivityNames[acProcessing + 1] = {
    u"Keine",          u"Kopieren",      u"Verschieben", u"Resume-Point", u"ZIP-Kopieren",
    u"Zippen",         u"Verschlüsseln", u"Prüfsummen",  u"Neuversuch",   u"Temp-Datei",
    u"Auf MD5 warten", u"Verbinden",     u"Unzippen",    u"Verifikation", u"Löschen",
    u"Umbenennen",     u"Rechte",        u"Attribute",   u"Verarbeiten"};

void TFileCopyClass::SetPosition(int64_t Value) {
  // Within an entry progress never goes backwards; only 0 starts it over.
  if (Value == 0 || Value >= FPosition) FPosition = Value;
  // The start and the end of a stage are always shown.
  PublishStatus(Value == 0 || (Total > 0 && Value >= Total));
}

void TFileCopyClass::CompletionAt(int64_t ThePosition, double& Factor, int64_t& Position,
                                  int64_t& ATotal) const {
  Factor = 0;
  Position = PositionForProgress;
  ATotal = PositionRelatesToTotal > 0 ? PositionRelatesToTotal : std::max(SrcSize, Total);
  if (ATotal < 1) return;
  Position = ThePosition >= PositionBase ? ThePosition - PositionBase : ThePosition;
  Position = std::min(Position, ATotal);
  if (Stage >= 1)
    Factor = (double(Position) / double(ATotal) + Stage - 1) / std::max(NumStages, Stage);
  Factor = std::min(Factor, 1.0);
  Position = int64_t(std::trunc(double(ATotal) * Factor));
}

void TFileCopyClass::CalcCompletionFactor(int64_t ThePosition) {
  if (NumStages < Stage && Stage >= 1) NumStages = Stage;
  CompletionAt(ThePosition, CompletionFactor, PositionForProgress, TotalForProgress);
}

void TFileCopyClass::PublishStatus(bool Force) {
  // A few updates a second are all a display shows; the copy itself may
  // set its position for every block.
  constexpr uint64_t StatusPublishMs = 100;
  const uint64_t Tick = GetTickCount64();
  if (!Force && Tick - StatusPublishedTick < StatusPublishMs && Stage == PublishedStage &&
      CurrentActivity.load() == PublishedActivity)
    return;
  StatusPublishedTick = Tick;
  PublishedStage = Stage;
  PublishedActivity = CurrentActivity.load();
  double Factor = 0;
  int64_t Position = 0, ATotal = 0;
  CompletionAt(FPosition, Factor, Position, ATotal);
  // Assigned in place: the texts reuse what they hold.
  std::lock_guard<std::mutex> L(StatusLock);
  TCopierStatusView& V = PublishedStatus;
  V.Activity = PublishedActivity;
  V.Stage = Stage;
  V.NumStages = std::max(NumStages, Stage);
  V.CompletionFactor = Factor;
  V.PositionForProgress = Position;
  V.TotalForProgress = ATotal;
  V.OriginalFileSize = TheOriginalCurrentFileSize;
  V.ContinuingZipSequence = ContinuingZipSequence;
  V.Folder = LeftSubPath;
  V.Name = TheName;
  FillActivityText(PublishedText);
}

void TFileCopyClass::FillActivityText(TActivityText& T) const {
  T.Activity = CurrentActivity.load();
  T.Name = TheName;
  T.Position = FPosition;
  T.Total = Total;
  T.ErrorCode = CurrentErrorCode;
  T.UnzipPart = UnzipPart;
  T.TxtCopying = Cfg ? &Cfg->TxtCopying : nullptr;
}

TCopierStatusView TFileCopyClass::StatusView() const {
  std::lock_guard<std::mutex> L(StatusLock);
  TCopierStatusView V = PublishedStatus;
  if (PublishedText.TxtCopying)
    V.Description = ActivityDescription(PublishedText, false, V.Percentage);
  return V;
}

double TFileCopyClass::GetMySpeedLimit() {
  TSpeedLimitJob* Job = Cfg ? Cfg->SpeedJob : nullptr;
  if (!Job) return NoSpeedLimit;
  return SpeedLimiter().GetMySpeedLimit(*Job, Job->LimitActive());
}

bool TFileCopyClass::SpeedLimitLogging() const {
  return Cfg && Cfg->SpeedJob && Cfg->SpeedJob->LogSpeedLimit && ThreadRunLogOpen();
}

void TFileCopyClass::UpdateTotalBytes(int64_t Position, int64_t ATotal, int64_t ResumedFrom,
                                      bool HandleSpeedLimit, bool AtEndOfFile) {
  if (!Sink) return;
  Checkpoint("FCC.UpdT1");
  if (SpeedLimitLogging())
    LogWhenOpen(u"UpdateTotalBytes(" + IntToStr(Position) + u" of " + IntToStr(ATotal) +
                u" resumed from " + IntToStr(ResumedFrom) + u", HandleSpeedLimit: " +
                YesNo(HandleSpeedLimit) + u", AtEndOfFile: " + YesNo(AtEndOfFile));
  PositionForProgress = Position;
  TotalForProgress = ATotal;
  // The transfer moves FPosition itself, block by block.
  PublishStatus(AtEndOfFile);

  // The meter sees the bytes really moved (of a compressed stream, if any).
  if (Position > BytesSentToMeter) {
    const int64_t NowTick = TickCount64Offset();
    if (LastTickSentToMeter < AStartTick) LastTickSentToMeter = AStartTick;
    if (Sink->MeterBytes(Position - BytesSentToMeter, LastTickSentToMeter, NowTick, ATotal)) {
      BytesSentToMeter = Position;
      LastTickSentToMeter = NowTick;
    }
  }
  // The position in the file itself when the stream is a transformed form.
  int64_t EffPos = Position;
  if (TheOriginalCurrentFileSize > 0 && ATotal > 0 && TheOriginalCurrentFileSize != ATotal)
    EffPos = int64_t(std::trunc(double(Position) * (double(TheOriginalCurrentFileSize) / ATotal)));
  if (ParentCopier)
    ReportProgress(Position, ATotal);
  else
    Sink->TotalCopyProgress(EffPos,
                            TheOriginalCurrentFileSize > 0 ? TheOriginalCurrentFileSize : ATotal,
                            RunSeparateThread);

  Checkpoint("FCC.UpdT2");
  TSpeedLimitJob* Job = Cfg ? Cfg->SpeedJob : nullptr;
  if (!Job) return;
  const double Limit = GetMySpeedLimit();
  if (Limit >= NoSpeedLimit || Position <= PrevPosition) return;
  if (Limit != LoggedSpeedLimit) {
    LogWhenOpen(u"Changing Speed Limit To: " + Fig3(Limit) + u" MB/sec for " +
                ExtractFileNameAny(Source));
    LoggedSpeedLimit = Limit;
  }
  const int64_t Delta = Position - PrevPosition;
  bool Throttle = HandleSpeedLimit;
  if (!Throttle && AtEndOfFile) {
    std::lock_guard<std::mutex> L(Job->AccumLock);
    const int64_t Acc =
        WeAreCopyingL2R ? Job->L2RBytesNotSpeedLimitedAccum : Job->R2LBytesNotSpeedLimitedAccum;
    Throttle = double(Delta + Acc) >= Limit * MiB;
  }
  if (Throttle) {
    ThrottleToSpeedLimit(Delta, Limit);
    PrevPosition = Position;
  } else if (AtEndOfFile) {
    Job->Accumulate(WeAreCopyingL2R, Delta);
    PrevPosition = Position;
  }
}

void TFileCopyClass::ThrottleToSpeedLimit(int64_t Bytes, double Limit) {
  Checkpoint("FCC.UpdT3");
  const TDateTime NowT = Now();
  const bool Logging = SpeedLimitLogging();
  if (Limit != PrevSpeedLimit) {
    if (Logging)
      LogWhenOpen(UTF8Decode(TimeWithMsText()) + u": Speed limit is " + Fig3(Limit) +
                  u" MB/sec for " + PathForDisplay(Source));
    PrevSpeedLimit = Limit;
  }
  if (Limit < MinSpeedLimit) {
    PacePrevTime = NowT;
    return;
  }
  Bytes += Cfg->SpeedJob->TakeAccumulated(WeAreCopyingL2R);
  // Each copier paces against its own schedule: a time base shared by the
  // copiers of a run would count one copier's time for another and slow
  // them all below the limit. The schedule moves by the time the bytes
  // should take, not to the end of the pause, so that the time spent around
  // the pauses is not lost on every step; a copier slower than the limit
  // banks no more than half a second.
  if (PacePrevTime == 0) PacePrevTime = CallStart > 0 ? CallStart : NowT;
  const double ShouldTake = double(Bytes) / MiB / Limit;
  const double DidTake = (NowT - PacePrevTime) * 86400.0;
  struct TAdvance {
    TDateTime& Base;
    TDateTime Due;
    ~TAdvance() { Base = std::max(Due, Now() - 0.5 / 86400.0); }
  } Advance{PacePrevTime, PacePrevTime + ShouldTake / 86400.0};
  if (Logging)
    LogWhenOpen(UTF8Decode(TimeWithMsText()) + u": Copied " + IntToStr(Bytes) +
                u" which should take " + Fig2(ShouldTake) + u" sec, did take " + Fig2(DidTake));
  if (ShouldTake <= DidTake) return;
  const double Behind = (ShouldTake - DidTake) * 10; // tenths of a second
  int32_t Count, Ms;
  if (Behind > 100) {
    Count = 100, Ms = 100;
  } else if (Behind > 1) {
    Count = int32_t(std::trunc(Behind));
    Ms = int32_t(std::trunc(Behind * 100 / Count));
  } else {
    Count = 1, Ms = int32_t(std::trunc(Behind * 100));
  }
  if (Behind > 10 && Cfg->LeftSide.Local && Cfg->RightSide.Local) {
    if (Logging) LogWhenOpen(u"Buffer too big, reallocating due to speed limit");
    PrepareBuffer();
  }
  if (int64_t(Count) * Ms > 10000) Count = 100, Ms = 100;
  if (Logging)
    LogWhenOpen(u"Delaying " + IntToStr(Count) + u"*" + IntToStr(Ms) + u"ms = " +
                IntToStr(int64_t(Count) * Ms) + u"ms");
  for (int32_t i = 0; i < Count; ++i) {
    Sleep(uint32_t(Ms));
    if (Sink->AskAborting(true, true)) break;
  }
}

void TFileCopyClass::LimitBufferToSpeed() {
  const double Limit = GetMySpeedLimit();
  if (Limit <= 0 || Limit >= NoSpeedLimit) return;
  // A buffer holds at most a quarter of a second of data at the limit.
  UseBufSize = std::min<int64_t>(UseBufSize, int64_t(std::trunc(Limit * 262144)));
  LogWhenOpen(u"Using Speed Limit: " + Fig3(Limit) + u" MB/sec for " + ExtractFileNameAny(Source));
  LoggedSpeedLimit = Limit;
}

UnicodeString TFileCopyClass::GetCurrentActivityDescription(bool ForGrid) {
  TActivityText T;
  FillActivityText(T);
  return ActivityDescription(T, ForGrid, CurrentActivityPercentage);
}

UnicodeString ActivityDescription(const TActivityText& T, bool ForGrid, UnicodeString& Percentage) {
  Percentage.clear();
  const UnicodeString& Name = T.Name;
  const int64_t Pos = T.Position, Total = T.Total;
  auto Percent = [&] { return IntToStr(int64_t(std::trunc(double(Pos) / double(Total) * 100))); };
  const bool Within = Total >= 1 && Pos >= 1 && Pos <= Total;
  const tCopyingActivities A = T.Activity;
  if (A == acNone) return UnicodeString();
  const UnicodeString Display = StripLoginFromPath(Name, true);
  switch (A) {
  case acCopying:
    if (ForGrid) return Display;
    if (Total > 0 && Pos > 0 && Pos <= Total) Percentage = Percent() + u"%";
    return (T.TxtCopying ? *T.TxtCopying : UnicodeString()) + u" " + Display;
  case acMoving:
    return ForGrid ? Name : u"Verschiebe " + Name;
  case acFindingResumePoint:
    return u"Resume-Point wird berechnet";
  case acCopyingZIPFile:
    return u"Kopiere ZIP";
  case acZipping:
    return u"Zippen von  " + Name + (Within ? u" (" + Percent() + u"%)" : UnicodeString());
  case acEncrypting:
    return u"Verschlüsseln " + Name + (Within ? u" (" + Percent() + u"%)" : UnicodeString());
  case acChecksumming:
    if (Total > 0 && Pos > 0 && Pos <= Total) Percentage = Percent() + u"%";
    return ActivityNames[acChecksumming] + u" " + ExtractFileNameAny(Display);
  case acRetrying:
    return T.ErrorCode != 0 ? u"NEUVERSUCH (" + IntToStr(T.ErrorCode) + u": " +
                                  ErrorMessageText(uint64_t(T.ErrorCode)) + u")"
                            : UnicodeString(u"NEUVERSUCH");
  case acCreatingTempFile:
    return u"Arbeitskopie wird erstellt für " + Name;
  case acWaitingForMD5:
    return u"Warten auf die vom Remote Service erstellten Prüfsummen";
  case acConnecting:
    return u"Verbinden...";
  case acUnzipping: {
    UnicodeString Text = u"Unzippen von " + Name;
    if (T.UnzipPart > 0) Text += u", Teil " + IntToStr(int64_t(T.UnzipPart));
    if (Total >= 1 && Pos >= 1) Text += u", " + Percent() + u"%";
    return Text;
  }
  case acVerifying:
    return u"Verifikation von " + Name +
           (Total >= 1 && Pos >= 1 ? u" (" + Percent() + u"%)" : UnicodeString());
  default:
    return ActivityNames[A];
  }
}
