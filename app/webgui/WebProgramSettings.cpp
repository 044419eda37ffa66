#include "WebProgramSettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QVAnsiStringUtils.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "SyncMultiCom.h"
#include "SyncPipeServer.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "SyncWebStatus.h"
#include "WebEndpoints.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

using R_t = tProgramSettings;

// What one POST brings: the object, and the checks the keys add on the way.
struct TPostedSettings {
  const TJSONObject* O;
  bool OverTls;
  TPostedProgramSettings Out;
};

struct TKey {
  const char16_t* Name;
  // The reply's text of the key; the flag is the status page's setting.
  std::function<UnicodeString(const R_t&, bool)> Get;
  std::function<void(R_t&, TPostedSettings&)> Put;
};

// Refused as SET refuses a value outside its range.
void CheckRange(const char16_t* Key, int64_t V, int64_t Min, int64_t Max) {
  if (V < Min || V > Max)
    throw Exception(UnicodeString(Key) + u" takes " + IntToStr(Min) + u" to " + IntToStr(Max) +
                    u", not " + IntToStr(V));
}

// Settings that run a program or trust unknown servers change only over TLS:
// a plain connection may be read and changed on its way.
void CheckTlsOnly(const TPostedSettings& P, const char16_t* Key, bool Changes) {
  if (Changes && !P.OverTls)
    throw Exception(UnicodeString(Key) + u" can be changed from the browser only over TLS");
}

UnicodeString Marker(const UnicodeString& Password) {
  return Password.empty() ? UnicodeString() : UnicodeString(WebPasswordMarker);
}

const char16_t* const DBServerTypeNames[] = {u"DBServerType_Embedded_Firebird_Mode",
                                             u"DBServerType_Standalone_Firebird_Local_Mode",
                                             u"DBServerType_Standalone_Firebird_TCP_Mode"};

#define FLAG(K, F)                                                                                 \
  TKey {                                                                                           \
    K, [](const R_t& R, bool) { return BoolToJsonText(R.F); }, [](R_t& R, TPostedSettings& P) {    \
      bool V = R.F;                                                                                \
      if (JsonReadBool(P.O, K, V)) R.F = V;                                                        \
    }                                                                                              \
  }
#define INT(K, F)                                                                                  \
  TKey {                                                                                           \
    K, [](const R_t& R, bool) { return IntToJsonText(R.F); }, [](R_t& R, TPostedSettings& P) {     \
      int32_t V = R.F;                                                                             \
      if (JsonReadInteger(P.O, K, V)) R.F = V;                                                     \
    }                                                                                              \
  }
#define BIG(K, F, Min, Max)                                                                        \
  TKey {                                                                                           \
    K, [](const R_t& R, bool) { return Int64ToJsonText(R.F); }, [](R_t& R, TPostedSettings& P) {   \
      int64_t V = R.F;                                                                             \
      if (JsonReadInt64(P.O, K, V)) {                                                              \
        CheckRange(K, V, Min, Max);                                                                \
        R.F = V;                                                                                   \
      }                                                                                            \
    }                                                                                              \
  }
#define TEXT(K, F)                                                                                 \
  TKey {                                                                                           \
    K, [](const R_t& R, bool) { return JsonEscapeW(UnicodeString(R.F)); },                         \
        [](R_t& R, TPostedSettings& P) {                                                           \
          UnicodeString V;                                                                         \
          if (JsonReadString(P.O, K, V)) R.F = V;                                                  \
        }                                                                                          \
  }
#define PASSWORD(K, F)                                                                             \
  TKey {                                                                                           \
    K, [](const R_t& R, bool) { return JsonEscapeW(Marker(UnicodeString(R.F))); },                 \
        [](R_t& R, TPostedSettings& P) {                                                           \
          UnicodeString V;                                                                         \
          if (JsonReadString(P.O, K, V) && V != WebPasswordMarker) R.F = V;                        \
        }                                                                                          \
  }
