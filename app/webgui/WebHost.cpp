#include "WebHost.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "Basics.h"
#include "ConsoleApplication.h"
#include "DateUtils.h"
#include "IEDproc.h"
#include "LoadableFile.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "StoredProfiles.h"
#include "SyncAppBase.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncPipeServer.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSharedClass.h"
#include "SyncProfileStorage.h"
#include "SyncScheduler.h"
#include "SyncShellHooks.h"
#include "UserIO.h"
#include "WebJson.h"

static_assert(sizeof(TSyncProfileShared) == QV_WEB_PROFILE_IMAGE_SIZE,
              "the profile image changed: its size in WebModuleInterface.h tells modules");
static_assert(sizeof(tProgramSettings) == QV_WEB_SETTINGS_IMAGE_SIZE);

namespace {

// Bytes of a profile object that an image carries: all but the object's
// own first 8 (its type).
constexpr size_t ProfileImageHead = 8;

TdmScheduler* AppScheduler() {
  return QuorvantaApp ? QuorvantaApp->Scheduler : nullptr;
}

UnicodeString TextOf(const char16_t* P) {
  return P ? UnicodeString(P) : UnicodeString();
}

// What follows the first character 1 of a progress or report text.
UnicodeString AfterCode1(const UnicodeString& S) {
  const size_t At = S.find(u'\x01');
  return At == UnicodeString::npos ? S : S.substr(At + 1);
}

// A table time (UTC, or a marker) as a day text.
UnicodeString TableDayText(TDateTime T) {
  return ProfileStateText(false, T > 0 && !IsNextRunMarker(T) ? UniversalToLocal(T) : T, false,
                          false);
}

// Each calling thread keeps its own answers: a second thread never reads a
// text another thread's call is replacing or has freed.
struct TReplySlots {
  UnicodeString Load, Command, Progress, Status, Unimplemented, Free, Save;
  std::string Export;
};
TReplySlots& Slots() {
  thread_local TReplySlots S;
  return S;
}
const char16_t* Answer(UnicodeString& Slot, UnicodeString Text) {
  Slot = std::move(Text);
  return Slot.c_str();
}

// ---- the profile list ----

struct TProfileListPage {
  TProfileListArray View{};
  std::vector<TProfileListRec> Recs;
  std::deque<UnicodeString> Texts; // the rows' texts; a deque keeps them in place
};

// What the page takes of a row of the scheduler's table.
struct TRowState {
  TDateTime LastRun = 0, NextRun = 0;
  bool Running = false;
  UnicodeString Result;
};

std::map<UnicodeString, TRowState> SchedulerRows(TdmScheduler* S) {
  std::map<UnicodeString, TRowState> R;
  if (!S) return R;
  const TArrayUse Use(S->SchedLocker);
  std::lock_guard RowLock(S->RowCS);
  for (const TScheduledProfile& Row : S->SchedProfiles) {
    const UnicodeString Name = UTF8DecodeLenient(Row.schProfileNameUTF8.Get());
    if (Name.empty() || R.count(Name)) continue;
    TRowState& St = R[Name];
    St.LastRun = Row.schLastRun;
    St.NextRun = Row.schNextRun;
    St.Running = (Row.schFlags & schRunning) != 0;
    St.Result = UTF8DecodeLenient(Row.schLastRunResultUTF8.Get());
  }
  return R;
}

void AddRow(TProfileListPage& Page, const UnicodeString& Name, const AnsiString& Opt,
            const TRowState* Row) {
  UnicodeString LastRun = OptionsStringLastRunText(Opt, false, false);
  UnicodeString NextRun = OptionsStringNextRunText(Opt, false, false);
  UnicodeString Progress = OptionsStringLastReport(Opt, Name);
  bool Running = false;
  if (Row) {
    LastRun = TableDayText(Row->LastRun);
    NextRun = TableDayText(Row->NextRun);
    if (Row->Running) {
      Running = true;
      Progress = Row->Result;
    }
  }
  bool L2R = false, R2L = false;
  OptionsStringDirection(Opt, L2R, R2L);
  const UnicodeString Texts[9] = {Name,
                                  ProfileGroupName(Name),
                                  Name,
                                  LastRun,
                                  NextRun,
                                  AuthorisationLink(Progress),
                                  StripLoginFromPath(OptionsStringLeftPath(Opt), true),
                                  StripLoginFromPath(OptionsStringRightPath(Opt), true),
                                  DirectionArrow(L2R, R2L, OptionsStringExactMirror(Opt),
                                                 OptionsStringMoveFilesMode(Opt) != 0)};
  const UnicodeString* Kept[9];
  for (int i = 0; i < 9; ++i) {
    Page.Texts.push_back(Texts[i]);
    Kept[i] = &Page.Texts.back();
  }
  // The record is packed: its pointers are written as bytes.
  TProfileListRec R{};
  char* Base = reinterpret_cast<char*>(&R);
  const size_t TextAt[9] = {offsetof(TProfileListRec, ProfileName),
                            offsetof(TProfileListRec, GroupName),
                            offsetof(TProfileListRec, ProfileNameInGroup),
                            offsetof(TProfileListRec, LastRun),
                            offsetof(TProfileListRec, NextRun),
                            offsetof(TProfileListRec, LastResultOrProgress),
                            offsetof(TProfileListRec, LeftPath),
                            offsetof(TProfileListRec, RightPath),
                            offsetof(TProfileListRec, CopyingDirectionSimpleTextArrow)};
  const size_t OwnerAt[9] = {offsetof(TProfileListRec, internalProfileName),
                             offsetof(TProfileListRec, internalGroupName),
                             offsetof(TProfileListRec, internalProfileNameInGroup),
                             offsetof(TProfileListRec, internalLastRun),
                             offsetof(TProfileListRec, internalNextRun),
                             offsetof(TProfileListRec, internalLastResultOrProgress),
                             offsetof(TProfileListRec, internalLeftPath),
                             offsetof(TProfileListRec, internalRightPath),
                             offsetof(TProfileListRec, internalCopyingDirectionSimpleTextArrow)};
  for (int i = 0; i < 9; ++i) {
    const QVWebChar* Chars = Kept[i]->c_str();
    const void* Owner = Kept[i];
    std::memcpy(Base + TextAt[i], &Chars, sizeof Chars);
    std::memcpy(Base + OwnerAt[i], &Owner, sizeof Owner);
  }
  R.isRunning = Running;
  R.isDisabled = OptionsStringDisabled(Opt);
  Page.Recs.push_back(R);
}

// Walks take turns: one walk of the stored profiles at a time.
std::mutex PageBuildLock;

TProfileListArray* ProfileListPageImpl(int32_t, int32_t FirstRow, int32_t LastRow) {
  auto Page = std::make_unique<TProfileListPage>();
  {
    std::lock_guard L(PageBuildLock);
    const std::map<UnicodeString, TRowState> Rows = SchedulerRows(AppScheduler());
    int64_t Count = 0;
    EnumerateProfiles([&](const UnicodeString& Name, const AnsiString& Opt) {
      ++Count;
      if (Count < FirstRow || Count > LastRow) return;
      const auto It = Rows.find(Name);
      AddRow(*Page, Name, Opt, It == Rows.end() ? nullptr : &It->second);
    });
  }
  Page->View.Rows = Page->Recs.data();
  Page->View.Count = static_cast<int32_t>(Page->Recs.size());
  // The caller's page stays until the same thread asks for the next one.
  thread_local std::unique_ptr<TProfileListPage> Kept;
  Kept = std::move(Page);
  return &Kept->View;
}

TProfileListArray* WholeProfileListImpl(int32_t Unused) {
  return ProfileListPageImpl(Unused, 1, 2147483647);
}

int32_t ProfileCountImpl(int32_t) {
  return static_cast<int32_t>(StoredProfileOptions().size());
}

// ---- profiles ----

UnicodeString NotLoadedText(const UnicodeString& Name) {
  return u"Profile \"" + Name + u"\" Not loaded";
}

UnicodeString RecSizeText(int32_t Want, int32_t Given) {
  return u"Rec size must be " + IntToStr(int64_t(Want)) + u", not " + IntToStr(int64_t(Given));
}

// The scheduler re-reads the configuration and that profile's row.
void TellSchedulerProfileChanged(const UnicodeString& Name) {
  TdmScheduler* S = AppScheduler();
  if (!S) return;
  if (SchedulerPipeBuffer) {
    std::lock_guard<std::mutex> L(SchedulerPipeBufferLock());
    SchedulerPipeBuffer->ProfileNameUTF8.Set(UTF8Encode(Name));
  }
  S->CommandQueue |= cqUpdateProfileListWithINI;
  ConsoleMessage(u"Added msgUpdateProfileListWithINI to CommandQueue");
}

// The internal server's image is a profile object of the host.
const char16_t* LoadProfileImpl(const char16_t* ProfileName, void* Image, int32_t Size) {
  const UnicodeString Name = TextOf(ProfileName);
  if (Size != static_cast<int32_t>(sizeof(tSyncProfileBase)) || !Image)
    return Answer(Slots().Load, RecSizeText(int32_t(sizeof(tSyncProfileBase)), Size));
  auto* P = static_cast<tSyncProfileBase*>(Image);
  P->Name = Name;
  return Answer(Slots().Load,
                P->ReadFromRegistry(false, false) ? UnicodeString(u"OK") : NotLoadedText(Name));
}

const char16_t* SaveProfileImpl(void* Image) {
  auto* P = static_cast<tSyncProfileBase*>(Image);
  if (!P || P->Name.empty()) return Answer(Slots().Save, u"ERROR: Name missing");
  // The store leaves these as they are: never answered as saved.
  if (ConfigurationReadOnly)
    return Answer(Slots().Save,
                  u"ERROR: the configuration is read-only: \"" + P->Name + u"\" was not saved");
  if (P->ProfileReadOnly)
    return Answer(Slots().Save,
                  u"ERROR: the profile \"" + P->Name + u"\" is read-only and was not saved");
  P->SaveToRegistry(true);
  TellSchedulerProfileChanged(P->Name);
  return Answer(Slots().Save, u"OK");
}

const char16_t* FreeProfileImpl(void*) {
  return Answer(Slots().Free, u"only for DLL");
}

bool DeleteProfileImpl(const char16_t* ProfileName) {
  try {
    const UnicodeString Name = TextOf(ProfileName);
    const bool Deleted = DeleteProfileSettings(Name);
    // A row left in the scheduler's table would start a profile that is gone.
    if (Deleted) TellSchedulerProfileChanged(Name);
    return Deleted;
  } catch (...) {
    return false;
  }
}

bool RunProfileImpl(const char16_t* ProfileName) {
  TdmScheduler* S = AppScheduler();
  if (!S) return false;
  // A person at the page started it: its questions may go there.
  S->RunJobThreadSafe(TextOf(ProfileName), true);
  return true;
}

bool RunProfileAcceptingServersImpl(const char16_t* ProfileName) {
  TdmScheduler* S = AppScheduler();
  if (!S) return false;
  S->RunJobThreadSafe(TextOf(ProfileName), true, true);
  return true;
}

bool StopProfileImpl(const char16_t* ProfileName) {
  TdmScheduler* S = AppScheduler();
  if (!S) return false;
  S->StopJobThreadSafe(TextOf(ProfileName));
  return true;
}

const char* ExportProfilesXmlImpl(const char16_t* ProfileName, int32_t) {
  try {
    if (!QuorvantaApp) return nullptr;
    const UnicodeString File = MakeTempFileName(true, u".xml");
    // The export's writer leaves its lock file beside the file: both go.
    struct TRemove {
      std::string Path;
      ~TRemove() {
        unlink(Path.c_str());
        unlink((Path + ".lock").c_str());
      }
    } Remove{UTF8Encode(File)};
    QuorvantaApp->DoExportProfiles(false, true, false, TextOf(ProfileName), File, false);
    std::ifstream In(Remove.Path, std::ios::binary);
    if (!In) return nullptr;
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    Slots().Export = Bytes.str();
    return Slots().Export.c_str();
  } catch (...) {
    return nullptr;
  }
}

const char16_t* UnimplementedQueryImpl() {
  return Answer(Slots().Unimplemented, u"NOT IMPLEMENTED");
}

// ---- the scheduler ----

const char16_t* SchedulerStatusImpl(uint8_t* Running) {
  TdmScheduler* S = AppScheduler();
  if (!S) {
    if (Running) *Running = 0;
    return Answer(Slots().Status, u"Terminated");
  }
  if (Running) *Running = S->FThisSchedulerRunning ? 1 : 0;
  const UnicodeString T = UTF8DecodeLenient(S->LastSchedulerStatusUTF8());
  return Answer(Slots().Status, T.empty() ? UnicodeString(u"Scheduler is Stopped") : T);
}

// Starting and stopping belong to the main thread, which the tick shares:
// they are queued for it.
void OnMainThread(const void* ID, std::function<void()> Call) {
  if (QuorvantaApp) QuorvantaApp->CallViaUpdateTimer(std::move(Call), ID);
}
const char StartID = 0, StopID = 0, TermID = 0;

UnicodeString SchedulerCommandText(const UnicodeString& C) {
  TdmScheduler* S = AppScheduler();
  if (C == u"START") {
    if (S)
      OnMainThread(&StartID, [] {
        if (TdmScheduler* T = AppScheduler()) {
          T->UpdateProfileList(T->NowUTCs());
          T->StartScheduler(u"WebSrv", 0);
        }
      });
  } else if (C == u"STOP") {
    if (S)
      OnMainThread(&StopID, [] {
        if (TdmScheduler* T = AppScheduler()) T->StopScheduler(u"Stopped via WebGUI", false);
      });
  } else if (C == u"TERM") {
    OnMainThread(&TermID, [] {
      if (TdmScheduler* T = AppScheduler()) T->StopScheduler(u"Terminate via WebGUI", false);
      ConsoleMessage(u"Terminate via WebGUI");
      ConsoleApplication().TerminateAndWake();
    });
  } else if (C.compare(0, 7, u"DIAGACT") == 0) {
    return S ? S->GetActivityReport(C.size() > 8 ? C.substr(8) : UnicodeString(), false)
             : UnicodeString();
  } else if (C.compare(0, 5, u"PAUSE") == 0) {
    return S && S->PauseResumeProfile(C.size() > 6 ? C.substr(6) : UnicodeString(), false)
               ? u"OK"
               : u"ERROR";
  } else if (C.compare(0, 6, u"RESUME") == 0) {
    return S && S->PauseResumeProfile(C.size() > 7 ? C.substr(7) : UnicodeString(), true)
               ? u"OK"
               : u"ERROR";
  }
  return u"OK";
}

const char16_t* SchedulerCommandImpl(const char16_t* Command) {
  return Answer(Slots().Command, SchedulerCommandText(TextOf(Command)));
}

// Names of a comma text: separated by commas, a name in double quotes may
// hold commas ("" inside for one quote).
std::vector<UnicodeString> CommaNames(const UnicodeString& T) {
  std::vector<UnicodeString> R;
  size_t i = 0;
  while (i <= T.size()) {
    UnicodeString N;
    if (i < T.size() && T[i] == u'"') {
      for (++i; i < T.size(); ++i) {
        if (T[i] == u'"') {
          if (i + 1 < T.size() && T[i + 1] == u'"') {
            N += u'"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          N += T[i];
        }
      }
      while (i < T.size() && T[i] != u',')
        ++i;
    } else {
      const size_t End = T.find(u',', i);
      N = T.substr(i, End == UnicodeString::npos ? UnicodeString::npos : End - i);
      i = End == UnicodeString::npos ? T.size() : End;
    }
    R.push_back(N);
    ++i;
  }
  return R;
}

UnicodeString ProgressEntry(const UnicodeString& Name, const UnicodeString& Progress,
                            const char16_t* Tag, TDateTime LastRun, TDateTime NextRun) {
  UnicodeString E = u"{\"name\":\"" + JsonEscapeW(Name) + u"\",\"progress\":\"" +
                    JsonEscapeW(u"<" + UnicodeString(Tag) + u">" + AuthorisationLink(Progress) +
                                u"</" + Tag + u">") +
                    u"\"";
  if (LastRun > 0) E += u",\"lastRun\":\"" + JsonEscapeW(TableDayText(LastRun)) + u"\"";
  if (NextRun > 0) E += u",\"nextRun\":\"" + JsonEscapeW(TableDayText(NextRun)) + u"\"";
  return E + u"}";
}

UnicodeString ProgressText(const UnicodeString& CommaText) {
  TdmScheduler* S = AppScheduler();
  if (!S || CommaText.empty()) return UnicodeString();
  std::vector<UnicodeString> Names = CommaNames(CommaText);
  auto Take = [&Names](const UnicodeString& N) {
    for (auto It = Names.begin(); It != Names.end(); ++It)
      if (*It == N) {
        Names.erase(It);
        return true;
      }
    return false;
  };
  std::vector<UnicodeString> Entries;
  {
    const TArrayUse Use(S->RunningLocker);
    std::lock_guard RowLock(S->RowCS);
    for (const TRunningProcessEntry& E : S->RunningProcesses)
      if (!E.ProfileNameW.empty() && Take(E.ProfileNameW))
        Entries.push_back(ProgressEntry(E.ProfileNameW, E.LastProgressW, u"b", E.StartedAt, 0));
  }
  for (const auto& [Name, Row] : SchedulerRows(S))
    if (Take(Name))
      Entries.push_back(ProgressEntry(Name, Row.Result, u"i", Row.LastRun, Row.NextRun));
  for (const UnicodeString& Name : Names)
    if (!Name.empty()) {
      const AnsiString Rep = ReadSettingAnsi2("rep_" + ProfileSafeName(Name), u"Reports");
      Entries.push_back(ProgressEntry(Name, UTF8DecodeLenient(Rep), u"i", 0, 0));
    }
  UnicodeString R;
  for (size_t i = 0; i < Entries.size(); ++i)
    R += (i ? u"," : u"") + Entries[i];
  return R;
}

const char16_t* ProgressJsonImpl(const char16_t* CommaNames) {
  return Answer(Slots().Progress, ProgressText(TextOf(CommaNames)));
}

// ---- the module's own callbacks ----

// The profiles the module loaded, by the address of their image.
std::mutex ModuleProfilesLock;
std::map<void*, std::unique_ptr<tSyncProfileBase>> ModuleProfiles;

// The module's calls never let an error through.
template <class F> auto Guarded(F Fn, decltype(Fn()) Failed) noexcept -> decltype(Fn()) {
  try {
    return Fn();
  } catch (...) {
    return Failed;
  }
}

// The module's threads are not the program's own.
struct TForeignThread {
  ~TForeignThread() { RemoveThreadFromCPList(); }
};

// The texts the last image of the program settings of the calling thread
// refers to.
std::unique_ptr<tProgramSettings>& SettingsTexts() {
  thread_local std::unique_ptr<tProgramSettings> Kept;
  return Kept;
}

extern "C" {

const char* ModExportProfilesXml(const QVWebChar* Name, int32_t Unused) {
  const TForeignThread Leave;
  return ExportProfilesXmlImpl(Name, Unused);
}
bool ModDeleteProfile(const QVWebChar* Name) {
  const TForeignThread Leave;
  return DeleteProfileImpl(Name);
}
const QVWebChar* ModUnimplementedQuery() {
  const TForeignThread Leave;
  return UnimplementedQueryImpl();
}
TProfileListArray* ModWholeProfileList(int32_t Unused) {
  return Guarded([&] { return WholeProfileListImpl(Unused); }, nullptr);
}
TProfileListArray* ModProfileListPage(int32_t Unused, int32_t First, int32_t Last) {
  return Guarded([&] { return ProfileListPageImpl(Unused, First, Last); }, nullptr);
}

const QVWebChar* ModLoadProfile(const QVWebChar* ProfileName, void* Image, int32_t Size) {
  return Guarded(
      [&]() -> const QVWebChar* {
        const UnicodeString Name = TextOf(ProfileName);
        if (Size != QV_WEB_PROFILE_IMAGE_SIZE || !Image)
          return Answer(Slots().Load, RecSizeText(QV_WEB_PROFILE_IMAGE_SIZE, Size));
        std::lock_guard L(ModuleProfilesLock);
        ModuleProfiles.erase(Image);
        auto P = std::make_unique<tSyncProfileBase>(Name);
        if (!P->ReadFromRegistry(false, false)) return Answer(Slots().Load, NotLoadedText(Name));
        // The image refers to the texts of the host's object, which stays
        // until the module frees the image.
        const TSyncProfileShared& Shared = *P;
        std::memcpy(static_cast<char*>(Image) + ProfileImageHead,
                    reinterpret_cast<const char*>(static_cast<const void*>(&Shared)) +
                        ProfileImageHead,
                    QV_WEB_PROFILE_IMAGE_SIZE - ProfileImageHead);
        ModuleProfiles[Image] = std::move(P);
        return Answer(Slots().Load, u"OK");
      },
      nullptr);
}

const QVWebChar* ModSaveProfile(void* Image) {
  return Guarded(
      [&]() -> const QVWebChar* {
        std::lock_guard L(ModuleProfilesLock);
        const auto It = ModuleProfiles.find(Image);
        // Only an image the host filled comes back: its texts are the
        // host's own, and only its other fields may have changed.
        if (It == ModuleProfiles.end())
          return Answer(Slots().Save, u"ERROR: the profile was not loaded");
        TSyncProfileShared& Shared = *It->second;
        std::memcpy(reinterpret_cast<char*>(static_cast<void*>(&Shared)) + ProfileImageHead,
                    static_cast<const char*>(Image) + ProfileImageHead,
                    QV_WEB_PROFILE_IMAGE_SIZE - ProfileImageHead);
        return SaveProfileImpl(It->second.get());
      },
      nullptr);
}

const QVWebChar* ModFreeProfile(void* Image) {
  return Guarded(
      [&]() -> const QVWebChar* {
        std::lock_guard L(ModuleProfilesLock);
        if (ModuleProfiles.empty()) return Answer(Slots().Free, u"No profile to free");
        if (!ModuleProfiles.erase(Image)) return Answer(Slots().Free, u"Incorrect profile to free");
        return Answer(Slots().Free, u"OK");
      },
      nullptr);
}

bool ModRunProfile(const QVWebChar* Name) {
  const TForeignThread Leave;
  return Guarded([&] { return RunProfileImpl(Name); }, false);
}
bool ModStopProfile(const QVWebChar* Name) {
  const TForeignThread Leave;
  return Guarded([&] { return StopProfileImpl(Name); }, false);
}
const QVWebChar* ModProgressJson(const QVWebChar* Names) {
  return Guarded([&] { return ProgressJsonImpl(Names); }, nullptr);
}
int32_t ModProfileCount(int32_t Unused) {
  return Guarded([&] { return ProfileCountImpl(Unused); }, 0);
}

bool ModGetProgramSettings(void* Image, int32_t Size) {
  return Guarded(
      [&] {
        if (Size != QV_WEB_SETTINGS_IMAGE_SIZE || !Image) return false;
        ProgramSettings.FetchFromProgram();
        auto Copy = std::make_unique<tProgramSettings>(ProgramSettings);
        std::memcpy(Image, static_cast<const void*>(Copy.get()), QV_WEB_SETTINGS_IMAGE_SIZE);
        SettingsTexts() = std::move(Copy);
        return true;
      },
      false);
}

bool ModSetProgramSettings(void* Image, int32_t Size) {
  return Guarded(
      [&] {
        if (Size != QV_WEB_SETTINGS_IMAGE_SIZE || !Image) return false;
        tProgramSettings New;
        New.ClearStrings();
        std::memcpy(static_cast<void*>(&New), Image, QV_WEB_SETTINGS_IMAGE_SIZE);
        New.MakeStringsUnique();
        ProgramSettings = New;
        ProgramSettings.ApplyToProgram();
        SaveProgramSettings(ProgramSettings);
        return true;
      },
      false);
}

const QVWebChar* ModSchedulerStatus(uint8_t* Running) {
  return Guarded([&] { return SchedulerStatusImpl(Running); }, nullptr);
}
const QVWebChar* ModSchedulerCommand(const QVWebChar* Command) {
  return Guarded([&] { return SchedulerCommandImpl(Command); }, nullptr);
}

} // extern "C"

// ---- the module ----

std::mutex ModuleLock;
void* ModuleHandle = nullptr;
int ModuleFd = -1;
QVWeb_StartWebServer ModuleStart = nullptr;
QVWeb_StopWebServer ModuleStop = nullptr;
std::atomic<bool> DllTried{false}, DllActive{false};
UnicodeString ProgramFileForModule, LastRefusal;

void UnloadModule() {
  if (ModuleHandle) dlclose(ModuleHandle);
  if (ModuleFd >= 0) close(ModuleFd);
  ModuleHandle = nullptr;
  ModuleFd = -1;
  ModuleStart = nullptr;
  ModuleStop = nullptr;
  DllActive = false;
  std::lock_guard L(ModuleProfilesLock);
  ModuleProfiles.clear();
}

void LoadWebServDll() {
  DllTried = true;
  DllActive = false;
  LastRefusal.clear();
  const UnicodeString Path = WebServModulePath();
  const std::string P = UTF8Encode(Path);
  struct stat S {};
  // No module beside the program: the internal server serves.
  if (lstat(P.c_str(), &S) != 0 && errno == ENOENT) return;
  std::string Why;
  const int Fd = OpenLoadableFile(P, Why);
  void* H = nullptr;
  if (Fd >= 0) {
    H = dlopen(("/proc/self/fd/" + std::to_string(Fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!H) {
      const char* E = dlerror();
      Why = E ? E : "it cannot be loaded";
      close(Fd);
    }
  }
  if (!H) {
    LastRefusal = u"Web server module " + Path + u" refused: " + UTF8DecodeLenient(Why);
    ConsoleMessage(LastRefusal);
    return;
  }
  ModuleHandle = H;
  ModuleFd = Fd;
  ModuleStart = reinterpret_cast<QVWeb_StartWebServer>(dlsym(H, "WEB_StartWebServer"));
  ModuleStop = reinterpret_cast<QVWeb_StopWebServer>(dlsym(H, "WEB_StopWebServer"));
  auto Set = reinterpret_cast<QVWeb_SetCallbacks>(dlsym(H, "WEB_SetCallbacks"));
  if (!ModuleStart || !ModuleStop || !Set) return; // loaded, not used
  Set(ModExportProfilesXml, ModDeleteProfile, ModUnimplementedQuery, ModWholeProfileList,
      ModLoadProfile, ModSaveProfile, ModFreeProfile, ModRunProfile, ModProfileListPage,
      ModProgressJson, ModStopProfile, ModProfileCount, ModGetProgramSettings,
      ModSetProgramSettings, ModSchedulerStatus, ModSchedulerCommand);
  DllActive = true;
}

} // namespace

// ---- texts of the rows ----

UnicodeString ProfileGroupName(const UnicodeString& Name) {
  const size_t Blank = Name.find(u' ');
  if (Blank == UnicodeString::npos) return Name;
  if (Blank > 0 && Blank + 1 < Name.size()) return UnicodeString();
  return Name.substr(0, Blank);
}

UnicodeString DirectionArrow(bool LeftToRight, bool RightToLeft, bool ExactMirror, bool MoveMode) {
  if (LeftToRight && RightToLeft) return u"<>";
  if (LeftToRight) return ExactMirror ? u">>" : MoveMode ? u"|->" : u">";
  if (RightToLeft) return ExactMirror ? u"<<" : MoveMode ? u"<-|" : u"<";
  return UnicodeString();
}

namespace {

UnicodeString HtmlTextW(const UnicodeString& S) {
  return XMLEncode(S, true);
}

// An address the grid may link to: https, or http on this computer.
bool LinkableAddress(const UnicodeString& A) {
  if (A.find_first_of(u" \t\r\n\"'<>") != UnicodeString::npos) return false;
  if (A.compare(0, 8, u"https://") == 0) return A.size() > 8;
  for (const char16_t* Loopback : {u"http://127.0.0.1", u"http://localhost", u"http://[::1]"}) {
    const UnicodeString L = Loopback;
    if (A.compare(0, L.size(), L) == 0 &&
        (A.size() == L.size() || A[L.size()] == u':' || A[L.size()] == u'/'))
      return true;
  }
  return false;
}

} // namespace

UnicodeString AuthorisationLink(const UnicodeString& Text) {
  const UnicodeString T = AfterCode1(Text);
  const UnicodeString Mark = u"Visit Auth URL: ";
  if (T.compare(0, Mark.size(), Mark) == 0) {
    const UnicodeString Address = T.substr(Mark.size());
    if (LinkableAddress(Address))
      return u"<A target=\"_blank\" HREF=\"" + HtmlTextW(Address) +
             u"\">Click here to authorize Quorvanta with the Cloud Service.</A>";
  }
  return HtmlTextW(T);
}

// ---- the web GUI ----

void SetWebServProgramFile(const UnicodeString& ProgramFile) {
  std::lock_guard L(ModuleLock);
  ProgramFileForModule = ProgramFile;
}

UnicodeString WebServModulePath() {
  UnicodeString Program = ProgramFileForModule;
  if (Program.empty()) {
    char Buf[4096];
    const ssize_t N = readlink("/proc/self/exe", Buf, sizeof(Buf) - 1);
    if (N > 0) Program = UTF8DecodeLenient(std::string(Buf, size_t(N)));
  }
  return Program + u"WebServ.so";
}

UnicodeString WebServModuleRefusal() {
  std::lock_guard L(ModuleLock);
  return LastRefusal;
}

bool WebServDllTried() {
  return DllTried;
}
bool WebServDllActive() {
  return DllActive;
}

void LoadWebServModule() {
  std::lock_guard L(ModuleLock);
  LoadWebServDll();
}

UnicodeString StartWebServModule() {
  QVWeb_StartWebServer Start = nullptr;
  {
    std::lock_guard L(ModuleLock);
    Start = DllActive ? ModuleStart : nullptr;
  }
  return Start ? TextOf(Start()) : UnicodeString();
}

void StopWebServModule() {
  std::lock_guard L(ModuleLock);
  if (DllActive) ModuleStop();
  if (ModuleHandle) UnloadModule();
  // The next start looks for the module again.
  DllTried = false;
}

void InstallWebHost() {
  WebServ.ExportProfilesXml = ExportProfilesXmlImpl;
  WebServ.DeleteProfile = DeleteProfileImpl;
  WebServ.RunProfile = RunProfileImpl;
  WebServ.RunProfileAcceptingServers = RunProfileAcceptingServersImpl;
  WebServ.UnimplementedQuery = UnimplementedQueryImpl;
  WebServ.WholeProfileList = WholeProfileListImpl;
  WebServ.ProfileListPage = ProfileListPageImpl;
  WebServ.LoadProfile = LoadProfileImpl;
  WebServ.ProfileCount = ProfileCountImpl;
  WebServ.SaveProfile = SaveProfileImpl;
  WebServ.FreeProfile = FreeProfileImpl;
  WebServ.ProgressJson = ProgressJsonImpl;
  WebServ.StopProfile = StopProfileImpl;
  WebServ.SchedulerStatus = SchedulerStatusImpl;
  WebServ.SchedulerCommand = SchedulerCommandImpl;
}
