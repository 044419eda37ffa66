// The server's time zone: many servers list, and set, times in a local time
// of their own; probe files measure by how much, once a day.
#include <cmath>

#include "DateUtils.h"
#include "DozeRARTraverser.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSystem.h"
#include "RemoteOpsParts.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;
using remote_ops::MustPass;

namespace {

constexpr int32_t FlagOffsetsInForce = 512;
constexpr int32_t FlagDetectionWanted = 1024;
constexpr int32_t FlagPrepareForUTC = 2048;
// A query that found the entry but received no time for it.
constexpr int64_t NoFileTimeReceived = 33554432;

void ProtocolLine(const UnicodeString& Text) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(TimeStamp() + Text);
}

void TzRunLine(const UnicodeString& Text) {
  ThreadLogLine(TimeStamp() + Text);
}

UnicodeString ProbeName(int Number) {
  const UnicodeString Computer = ComputerName.empty() ? GetComputerNameText() : ComputerName;
  return u"zirb.tz.check." + Computer + u"." + IntToStr(int64_t(GetCurrentThreadId())) +
         IntToStr(int64_t(Number)) + u".$$$";
}

UnicodeString InFolder(const UnicodeString& Folder, const UnicodeString& Name) {
  if (Folder.empty()) return Name;
  return Folder.back() == u'/' ? Folder + Name : Folder + u"/" + Name;
}

UnicodeString Minutes2(double M) {
  char B[32];
  snprintf(B, sizeof B, "%.2f", M);
  return UnicodeString(B, B + strlen(B));
}

// The flags of a probe run, and the thread's no-retry flag, for its length.
struct TProbeScope {
  tQVFTPFolderTraverse& T;
  explicit TProbeScope(tQVFTPFolderTraverse& Trav) : T(Trav) {
    NoRetryFlag = true;
    T.SkipSizeCheck = true;
    T.InTimezoneCheck = true;
  }
  ~TProbeScope() {
    NoRetryFlag = false;
    T.SkipSizeCheck = false;
    T.InTimezoneCheck = false;
  }
};

} // namespace

int32_t RoundToQuarterHour(double Minutes) {
  return int32_t(std::trunc((Minutes > 0 ? Minutes + 7.5 : Minutes - 7.5) / 15.0)) * 15;
}

// Probes belong to the side alone: a side whose folder is not there yet
// gets it now, and one that cannot be entered is not measured at all.
bool tQVFTPFolderTraverse::EnterSideFolder(const UnicodeString& Folder) {
  if (Folder.empty() || ChDir(Folder) == 0) return true;
  int32_t Made = 0;
  return MakeSurePathExists(Folder, Made, false, false) && ChDir(Folder) == 0;
}

