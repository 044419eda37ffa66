#include "CentralManagement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "BasicsPaths.h"
#include "ConfigLocation.h"
#include "DateUtils.h"
#include "ImportProfiles.h"
#include "PgpVerify.h"
#include "ProfileForSyncApp.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFilenameTools.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncAppBase.h"
#include "SyncFileStuffUrls.h"
#include "SyncPipeServer.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSharedClass.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncScheduler.h"
#include "ZipArchive.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

// ---- records ----

void AppendFormattedRecord(std::string& Stream, char Type, const std::string& Data) {
  const uint32_t Len = uint32_t(Data.size() + 5);
  for (int i = 0; i < 4; ++i)
    Stream += char((Len >> (8 * i)) & 0xFF);
  Stream += Type;
  Stream += Data;
}

TRecordRead NextFormattedRecord(const std::string& Stream, size_t& Pos, char& Type,
                                std::string& Data) {
  if (Pos == Stream.size()) return TRecordRead::rrEnd;
  if (Stream.size() - Pos < 5) return TRecordRead::rrDamaged;
  uint32_t Len = 0;
  for (int i = 0; i < 4; ++i)
    Len |= uint32_t(uint8_t(Stream[Pos + i])) << (8 * i);
  if (Len < 5 || Len > Stream.size() - Pos) return TRecordRead::rrDamaged;
  Type = Stream[Pos + 4];
  Data = Stream.substr(Pos + 5, Len - 5);
  Pos += Len;
  return TRecordRead::rrRecord;
}

// ---- archives ----

bool WriteCentralArchive(const std::string& Path, const std::string& EntryName,
                         const std::string& Data, const std::string& Password, std::string& Error) {
  TZipArchive Z;
  if (!Z.Open(Path, true, Error)) return false;
  TZipAddOptions O;
  O.Crypto = TZipCrypto::AES256;
  O.Password = Password;
  O.MTime = time(nullptr);
  O.DosAttributes = 0x20; // the archive attribute
  O.UnixMode = 0100600;
  if (!Z.AddBuffer(EntryName, Data, O, Error) || !Z.Close(Error)) {
    Z.Discard();
    return false;
  }
  return true;
}

bool ReadCentralArchive(const std::string& Path, const std::string& EntryName,
                        const std::string& Password, std::string& Data, std::string& Error) {
  TZipArchive Z;
  if (!Z.Open(Path, false, Error)) return false;
  Z.SetReadPassword(Password);
  for (const TZipMember& M : Z.Members())
    if (M.Name == EntryName) {
      int ZipError = 0;
      return Z.ReadAll(M.Index, Data, Error, ZipError);
    }
  Error = Path + ": no entry " + EntryName;
  return false;
}

// ---- settings ----

namespace {

TDateTime CentralNowUTC() {
  return NowUTC();
}

void MonitoringLog(const UnicodeString& Text) {
  if (TimerLogLevel.load() >= 1) TimerLogLine(DateTimeToStr(Now()) + u" [Monitoring] " + Text);
}

// Names of settings that hold a secret: never sent to the server.
bool SecretSettingName(const std::string& Key) {
  const std::string K = UTF8Encode(UpperCase(UTF8Decode(Key)));
  for (const char* S : {"PASS", "PWD", "SECRET", "ACCESSDATA", "TOKEN", "KEY"})
    if (K.find(S) != std::string::npos) return true;
  return false;
}

// The configuration file as it is on disk, without its secrets: the
// secret section and every value whose name marks a secret.
std::string ConfigurationWithoutSecrets(const std::string& Text) {
  std::string Out, Section;
  size_t From = 0;
  while (From < Text.size()) {
    size_t End = Text.find('\n', From);
    End = End == std::string::npos ? Text.size() : End + 1;
    const std::string Line = Text.substr(From, End - From);
    From = End;
    const size_t First = Line.find_first_not_of(" \t");
    if (First != std::string::npos && Line[First] == '[') {
      Section = Line.substr(First);
    } else if (Section.rfind("[CentralManagementSecretSettings", 0) == 0) {
      continue;
    } else if (const size_t Eq = Line.find('=');
               Eq != std::string::npos && SecretSettingName(Line.substr(0, Eq))) {
      continue;
    }
    if (Section.rfind("[CentralManagementSecretSettings", 0) != 0) Out += Line;
  }
  return Out;
}

std::string StatusTimeText(TDateTime T) {
  return UTF8Encode(FloatToStrFixed(T, 0, 6));
}

UnicodeString JoinCentralPath(const UnicodeString& Folder, const UnicodeString& Name) {
  return Folder.empty() || Folder.back() == u'/' ? Folder + Name : Folder + u"/" + Name;
}

} // namespace