#define EVENT(K, M)                                                                                \
  TKey {                                                                                           \
    K, [](const R_t& R, bool) { return BoolToJsonText(R.EventLogTypes.test(M)); },                 \
        [](R_t& R, TPostedSettings& P) {                                                           \
          bool V = R.EventLogTypes.test(M);                                                        \
          if (JsonReadBool(P.O, K, V)) R.EventLogTypes.set(M, V);                                  \
        }                                                                                          \
  }
#define CPU(K, B)                                                                                  \
  TKey {                                                                                           \
    K,                                                                                             \
        [](const R_t& R, bool) {                                                                   \
          const int32_t M = R.CPUAffinity;                                                         \
          return BoolToJsonText(M == 0 || (M & (1 << B)) != 0);                                    \
        },                                                                                         \
        [](R_t& R, TPostedSettings& P) {                                                           \
          bool V = (R.CPUAffinity & (1 << B)) != 0;                                                \
          if (JsonReadBool(P.O, K, V))                                                             \
            R.CPUAffinity = V ? (R.CPUAffinity | (1 << B)) : (R.CPUAffinity & ~(1 << B));          \
        }                                                                                          \
  }

const std::vector<TKey>& Keys() {
  static const std::vector<TKey> Table = {
      FLAG(u"ConfigRWAllUsers", ConfigRWAllUsers),
      FLAG(u"CacheDBsRWAllUsers", CacheDBsRWAllUsers),
      INT(u"SchedulerIdleStartupMinutes", SchedulerIdleStartup),
      FLAG(u"DetectInternet", DetectInternet),
      INT(u"DetectInternetInterval", DetectInternetInterval),
      FLAG(u"DetectInternetEvenManually", DetectInternetEvenManually),
      {u"LoggingKind", [](const R_t& R, bool) { return IntToJsonText(R.LoggingKind); },
       [](R_t& R, TPostedSettings& P) {
         UnicodeString T;
         if (!JsonReadString(P.O, u"LoggingKind", T)) return;
         int64_t V = 0;
         if (!TryStrToInt64(Trim(T), V)) V = 3;
         CheckRange(u"LoggingKind", V, 0, 15);
         R.LoggingKind = int32_t(V);
       }},
      FLAG(u"FAbbreviatedLogs", FAbbreviatedLogs),
      FLAG(u"FLogTiming", FLogTiming),
      FLAG(u"FLogTimingDetails", FLogTimingDetails),
      TEXT(u"LogPath", LogFolder),
      {u"iKeepLogFiles",
       [](const R_t& R, bool) { return IntToJsonText(R.KeepMaxLogs < 1 ? 0 : R.KeepMaxLogs); },
       [](R_t& R, TPostedSettings& P) {
         int32_t V = R.KeepMaxLogs;
         if (JsonReadInteger(P.O, u"iKeepLogFiles", V)) R.KeepMaxLogs = V < 1 ? -1 : V;
       }},
      FLAG(u"FIPLogging", FIPLogging),
      FLAG(u"FLogRavelmark", FLogRavelmark),
      FLAG(u"FLogFileList", FLogFileList),
      FLAG(u"FDetailedSecurityLogging", FDetailedSecurityLogging),
      FLAG(u"FLogTimestamps", FLogTimestamps),
      FLAG(u"FLogShares", FLogShares),
      FLAG(u"FLogSyntheticDetails", FLogSyntheticDetails),
      FLAG(u"FLogSpeedLimit", FLogSpeedLimit),
      FLAG(u"FWithThreadCPHistory", FWithThreadCPHistory),
      FLAG(u"FOutputFileListings", FOutputFileListings),
      FLAG(u"FDeleteNothingToDoLogs", FDeleteNothingToDoLogs),
      INT(u"iLogRealtimeStatusMinutes", LogRealtimeStatusMinutes),
      INT(u"iLogRealtimeStatusLevel", LogRealtimeStatusLevel),
      TEXT(u"DetectInternetPositive", DetectInternetPositive),
      TEXT(u"DetectInternetNegative", DetectInternetNegative),
      FLAG(u"Email", Email),
      FLAG(u"ManualEmail", ManualEmail),
      FLAG(u"ScheduledEmail", ScheduledEmail),
      FLAG(u"EmailEmpty", EmailEmpty),
      FLAG(u"EmailOnErrorOnly", EmailOnErrorOnly),
      FLAG(u"EmailWhenFileReplaced", EmailWhenFileReplaced),
      FLAG(u"EmailConflict", EmailConflict),
      FLAG(u"NoEmailIfRerunSucceeds", NoEmailIfRerunSucceeds),
      FLAG(u"NoEmailIfVolumeMissing", NoEmailIfVolumeMissing),
      FLAG(u"EmailLogfile", EmailLogfile),
      FLAG(u"EmailFilteredItems", EmailFilteredItems),
      FLAG(u"EmailSimpleSubject", EmailSimpleSubject),
      FLAG(u"HTMLEmail", HTMLEmail),
      FLAG(u"ErrorsNotInDigest", ErrorsNotInDigest),
      FLAG(u"EmailFiles", EmailFiles),
      // The digest code is 0 for none, else the interval's index plus 1.
      {u"EmailDigest", [](const R_t& R, bool) { return BoolToJsonText(R.DigestInterval != 0); },
       [](R_t& R, TPostedSettings& P) {
         bool On = R.DigestInterval != 0;
         const bool Given = JsonReadBool(P.O, u"EmailDigest", On);
         if (!On) {
           if (Given) R.DigestInterval = 0;
           return;
         }
         int32_t Index = R.DigestInterval != 0 ? R.DigestInterval - 1 : 23;
         if (JsonReadInteger(P.O, u"DigestInterval", Index))
           CheckRange(u"DigestInterval", Index, 0, 23);
         R.DigestInterval = Index + 1;
       }},
      {u"DigestInterval",
       [](const R_t& R, bool) {
         return IntToJsonText(R.DigestInterval != 0 ? R.DigestInterval - 1 : 23);
       },
       [](R_t&, TPostedSettings&) {}}, // read with "EmailDigest"
      {u"EmailModeForRetries",
       [](const R_t& R, bool) { return IntToJsonText(R.EmailModeForRetries - 1); },
       [](R_t& R, TPostedSettings& P) {
         int32_t V = R.EmailModeForRetries - 1;
         if (!JsonReadInteger(P.O, u"EmailModeForRetries", V)) return;
         CheckRange(u"EmailModeForRetries", V, 0, 30);
         R.EmailModeForRetries = V + 1;
       }},
      FLAG(u"EmailDailySummary", EmailDailySummary),
      {u"DailySummaryTime", [](const R_t& R, bool) { return TimeToJsonText(R.DailySummaryTime); },
       [](R_t& R, TPostedSettings& P) {
         TDateTime T = R.DailySummaryTime;
         if (JsonReadTimeOfDay(P.O, u"DailySummaryTime", T)) R.DailySummaryTime = T;
       }},
      {u"FirstDigestTime", [](const R_t& R, bool) { return TimeToJsonText(R.FirstDigestTime); },
       [](R_t& R, TPostedSettings& P) {
         TDateTime T = R.FirstDigestTime;
         if (JsonReadTimeOfDay(P.O, u"FirstDigestTime", T)) R.FirstDigestTime = T;
       }},
      {u"RecipientsText",
       [](const R_t& R, bool) {
         UnicodeString S = R.EmailRecipients;
         S = ReplaceEvery(S, u",", u"\r\n");
         return JsonEscapeW(S);
       },
       [](R_t& R, TPostedSettings& P) {
         UnicodeString V;
         if (JsonReadString(P.O, u"RecipientsText", V)) R.EmailRecipients = V;
       }},
      TEXT(u"SenderName", EmailSenderName),
      TEXT(u"SenderEmail", EmailSenderEmail),
      TEXT(u"SMTPServer", EmailSMTPServer),
      TEXT(u"SMTPPort", EmailSMTPPort),
      TEXT(u"SMTPUser", EmailSMTPUser),
      PASSWORD(u"SMTPPassword", EmailSMTPPassword),
      FLAG(u"SMTPAuth", EmailSMTPAuth),
      FLAG(u"SASL", EmailSASL),
      FLAG(u"ExplicitTLS", ExplicitTLS),
      INT(u"EmailSSL", EmailSSL),
      {u"TempPath", [](const R_t& R, bool) { return JsonEscapeW(UnicodeString(R.TempPath)); },
       [](R_t& R, TPostedSettings& P) {
         UnicodeString V;
         if (!JsonReadString(P.O, u"TempPath", V)) return;
         R.TempPath = V;
         P.Out.TempPathGiven = true;
       }},
      INT(u"iShutdownWait", ShutdownWaitSecs),
      FLAG(u"SchedulerCanPromptForVolumes", SchedulerCanPromptForVolumes),
      {u"AcceptNewServers", [](const R_t& R, bool) { return BoolToJsonText(R.AcceptNewServers); },
       [](R_t& R, TPostedSettings& P) {
         bool V = R.AcceptNewServers;
         if (!JsonReadBool(P.O, u"AcceptNewServers", V)) return;
         CheckTlsOnly(P, u"AcceptNewServers", V != R.AcceptNewServers);
         R.AcceptNewServers = V;
       }},
      FLAG(u"AllowRemoteEditingViaPipes", AllowRemoteEditingViaPipes),
      FLAG(u"FailIfRemoteListingFails", FailIfRemoteListingFails),
      INT(u"iRealtimeKeepAliveSeconds", RealtimeKeepAliveSeconds),
      FLAG(u"UseNotificationDialog", UseNotificationDialog),
      PASSWORD(u"RemoteEditingPasswordViaPipes", RemoteEditingPassword),
      INT(u"iMaxThreads", MaxThreadsPerProcess),
      INT(u"iSeparateProcesses", SeparateProcesses),
      INT(u"ProgressInterval", MultiComProgressInterval),
      // The program keeps buffers of 1 KiB to 10 MiB.
      BIG(u"BufSize", BufSize, 1, 10240),
      BIG(u"iSplitAfterEntries", iSplitAfterEntries, INT64_MIN, INT64_MAX),
      FLAG(u"WithGlobalLimits", UseGlobalSpeedLimiter),
      FLAG(u"UseGlobalSpeedLimit", UseGlobalSpeedLimit),
      {u"GlobalSpeedLimit",
       [](const R_t& R, bool) { return FloatToJsonText(R.GlobalSpeedLimit, 3); },
       [](R_t& R, TPostedSettings& P) {
         double V = R.GlobalSpeedLimit;
         if (JsonReadFloat(P.O, u"GlobalSpeedLimit", V)) R.GlobalSpeedLimit = V;
       }},
      FLAG(u"GlobalUseWindowsAPI", UseWindowsAPI),
      FLAG(u"SyncIgnoreWeekdays", SyncIgnoreWeekdays),
      FLAG(u"SyncForceSeparateMonitors", SyncForceSeparateMonitors),
      FLAG(u"UserSpecificMutexes", UserSpecificMutexes),
      {u"WebStatusServer", [](const R_t&, bool WebStatus) { return BoolToJsonText(WebStatus); },
       [](R_t&, TPostedSettings& P) {
         P.Out.WebStatusGiven = JsonReadBool(P.O, u"WebStatusServer", P.Out.WebStatus);
       }},
      TEXT(u"GlobalExcludeMasks", GlobalExcludeMasks),
      {u"SyncGlobalMasksIgnoreTotally",
       [](const R_t& R, bool) { return BoolToJsonText(R.SyncGlobalMasksIgnoreTotally); },
       [](R_t& R, TPostedSettings& P) {
         UnicodeString V;
         if (JsonReadString(P.O, u"SyncGlobalMasksIgnoreTotally", V))
           // The radio's name, or the flag as the reply gives it.
           R.SyncGlobalMasksIgnoreTotally =
               V == u"SyncGlobalMasksIgnoreTotally_Mode" || V == u"true";
       }},
      TEXT(u"NotToZipMasks", NotToZipMasks),
      TEXT(u"NotForPartialMasks", NotForPartialMasks),
      BIG(u"MinPartialSize", MinPartialSize, 0, INT64_MAX),
      TEXT(u"IncompleteExtension", IncompleteExt),
      {u"RsyncPath", [](const R_t& R, bool) { return JsonEscapeW(UnicodeString(R.RsyncPath)); },
       [](R_t& R, TPostedSettings& P) {
         UnicodeString V;
         if (!JsonReadString(P.O, u"RsyncPath", V)) return;
         CheckTlsOnly(P, u"RsyncPath", V != UnicodeString(R.RsyncPath));
         R.RsyncPath = V;
       }},
      BIG(u"S3PartSize", S3PartSize, 0, INT64_MAX),
      INT(u"S3MaxUploadThreads", S3MaxUploadThreads),
      TEXT(u"DatabasePath", DatabasePath),
      FLAG(u"SyncNeverShareDatabase", SyncNeverShareDatabase),
      {u"DBServerType",
       [](const R_t& R, bool) {
         const int32_t T = R.DBServerType;
         return T >= 0 && T <= 2 ? UnicodeString(DBServerTypeNames[T]) : UnicodeString();
       },
       [](R_t& R, TPostedSettings& P) {
         UnicodeString V;
         if (!JsonReadString(P.O, u"DBServerType", V)) return;
         int32_t T = 0;
         for (int32_t I = 0; I < 3; ++I)
           if (V == DBServerTypeNames[I]) T = I;
         R.DBServerType = T;
       }},
      TEXT(u"DBServerUsername", DBServerUsername),
      PASSWORD(u"DBServerPassword", DBServerPassword),
      TEXT(u"DBServerAddress", DBServerAddress),
      EVENT(u"EventLogServiceStartStop", 0),
      EVENT(u"EventLogSchedulerStartStop", 1),
      EVENT(u"EventLogServiceError", 2),
      EVENT(u"EventLogApplicationError", 3),
      EVENT(u"EventLogGeneralWarnings", 4),
      EVENT(u"EventLogProfileRunStarted", 5),
      EVENT(u"EventLogProfileCompletedWithoutE", 6),
      EVENT(u"EventLogProfileCompletedWithE", 7),
      EVENT(u"EventLogProfileGeneralE", 8),
      EVENT(u"EventLogProfileRunWithWarnings", 9),
      EVENT(u"EventLogProfileModifiedByUser", 10),
      CPU(u"CPUAffinityCPU0", 0),
      CPU(u"CPUAffinityCPU1", 1),
      CPU(u"CPUAffinityCPU2", 2),
      CPU(u"CPUAffinityCPU3", 3),
      {u"SyncThreadPriority",
       [](const R_t& R, bool) {
         const int32_t T = R.ThreadPriority;
         return IntToJsonText(T >= 1 && T <= 6 ? T : 0);
       },
       [](R_t& R, TPostedSettings& P) {
         int32_t V = R.ThreadPriority;
         if (!JsonReadInteger(P.O, u"SyncThreadPriority", V)) return;
         CheckRange(u"SyncThreadPriority", V, 0, 6);
         R.ThreadPriority = uint8_t(V);
       }},
      INT(u"iRemoteAndCacheScanningThreads", iRemoteAndCacheScanningThreads),
      INT(u"iLocalScanningThreads", iLocalScanningThreads),
      INT(u"iInternetScanningThreads", iInternetScanningThreads),
      INT(u"iNetworkScanningThreads", iNetworkScanningThreads),
  };
  return Table;
}