bool tQVFTPFolderTraverse::DetectTimezone(const UnicodeString& _folder) {
  FTPSettings.ListingTimezoneOffsetMinutes = 0;
  FTPSettings.SettingTimezoneOffsetMinutes = 0;
  bool Result = true;
  if (ForceUTCAlways) return true;
  UnicodeString Folder = ChDirAllowed ? _folder : UnicodeString();
  NotifyFTPStatus(u"Detecting Timezone ...   0%", true);
  TzRunLine(u" Detecting Timezone");
  TdmDozeRAR_Base& A = Adapter();
  FTPSettings.FTPFlags |= FlagOffsetsInForce;
  A.FTPSettings.FTPFlags |= FlagOffsetsInForce;
  int32_t Listing = 0, Setting = 0;
  {
    TProbeScope Scope(*this);
    if (!EnterSideFolder(Folder)) {
      TzRunLine(u" Timezone detection failed: cannot enter or make " + Folder + u": " + ErrorMsg());
      return false;
    }
    const UnicodeString Name1 = ProbeName(1), Name2 = ProbeName(2);
    const UnicodeString Path1 = InFolder(Folder, Name1), Path2 = InFolder(Folder, Name2);
    FTPSettings.FTPFlags &= ~(FlagPrepareForUTC | FlagOffsetForLISTOnly);
    bool Uploaded1 = false, Uploaded2 = false;
    // The probe's time, or none when it is not an empty file with a time.
    auto Query = [&](const UnicodeString& Path, TDateTime& Got) {
      SetLastFileTime(0);
      SetLastFileFlags(0);
      A.QueriedTimeOfDay = false;
      const int64_t Size = TravGetFileSize(Path, true, false, false, 1, 0);
      if (Size != 0 || LastFileTime() < (int64_t(1) << 32) ||
          (LastFileFlags() & NoFileTimeReceived))
        return false;
      Got = RemoteFileTimeToDateTime(LastFileTime());
      return true;
    };
    // The probe's time as a plain LIST shows it, or none.
    auto QueryLIST = [&](const UnicodeString& Path, TDateTime& Got) {
      try {
        return A.FTPTimeListedByLIST(A.Wide2Raw(UnicodeString(FromNative(ServerPath(Path)))), Got);
      } catch (const std::exception& E) {
        if (MustPass(E)) throw;
        ProtocolLine(u" Could not list the probe by LIST: " + ExceptionMessage(E));
        return false;
      }
    };
    // Each probe is noted as the program's own before it is made, and
    // struck off once deleted: one a kill leaves is removed by a later run.
    auto Upload = [&](const UnicodeString& Path) {
      NoteWorkBegun(ServerPath(Path));
      TStringStream Empty;
      QVPut(Empty, Path, TQVTransferOptions{});
    };
    try {
      Upload(Path1);
      Uploaded1 = true;
      NotifyFTPStatus(u"Detecting Timezone ...  10%", true);
      if (A.FTPCanSetTimestamp() >= cstMight) {
        Upload(Path2);
        Uploaded2 = true;
      }
      const TDateTime Expected = NowUTC();
      NotifyFTPStatus(u"Detecting Timezone ...  20%", true);
      TDateTime Got = 0;
      bool Ok = Query(Path1, Got);
      // The offset of the times the queries above give.
      int32_t Queried = 0;
      if (Ok) {
        NotifyFTPStatus(u"Detecting Timezone ...  30%", true);
        const double Raw = (Expected - Got) * 1440;
        Queried = RoundToQuarterHour(Raw);
        if (std::abs(Queried) >= 1320) Queried = 0;
        Listing = Queried;
        ProtocolLine(u" Testing upload timestamps, expected UTC=" + DateTimeToStr(Expected) +
                     u", got " + DateTimeToStr(Got) + u" => minute offset = " +
                     IntToStr(int64_t(Listing)) + u", rounded from " + Minutes2(Raw));
        // Only a midnight that nothing says more of may be a bare date: MDTM
        // and a listing's clock say it is the first moment of the day.
        if (!HasTimeOfDay(Got) && !A.QueriedTimeOfDay) {
          ProtocolLine(u" Received timestamp without time, aborting timezone detection.");
          TzRunLine(u" Received timestamp without time, aborting timezone detection.");
          Ok = false;
        }
      }
      // A server may show its own clock in LIST while MLST, MLSD and MDTM
      // give UTC, as their standard asks.
      TDateTime GotListed = 0;
      if (Ok && QueryLIST(Path1, GotListed)) {
        const double Raw = (Expected - GotListed) * 1440;
        int32_t Listed = RoundToQuarterHour(Raw);
        if (std::abs(Listed) >= 1320) Listed = 0;
        ProtocolLine(u" Testing LIST timestamps, expected UTC=" + DateTimeToStr(Expected) +
                     u", got " + DateTimeToStr(GotListed) + u" => minute offset = " +
                     IntToStr(int64_t(Listed)) + u", rounded from " + Minutes2(Raw));
        if (Listed != Queried && Queried == 0) {
          FTPSettings.FTPFlags |= FlagOffsetForLISTOnly;
          Listing = Listed;
        } else if (Listed != Queried) {
          // One offset serves both: the queries' keeps copies and their
          // times right.
          TzRunLine(u" LIST shows times " + IntToStr(int64_t(Listed)) +
                    u" minutes off UTC, the other listings and queries " +
                    IntToStr(int64_t(Queried)) + u": times listed by LIST may be off.");
        }
      }
      if (Ok) {
        // In force at once: the times read back below come out in UTC, so
        // the setting offset is what setting a time adds to that.
        FTPSettings.ListingTimezoneOffsetMinutes = Listing;
        A.FTPSettings.ListingTimezoneOffsetMinutes = Listing;
      }
      if (Ok && A.FTPCanSetTimestamp() > cstNot && Uploaded2) {
        bool Second = true;
        try {
          const TDateTime Target = Expected - 3.5;
          const TFileTime TargetTime = RemoteDateTimeToFileTime(Target);
          try {
            A.FTPSetTimestamp(A.Wide2Raw(UnicodeString(FromNative(ServerPath(Path1)))), TargetTime,
                              TargetTime);
          } catch (const std::exception&) {
            // Measured below: a server that did not take it shows it.
          }
          NotifyFTPStatus(u"Detecting Timezone ...  40%", true);
          TDateTime GotSet = 0;
          Second = Query(Path1, GotSet);
          if (Second) {
            NotifyFTPStatus(u"Detecting Timezone ...  50%", true);
            const double RawSet = (Target - GotSet) * 1440;
            Setting = RoundToQuarterHour(RawSet);
            if (std::abs(Setting) >= 1320) Setting = 0;
            ProtocolLine(u" Set timestamp to UTC=" + DateTimeToStr(Target) + u", got " +
                         DateTimeToStr(GotSet) + u" => minute offset = " +
                         IntToStr(int64_t(Setting)) + u", rounded from " + Minutes2(RawSet));
            if (!HasTimeOfDay(GotSet) && !A.QueriedTimeOfDay) {
              ProtocolLine(u" Received timestamp without time, aborting timezone detection.");
              TzRunLine(u" Received timestamp without time, aborting timezone detection.");
              Second = false;
            }
          }
          TDateTime Got2 = 0;
          if (Second && Query(Path2, Got2)) {
            NotifyFTPStatus(u"Detecting Timezone ...  60%", true);
            int32_t D = RoundToQuarterHour((Expected - Got2) * 1440);
            if (std::abs(D) >= 1440) D = 0;
            // Setting a time changed how the server lists the other file.
            if (D != 0) {
              FTPSettings.FTPFlags |= FlagPrepareForUTC;
              FTPSettings.FTPFlags &= ~FlagOffsetForLISTOnly;
              Listing = Queried + D;
              Setting -= D;
            }
          }
        } catch (const std::exception&) {
          Second = false;
        }
        if (!Second) {
          Setting = 0;
          Result = false;
        }
      }
      if (!Ok) {
        Listing = Setting = 0;
        FTPSettings.FTPFlags &= ~FlagOffsetForLISTOnly;
        Result = false;
      }
    } catch (const std::exception& E) {
      TzRunLine(u" Timezone detection failed: " + ExceptionMessage(E));
      Listing = Setting = 0;
      FTPSettings.FTPFlags &= ~FlagOffsetForLISTOnly;
      Result = false;
    }
    auto DeleteProbe = [&](const UnicodeString& Path, const UnicodeString& Name) {
      bool Existed = false;
      if (DeleteFile(Path, Existed)) {
        NoteWorkEnded(ServerPath(Path));
        return;
      }
      // A probe left behind is not made again and again.
      FTPSettings.FTPFlags &= ~FlagDetectionWanted;
      A.FTPSettings.FTPFlags &= ~FlagDetectionWanted;
      ThreadLogLine(u"Error deleting timezone check file " + Name + u": " + ErrorMsg());
    };
    // A probe the server refused is not there to delete: its failure would
    // end the detections of this side for good.
    if (Uploaded1) DeleteProbe(Path1, Name1);
    if (Uploaded2) {
      NotifyFTPStatus(u"Detecting Timezone ...  70%", true);
      DeleteProbe(Path2, Name2);
    }
    NotifyFTPStatus(u"Detecting Timezone ...  80%", true);
  }
  FTPSettings.ListingTimezoneOffsetMinutes = Listing;
  FTPSettings.SettingTimezoneOffsetMinutes = Setting;
  A.FTPSettings.ListingTimezoneOffsetMinutes = Listing;
  A.FTPSettings.SettingTimezoneOffsetMinutes = Setting;
  ProtocolLine(u" Timezone Detection Finished. Result: " + UnicodeString(TF(Result)) +
               u", Listing Ofs: " + IntToStr(int64_t(Listing)) + u" minutes, Setting Ofs: " +
               IntToStr(int64_t(Setting)) + u", Flags: " + IntToStr(int64_t(FTPSettings.FTPFlags)));
  // A failed measurement detected nothing.
  if (Result)
    TzRunLine(u" Timezone detected: listing offset " + IntToStr(int64_t(Listing)) +
              u", timestamp setting offset " + IntToStr(int64_t(Setting)));
  if (FTPSettings.FTPFlags & FlagPrepareForUTC)
    ThreadLogLine(u"This server needs to be prepared for UTC times on each run.");
  if (FTPSettings.FTPFlags & FlagOffsetForLISTOnly) ThreadLogLine(ListOnlyOffsetLine());
  NotifyFTPStatus(u"Detecting Timezone ... 100%", true);
  return Result;
}