// ---- the scheduler's side ----

void TdmScheduler::DetermineStatusFileName() {
  FGUIDFromINI = ReadSettingString(u"IniGUID", u"Main");
  if (FGUIDFromINI.empty()) {
    FGUIDFromINI = NewGUIDText();
    WriteSettingValue(u"IniGUID", FGUIDFromINI, u"Main");
  }
  FComputerName = ComputerName;
  if (FComputerName.empty()) {
    const char* E = std::getenv("COMPUTERNAME");
    FComputerName = E ? UTF8DecodeLenient(E) : UnicodeString();
  }
  FComputerName = MakeValidFileName(FComputerName);
  if (FComputerName.empty()) FComputerName = u"NN";
  FStatusFileName = FComputerName + u"." + FGUIDFromINI + u".quorvantastatus";
}

UnicodeString TdmScheduler::CentralManagementFolder() const {
  UnicodeString Db = ExpandPathVariablesAt(ProgramSettings.DatabasePath, 0);
  if (!Db.empty() && Db.back() != u'/') Db += u'/';
  return Db + u"CentralManagement/ClientData";
}

UnicodeString TdmScheduler::ClientPassword() {
  if (FStatusFileName.empty()) DetermineStatusFileName();
  if (!App) return UnicodeString();
  return App->GetClientDerivedCentralMonitoringPassword(FComputerName + u"." + FGUIDFromINI);
}

void TdmScheduler::UploadStatusToCentralManagement() {
  if (CentralManagementSettings().URL.empty()) return;
  if (FStatusUploadThread && FStatusUploadThread->Uploading.load()) return;
  if (++InUploadStatusToCentralManagement != 1) {
    --InUploadStatusToCentralManagement;
    return;
  }
  try {
    const UnicodeString Password = ClientPassword();
    const UnicodeString Folder = CentralManagementFolder();
    MakeSurePrivatePathExists(Folder);
    std::string S;
    AppendFormattedRecord(S, 'A', UTF8Encode(FComputerName) + " ");
    AppendFormattedRecord(S, 'B', StatusTimeText(CentralNowUTC()));
    std::string State;
    if (!FLastSchedulerStatusUTF8.empty())
      State = FLastSchedulerStatusUTF8 + (CommandLineState.RunningAsService ? " (Srv)" : "");
    else
      State = FThisSchedulerRunning ? "Timer läuft" : "Timer ist aus.";
    MonitoringLog(u"Writing status \"" + UTF8DecodeLenient(State) + u"\" to " +
                  JoinCentralPath(Folder, FStatusFileName));
    AppendFormattedRecord(S, 'C', State);
    {
      TArrayUse U(SchedLocker);
      CheckpointW(u"CM D " + IntToStr(int64_t(SchedProfiles.size())));
      std::string Rows;
      for (const TScheduledProfile& R : SchedProfiles) {
        std::lock_guard<std::mutex> L(RowCS);
        Rows.append(reinterpret_cast<const char*>(&R), sizeof(R));
      }
      AppendFormattedRecord(S, 'D', Rows);
    }
    if (!FMonitoringFeedback.empty() && CentralNowUTC() - FMonitoringFeedbackStampUTC <= 0.5) {
      AppendFormattedRecord(S, 'E', UTF8Encode(FMonitoringFeedback));
      AppendFormattedRecord(S, 'F', StatusTimeText(FMonitoringFeedbackStampUTC));
    }
    if (AllowRemoteEditingViaCentralManagement && UsingIniFile) {
      try {
        std::ifstream In(Native(ConfigurationFileName), std::ios::binary);
        const std::string Ini((std::istreambuf_iterator<char>(In)),
                              std::istreambuf_iterator<char>());
        if (In || In.eof()) AppendFormattedRecord(S, 'I', ConfigurationWithoutSecrets(Ini));
      } catch (const std::exception&) {
        // The status goes without the configuration.
      }
    }
    AppendFormattedRecord(S, 'U', UTF8Encode(GetUserNameSam()));
    AppendFormattedRecord(S, 'V', std::string(QV_VERSION) + " x64");
    AppendFormattedRecord(S, 'Z', "The End.");
    const std::string Final = Native(JoinCentralPath(Folder, FStatusFileName));
    const std::string Temp = Final + ".$quorvanta";
    if (unlink(Temp.c_str()) != 0 && errno != ENOENT)
      throw Exception(UTF8DecodeLenient(Temp) + u": " + SysErrorMessage(errno));
    std::string Err;
    if (!WriteCentralArchive(Temp, UTF8Encode(FStatusFileName), S, UTF8Encode(Password), Err))
      throw Exception(UTF8DecodeLenient(Err));
    // The server never finds a half-written status file.
    if (rename(Temp.c_str(), Final.c_str()) != 0)
      throw Exception(UTF8DecodeLenient(Final) + u": " + SysErrorMessage(errno));
    NeedToSendScheduledProfilesToCentralMonitoringUTC = 0;
    LaunchUploadThread(Folder, FStatusFileName);
  } catch (const std::exception& E) {
    WriteExceptionLogEntry(E, u"UploadStatusToCentralManagement", nullptr);
  }
  --InUploadStatusToCentralManagement;
}