#undef FLAG
#undef INT
#undef BIG
#undef TEXT
#undef PASSWORD
#undef EVENT
#undef CPU

UnicodeString ConfigFileText() {
  return u"Config File: " +
         (QVUseIniWrite ? QVUseIniWrite->FileName() : UnicodeString(u"(registry)"));
}

} // namespace

AnsiString ProgramSettingsJsonOf(const tProgramSettings& R, bool WebStatusServer,
                                 const UnicodeString& ConfigPath) {
  UnicodeString S = u"{\"id\":\"1\",\"ConfigPath\":\"" + JsonEscapeW(ConfigPath) + u"\"";
  for (const TKey& K : Keys())
    S += u",\"" + UnicodeString(K.Name) + u"\":\"" + K.Get(R, WebStatusServer) + u"\"";
  S += u"}";
  return UTF8Encode(S);
}

std::mutex& WebProgramSettingsLock() {
  static std::mutex M;
  return M;
}

AnsiString ProgramSettingsJson() {
  std::lock_guard Lock(WebProgramSettingsLock());
  ProgramSettings.FetchFromProgram();
  return ProgramSettingsJsonOf(ProgramSettings, WebStatusServerWanted(), ConfigFileText());
}

TPostedProgramSettings ReadPostedProgramSettings(const AnsiString& Body, bool OverTls,
                                                 tProgramSettings& R) {
  std::unique_ptr<TJSONValue> Parsed(TJSONObject::ParseJSONValue(UTF8DecodeLenient(Body)));
  const auto* O = dynamic_cast<const TJSONObject*>(Parsed.get());
  if (!O) throw Exception(u"JSON could not be parsed, error accessing field ConfigRWAllUsers");
  // Every key goes into a copy first: a refused value changes nothing.
  tProgramSettings Into = R;
  TPostedSettings P{O, OverTls, {}};
  for (const TKey& K : Keys())
    K.Put(Into, P);
  if ((Into.CPUAffinity & 15) == 0) Into.CPUAffinity = 255;
  R = std::move(Into);
  return P.Out;
}