void tQVFTPFolderTraverse::InitPeculiarServer(const UnicodeString& _folder) {
  TdmDozeRAR_Base& A = Adapter();
  if (A.FTPCanSetTimestamp() == cstNot) {
    DetectTimezone(_folder);
    return;
  }
  NotifyFTPStatus(u"Preparing Timezone", true);
  TzRunLine(u" Preparing the server for UTC times ...");
  FlushThreadLog();
  UnicodeString Folder = ChDirAllowed ? _folder : UnicodeString();
  bool Again = false;
  {
    TProbeScope Scope(*this);
    if (!EnterSideFolder(Folder)) {
      TzRunLine(u" Timezone preparation failed: cannot enter or make " + Folder + u": " +
                ErrorMsg());
      return;
    }
    const UnicodeString Path = InFolder(Folder, ProbeName(1));
    try {
      TStringStream Empty;
      QVPut(Empty, Path, TQVTransferOptions{});
      try {
        const TDateTime Target = NowUTC() - 1.5;
        const TFileTime TargetTime = RemoteDateTimeToFileTime(Target);
        A.FTPSetTimestamp(A.Wide2Raw(UnicodeString(FromNative(ServerPath(Path)))), TargetTime,
                          TargetTime);
        SetLastFileTime(0);
        const int64_t Size = TravGetFileSize(Path, true, false, false, 1, 0);
        Again = Size != 0 ||
                RoundToQuarterHour((Target - RemoteFileTimeToDateTime(LastFileTime())) * 1440) != 0;
      } catch (const std::exception&) {
        Again = true;
      }
    } catch (const std::exception&) {
      Again = true;
    }
    bool Existed = false;
    DeleteFile(Path, Existed);
  }
  // Measured with the probe's flags cleared, as a detection of its own.
  if (Again) DetectTimezone(_folder);
  ThreadLogLine(u" preparation complete.");
}