void TdmScheduler::LaunchUploadThread(const UnicodeString& LocalTempPath,
                                      const UnicodeString& StatusFileName) {
  if (!FStatusUploadThread)
    FStatusUploadThread =
        std::make_shared<TStatusUploadThread>(*this, LocalTempPath, StatusFileName);
  TDateTime Zero = 0;
  FStatusUploadThread->UploadStatusNeededSinceUTC.compare_exchange_strong(Zero, CentralNowUTC());
}

void TdmScheduler::StopStatusUploadThread() {
  if (!FStatusUploadThread) return;
  FStatusUploadThread->UploadStatusNeededSinceUTC = 0;
  FStatusUploadThread->Terminate();
  FStatusUploadThread.reset();
}

void TdmScheduler::ProcessCentralManagementCommandFiles() {
  if (CentralManagementSettings().CommandURL.empty()) return;
  if (FStatusFileName.empty()) DetermineStatusFileName();
  const UnicodeString Folder = CentralManagementFolder();
  const std::string Head = UTF8Encode(FComputerName + u"." + FGUIDFromINI);
  std::vector<std::string> Names;
  if (DIR* D = opendir(Native(Folder).c_str())) {
    while (dirent* E = readdir(D)) {
      const std::string N = E->d_name;
      const std::string Tail = ".quorvantacmd";
      struct stat St;
      if (N.size() >= Head.size() + Tail.size() && N.compare(0, Head.size(), Head) == 0 &&
          N.compare(N.size() - Tail.size(), Tail.size(), Tail) == 0 &&
          fstatat(dirfd(D), E->d_name, &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(St.st_mode))
        Names.push_back(N);
    }
    closedir(D);
  }
  for (const std::string& N : Names)
    ProcessCentralManagementCommandFile(JoinCentralPath(Folder, UTF8DecodeLenient(N)));
}

std::string TdmScheduler::PGPVerify(const std::string& Source) {
  std::string Content, Error;
  if (!PgpVerifySignedMessage(Native(FPublicKeyPath), Source, Content, Error)) {
    MonitoringLog(u"Signature check: " + UTF8DecodeLenient(Error));
    throw Exception(u"PGP signature invalid");
  }
  return Content;
}

void TdmScheduler::ProcessCentralManagementCommandFile(const UnicodeString& APath) {
  MonitoringLog(u"Processing command file " + APath);
  const std::string Path = Native(APath);
  auto MarkFeedback = [this](const UnicodeString& F) {
    FMonitoringFeedback = F;
    FMonitoringFeedbackStampUTC = CentralNowUTC();
    NeedToSendScheduledProfiles();
  };
  try {
    const UnicodeString Password = ClientPassword();
    std::string Packed, Err;
    struct stat St;
    if (lstat(Path.c_str(), &St) != 0) return;
    if (!ReadCentralArchive(Path, UTF8Encode(ExtractFileNameAny(APath)), UTF8Encode(Password),
                            Packed, Err))
      throw Exception(UTF8DecodeLenient(Err));
    const std::string Content = PGPVerify(Packed);
    if (Content.empty()) throw Exception(u"Not a valid PGP message");
    MonitoringLog(u"Command file size is " + IntToStr(int64_t(Content.size())));
    uint8_t Command = 0;
    bool HaveCommand = false;
    UnicodeString Parameter, Feedback;
    const bool Editing = AllowRemoteEditingViaCentralManagement;
    size_t Pos = 0;
    for (;;) {
      char Type = 0;
      std::string Data;
      const TRecordRead R = NextFormattedRecord(Content, Pos, Type, Data);
      if (R == TRecordRead::rrDamaged) throw Exception(u"Damaged record stream");
      if (R == TRecordRead::rrEnd) {
        // Read again at the next check.
        MonitoringLog(u"Command file invalid header.");
        return;
      }
      if (Type == cmGreeting) {
        MonitoringLog(u"Greeting is " + UTF8DecodeLenient(Data));
      } else if (Type == cmCommand) {
        if (Data.empty()) throw Exception(u"Damaged command record");
        Command = uint8_t(Data[0]);
        Parameter = UTF8DecodeLenient(Data.substr(1));
        HaveCommand = true;
      } else if (Type == cmProfileFile || Type == cmSettings) {
        if (!Editing) {
          Feedback = u"Remote Editing Disabled";
        } else if (!UsingIniFile) {
          Feedback = u"No INI file assigned.";
        } else if (Type == cmProfileFile) {
          Feedback = ImportCentralProfile(Data);
        } else {
          ApplyCentralSettings(Data);
        }
      } else if (Type == cmEnd) {
        if (HaveCommand) ProcessSyncCommand(Command, Parameter, Feedback);
        if (!Feedback.empty())
          MarkFeedback(Feedback);
        else
          FMonitoringFeedback.clear();
        unlink(Path.c_str());
        return;
      } else {
        Feedback = u"Unrecognized record " + UnicodeString(1, char16_t(uint8_t(Type)));
      }
    }
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    const UnicodeString Msg = Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
    MarkFeedback(Msg);
    MonitoringLog(u"EXCEPTION " + Msg + u" Processing command file " + APath);
    unlink(Path.c_str());
  }
}

UnicodeString TdmScheduler::ImportCentralProfile(const std::string& Data) {
  MonitoringLog(u"Receiving INI file");
  const std::string Folder = Native(CentralManagementFolder());
  std::string Temp = Folder + "/import-XXXXXX.ini";
  UnicodeString Feedback;
  const int Fd = mkstemps(Temp.data(), 4);
  if (Fd < 0)
    return u"Exception importing: " + UTF8DecodeLenient(Temp) + u": " + SysErrorMessage(errno);
  struct TTempEnd {
    const std::string& F;
    ~TTempEnd() { unlink(F.c_str()); }
  } End{Temp};
  try {
    const bool Written = write(Fd, Data.data(), Data.size()) == ssize_t(Data.size());
    close(Fd);
    if (!Written) throw Exception(UTF8DecodeLenient(Temp) + u": " + SysErrorMessage(errno));
    if (!App) throw Exception(u"no application object");
    TProfileImporter Importer(*App);
    if (!Importer.Prepare(UTF8DecodeLenient(Temp)) || Importer.AvailableProfilesCount != 1)
      return u"Exception importing: the file holds no single profile";
    const UnicodeString Name = Importer.AvailableProfileNames.front();
    if (Importer.PerformImport() != 1) return u"Exception importing: " + Name + u" not imported";
    MonitoringLog(u"Imported " + Name);
    Feedback = u"Imported " + Name;
    if (SchedulerPipeBuffer) {
      {
        std::lock_guard<std::mutex> L(SchedulerPipeBufferLock());
        SchedulerPipeBuffer->ProfileNameUTF8.Set(UTF8Encode(Name));
      }
      HandleUpdatedProfile();
    }
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    const UnicodeString Msg = Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
    MonitoringLog(u"EXCEPTION " + Msg + u" Processing INI file");
    Feedback = u"Exception importing: " + Msg;
  }
  return Feedback;
}

void TdmScheduler::ApplyCentralSettings(const std::string& Data) {
  size_t From = 0;
  while (From < Data.size()) {
    // Lines end with CR LF or LF.
    size_t End = Data.find('\n', From);
    if (End == std::string::npos) End = Data.size();
    const size_t Last = End > From && Data[End - 1] == '\r' ? End - 1 : End;
    const std::string Line = Data.substr(From, Last - From);
    From = End + 1;
    const size_t T1 = Line.find('\t'), T2 = T1 == std::string::npos ? T1 : Line.find('\t', T1 + 1);
    if (T2 == std::string::npos) continue;
    const std::string Section = Line.substr(0, T1), Key = Line.substr(T1 + 1, T2 - T1 - 1);
    std::string Value = Line.substr(T2 + 1);
    if (Key == "CentralManagementClientAccessData" ||
        Key == "CentralManagementCommandsClientAccessData") {
      bool Ok = false;
      const UnicodeString Plain = DecryptFileName(UTF8DecodeLenient(Value), AccessDataKey(), Ok);
      if (!Ok) continue;
      Value = EscapeSettingText(EncipherAccessData(UTF8Encode(Plain)));
    }
    WriteSettingAnsi(Key, Value, UTF8DecodeLenient(Section));
  }
}

// ---- the upload thread ----

namespace {

UnicodeString CommandFileMaskOf(const UnicodeString& StatusFileName) {
  UnicodeString M = StatusFileName;
  ReplaceTextKeepCase(M, u".quorvantastatus", u"*.quorvantacmd", false, false);
  return M;
}

} // namespace

TStatusUploadThread::TStatusUploadThread(TdmScheduler& Scheduler, const UnicodeString& SourcePath,
                                         const UnicodeString& StatusFileName)
    : FSourcePath(SourcePath), FStatusFileName(StatusFileName),
      FCommandFileMask(CommandFileMaskOf(StatusFileName)), FScheduler(Scheduler) {
  FThread = std::thread([this] { Execute(); });
}

TStatusUploadThread::~TStatusUploadThread() {
  Terminate();
}

void TStatusUploadThread::Terminate() {
  {
    std::lock_guard<std::mutex> L(FCS);
    FTerminated = true;
  }
  {
    std::lock_guard<std::mutex> L(FRunCS);
    if (FRunning) {
      FRunning->FullAbort = true;
      FRunning->NotifyTraversersAborting();
    }
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TStatusUploadThread::Execute() {
  for (;;) {
    bool Due = false;
    for (int64_t Count = 0;;) {
      {
        std::unique_lock<std::mutex> L(FCS);
        if (FWake.wait_for(L, std::chrono::milliseconds(250), [this] { return FTerminated; }))
          break;
      }
      ++Count;
      const TCentralManagementSettings S = CentralManagementSettings();
      const TDateTime Now = CentralNowUTC(), Since = UploadStatusNeededSinceUTC.load();
      Due = Since > 0 && Now - Since > S.StatusUploadDelay / 86400.0 &&
            Now - S.MinimumStatusUploadPause / 86400.0 > LastStatusUploadUTC.load();
      if (Due || Count >= 4 * int64_t(S.CommandCheckSeconds)) break;
    }
    {
      std::lock_guard<std::mutex> L(FCS);
      if (FTerminated) break;
    }
    if (Due) {
      RunCentralManagementJob(true);
      LastStatusUploadUTC = CentralNowUTC();
    }
    RunCentralManagementJob(false);
  }
  tSyncAppBase::CleanUpThreadVars();
}

void TStatusUploadThread::RunCentralManagementJob(bool Upload) {
  tSyncAppBase* App = FScheduler.App;
  if (!App) return;
  try {
    TCentralManagementSettings S = CentralManagementSettings();
    if (!Upload && S.CommandURL.empty()) {
      S.CommandURL = S.URL;
      SetCentralManagementCommandURL(S.URL);
    }
    std::unique_ptr<tProfile> P = App->NewProfile(Upload ? u"ClientStatusUploadJob (internal)"
                                                         : u"ClientCmdDownloadJob (internal)");
    struct TUploadingEnd {
      TStatusUploadThread& T;
      ~TUploadingEnd() {
        T.Uploading = false;
        std::lock_guard<std::mutex> L(T.FRunCS);
        T.FRunning = nullptr;
      }
    } End{*this};
    {
      std::lock_guard<std::mutex> L(FRunCS);
      FRunning = P.get();
    }
    // Terminated meanwhile: no transfer starts.
    {
      std::lock_guard<std::mutex> L(FCS);
      if (FTerminated) return;
    }
    if (Upload) {
      P->LeftToRight = true;
      P->StoredRightPath = S.URL;
      P->StoredFileMasks = FStatusFileName;
      UploadStatusNeededSinceUTC = 0;
      P->AlwaysCopy = P->DontScanDest = P->ExactMirrorOverwritesNewerFiles = P->UA_OverwriteNewer =
          true;
      P->RightFTPSettings.FTPFlags |= 0x200002;
      P->AutoResume = false;
    } else {
      P->RightToLeft = true;
      // Moved: the copy on the server goes once it is here.
      P->MoveFilesMode = mmDeleteIdenticalSource;
      P->StoredRightPath = S.CommandURL;
      P->StoredFileMasks = FCommandFileMask;
      P->AutoResume = true;
    }
    // The server's side: its protocol settings and the login into its URL.
    UnicodeString Settings, Login;
    if (tSyncAppBase::SplitAccessData(Upload ? S.ClientAccessData : S.CommandsClientAccessData,
                                      Settings, Login)) {
      const int32_t Flags = P->RightFTPSettings.FTPFlags;
      FTPSettingsFromText(P->RightFTPSettings, Settings, nullptr, false);
      P->RightFTPSettings.FTPFlags |= Flags;
      P->StoredRightPath = InsertLoginIntoUrl(P->StoredRightPath, Login);
    }
    P->UA_OverwriteLarger = true;
    P->StoredLeftPath = FSourcePath;
    Uploading = true;
    const int32_t RunID = int32_t(++FScheduler.CentralRunIDCounter & 0x7FFFFFFF);
    MonitoringLog(u"Running " + P->Name);
    P->NoLogging = !S.LogTransfers;
    P->NoReporting = true;
    P->Run(tInvokeType(0), true, true, false, false, RunID);
    MonitoringLog(u"Completed " + P->Name + u": " + P->LastRunReport);
    (Upload ? Uploads : Downloads)++;
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    MonitoringLog(u"Exception uploading/downloading client data: " +
                  (Ex ? Ex->Message() : UTF8DecodeLenient(E.what())));
  }
}

void TdmScheduler::StartCentralManagement() {
  FPublicKeyPath = ProgramFolder() + u"CentralManagementPGPPublicKey.pgp";
  AllowRemoteEditingViaCentralManagement =
      !Trim(CentralManagementBasePassword()).empty() && FileExistsLong(FPublicKeyPath);
}