void TakeProgramSettingsJson(const AnsiString& Body, bool OverTls) {
  std::lock_guard Lock(WebProgramSettingsLock());
  ProgramSettings.FetchFromProgram();
  const TPostedProgramSettings P = ReadPostedProgramSettings(Body, OverTls, ProgramSettings);
  if (P.TempPathGiven && !MakeSurePathExistsBool(ProgramSettings.TempPath))
    ConsoleMessage(u"Warning, temp path cannot be accessed: " +
                   UnicodeString(ProgramSettings.TempPath));
  if (P.WebStatusGiven) {
    WriteSettingValue(u"WebStatusServer", P.WebStatus ? u"Y" : u"N", u"WebServer");
    const bool Runs = WebStatusServer() != nullptr;
    if (P.WebStatus && !Runs) StartWebStatusServer();
    if (!P.WebStatus && Runs) StopWebStatusServer();
  }
  ProgramSettings.ApplyToProgram();
  SaveProgramSettings(ProgramSettings);
  SendPipeCommand(msgUpdateProgramSettings, true, 3, false);
  if (dmMultiCom)
    dmMultiCom->SendCommandUTF8(mcUpdateProgramSettings, std::string(), std::string(), false, 0,
                                false, 0, false, mcAllClients);
}

void GetProgramSettings(TWebRequest& Request, TWebReply& Reply) {
  Reply.ContentType = "application/json";
  if (!WebCheckSession(Request, Request.Param(u"token"))) {
    Reply.ContentText = SessionExpiredReply;
    return;
  }
  Reply.ContentText = ProgramSettingsJson();
}

void PostProgramSettings(TWebRequest& Request, TWebReply& Reply) {
  Reply.ContentType = "text/plain";
  DecodeClientParams(Request);
  std::unique_ptr<TJSONValue> Parsed(ParseFormParamsJson(Request));
  if (!WebCheckSession(Request, GetJsonField(Parsed.get(), u"token"))) {
    Reply.ContentText = SessionExpiredReply;
    return;
  }
  TakeProgramSettingsJson(Request.FormParams, Request.Tls);
  Reply.ContentText = "OK";
}

void RegisterProgramSettingsEndpoints() {
  SetWebEndpointHandler("getprogram_settings.php", &GetProgramSettings);
  SetWebEndpointHandler("post_programsettings.php", &PostProgramSettings);
}
