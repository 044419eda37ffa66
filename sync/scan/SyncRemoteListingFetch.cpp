// A side listed by the remote service: the request placed in the side's
// communication folder, the wait for the answer while following the
// service's log, the answer's authentication checked before anything of it
// is unpacked, the unpacked answer wrapped around the side's traverser for
// the scan, and the side's own traverser put back afterwards. Whatever goes
// wrong, the side is scanned by its own traverser and the log says why
// (unless the program is set to fail the run then).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"
#include "SyncNetworkConnection.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncShellHooks.h"
#include "SyncRemoteListing.h"
#include "SyncRemoteService.h"
#include "SysUtilsW.h"
#include "ZipArchive.h"

namespace {

// Nothing grew for this long: the service is taken for gone.
constexpr int64_t RlStallMs = 2400 * 1000;
// Between two looks at the communication folder.
constexpr int32_t RlLocalPauseMs = 1000, RlInternetPauseMs = 2000;
// The shortest: a small tree's answer comes within a few of these.
constexpr int32_t RlFirstPauseMs = 25;
// Parts of one answer at most; more is no answer of the service.
constexpr int32_t RlMaxParts = 9999;
// An authentication file is one short line.
constexpr int64_t RlMaxAuthBytes = 4096, RlMaxLogBytes = int64_t(16) << 20;

UnicodeString RlTime() {
  return FormatDateTime(u"hh:nn:ss", Now());
}

void RlLog(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

AnsiString ReadLocalFile(const UnicodeString& Path, int64_t Limit, bool& Ok) {
  Ok = false;
  const int Fd = open(UTF8Encode(Path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return {};
  AnsiString Out;
  std::array<char, 65536> Buf;
  for (;;) {
    const ssize_t N = read(Fd, Buf.data(), Buf.size());
    if (N < 0 || int64_t(Out.size()) + N > Limit) {
      close(Fd);
      return {};
    }
    if (N == 0) break;
    Out.append(Buf.data(), size_t(N));
  }
  close(Fd);
  Ok = true;
  return Out;
}

// The communication folder, as the run reaches it.
class TRlComm {
public:
  virtual ~TRlComm() = default;
  // -1 when the file is not there.
  virtual int64_t Size(const UnicodeString& Name) = 0;
  // Copies the file to the local file Local (created, empty); raises on failure.
  virtual void Fetch(const UnicodeString& Name, const UnicodeString& Local) = 0;
  virtual bool Remove(const UnicodeString& Name) = 0;
  // Writes Text as Name whole: under a "$$$" name first, then renamed.
  virtual void Put(const UnicodeString& Name, const AnsiString& Text) = 0;
  virtual UnicodeString PathOf(const UnicodeString& Name) const = 0;
  UnicodeString Shown(const UnicodeString& Name) const { return PathForDisplay(PathOf(Name)); }
};

class TRlLocalComm : public TRlComm {
public:
  explicit TRlLocalComm(UnicodeString Folder) : FFolder(std::move(Folder)) {
    while (FFolder.size() > 1 && FFolder.back() == u'/')
      FFolder.pop_back();
  }
  UnicodeString PathOf(const UnicodeString& Name) const override { return FFolder + u"/" + Name; }
  int64_t Size(const UnicodeString& Name) override {
    struct stat St {};
    if (lstat(UTF8Encode(PathOf(Name)).c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return -1;
    return int64_t(St.st_size);
  }
  void Fetch(const UnicodeString& Name, const UnicodeString& Local) override {
    const int In = open(UTF8Encode(PathOf(Name)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (In < 0) throw Exception(u"Remote listing file could not be copied: " + Shown(Name));
    const int Out = open(UTF8Encode(Local).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    bool Ok = Out >= 0;
    std::array<char, 65536> Buf;
    while (Ok) {
      const ssize_t N = read(In, Buf.data(), Buf.size());
      if (N <= 0) {
        Ok = N == 0;
        break;
      }
      for (ssize_t Done = 0; Ok && Done < N;) {
        const ssize_t W = write(Out, Buf.data() + Done, size_t(N - Done));
        Ok = W > 0;
        Done += W > 0 ? W : 0;
      }
    }
    close(In);
    if (Out >= 0) Ok = close(Out) == 0 && Ok;
    if (!Ok) throw Exception(u"Remote listing file could not be copied: " + Shown(Name));
  }
  bool Remove(const UnicodeString& Name) override {
    return unlink(UTF8Encode(PathOf(Name)).c_str()) == 0 || errno == ENOENT;
  }
  void Put(const UnicodeString& Name, const AnsiString& Text) override {
    const UnicodeString Tmp = PathOf(u"$$$" + Name);
    const int Fd =
        open(UTF8Encode(Tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool Ok = Fd >= 0 && write(Fd, Text.data(), Text.size()) == ssize_t(Text.size());
    if (Fd >= 0) Ok = close(Fd) == 0 && Ok;
    if (!Ok) {
      unlink(UTF8Encode(Tmp).c_str());
      throw Exception(u"Could not create " + PathForDisplay(Tmp) + u": " +
                      UTF8Decode(strerror(errno)));
    }
    if (rename(UTF8Encode(Tmp).c_str(), UTF8Encode(PathOf(Name)).c_str()) != 0) {
      const UnicodeString Why = UTF8Decode(strerror(errno));
      unlink(UTF8Encode(Tmp).c_str());
      throw Exception(u"Could not rename " + PathForDisplay(Tmp) + u" to " + Shown(Name) + u": " +
                      Why);
    }
  }

private:
  UnicodeString FFolder;
};

// Through the side's Internet traverser.
class TRlInternetComm : public TRlComm {
public:
  TRlInternetComm(tQVFolderTraverse& T, UnicodeString Folder) : FT(T), FFolder(std::move(Folder)) {
    const char16_t D = T.GetDelim();
    if (FFolder.empty() || FFolder.back() != D) FFolder += D;
  }
  UnicodeString PathOf(const UnicodeString& Name) const override { return FFolder + Name; }
  int64_t Size(const UnicodeString& Name) override {
    try {
      return FT.FileSize(PathOf(Name), false, 1);
    } catch (const std::exception&) {
      return -1;
    }
  }
  void Fetch(const UnicodeString& Name, const UnicodeString& Local) override {
    TFileStream Out(Local, fmCreate);
    TQVTransferOptions O;
    FT.QVGet(PathOf(Name), Out, O);
  }
  bool Remove(const UnicodeString& Name) override {
    try {
      bool Gone = false;
      return FT.DeleteFile(PathOf(Name), Gone);
    } catch (const std::exception&) {
      return false;
    }
  }
  void Put(const UnicodeString& Name, const AnsiString& Text) override {
    TMemoryStream In;
    In.Write(Text.data(), int32_t(Text.size()));
    In.Seek(0, soBeginning);
    TQVTransferOptions O;
    O.OpFlags = 8;
    const UnicodeString Tmp = PathOf(u"$$$" + Name);
    FT.QVPut(In, Tmp, O);
    if (FT.RenameFile(Tmp, PathOf(Name)) != rrOK) {
      Remove(u"$$$" + Name);
      throw Exception(u"Could not rename " + PathForDisplay(Tmp) + u" to " + Shown(Name));
    }
  }

private:
  tQVFolderTraverse& FT;
  UnicodeString FFolder;
};

std::unique_ptr<TRlComm> CommFor(tQVFolderTraverse* Trav, const UnicodeString& Folder) {
  if (tQVFolderTraverse* T = GetUnderlyingInternetTraverser(Trav))
    return std::make_unique<TRlInternetComm>(*T, Folder);
  return std::make_unique<TRlLocalComm>(Folder);
}

// A private folder for the unpacked answer, removed with what it holds.
class TRlFolder {
public:
  TRlFolder() {
    std::string T = UTF8Encode(GetTempFolder(false)) + "/QVRemoteListing-XXXXXX";
    if (!mkdtemp(T.data())) throw Exception(u"Cannot make a folder for the remote listing");
    FPath = UTF8Decode(T);
  }
  const UnicodeString& Path() const { return FPath; }

private:
  UnicodeString FPath;
};

void RemoveFolderOf(const std::vector<UnicodeString>& Files) {
  if (Files.empty()) return;
  const UnicodeString& F = Files.front();
  const UnicodeString Dir = F.substr(0, F.rfind(u'/'));
  if (Dir.find(u"/QVRemoteListing-") != UnicodeString::npos) rmdir(UTF8Encode(Dir).c_str());
}

} // namespace

UnicodeString tSyncProfilePrep::GetRemoteCommunicationPath(bool isRight) {
  if (UseDifferentRemoteServicePaths) {
    const UnicodeString D =
        Trim(isRight ? DifferentRemoteServiceFolderR : DifferentRemoteServiceFolderL);
    if (!D.empty()) return D;
  }
  return isRight ? ThisRightPath : ThisLeftPath;
}

bool tSyncProfilePrep::SendRemoteListingRequest(tQVFolderTraverse* Trav, bool IsRight,
                                                UnicodeString& RemoteListingRequestFile,
                                                UnicodeString& CurrentRemoteListingFilename,
                                                int32_t& RemoteListingPartNumber) {
  RemoteListingRequestFile.clear();
  if (!CurrentRemoteListingFilename.empty() && ThisContinuesPartialRun) return true;
  const bool Internet = GetUnderlyingInternetTraverser(Trav) != nullptr;
  const UnicodeString Comm = GetRemoteCommunicationPath(IsRight);
  RemoteListingPartNumber = 0;
  LogLine(RlTime() + u" Remote-Listing wird angefordert:  " + PathForDisplay(Comm));
  if (RemoteServiceSecret.empty()) {
    // An answer that cannot be checked is never used: not even asked for.
    LogLine(RlTime() + u" No secret for the remote service is set in the profile "
                       u"(RemoteServiceSecret): the side is scanned itself.");
    return false;
  }
  UnicodeString Id;
  do {
    if (!Id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Id = IntToStr(int64_t(GetCurrentThreadId())) + IntToStr(int64_t(GetTickCount64() % 134217728));
  } while (Id == PrevOurID);
  PrevOurID = Id;
  const UnicodeString RequestName = RemoteListingRequestName(Id);
  CurrentRemoteListingFilename = RemoteListingAnswerName(Id);

  AnsiString T;
  auto Line = [&](const UnicodeString& L) { T += UTF8Encode(L) + "\r\n"; };
  const int64_t Split =
      LeftRemoteListing == RightRemoteListing || ProgramSettings.iSplitAfterEntries >= 2147483647
          ? 2147483647
      : ProgramSettings.iSplitAfterEntries < 10000 ? 100000
                                                   : ProgramSettings.iSplitAfterEntries;
  Line(u"SPLITAFTER:" + IntToStr(Split));
  if (UseDifferentRemoteServicePaths) {
    const UnicodeString Local =
        Trim(IsRight ? LocalRemoteServiceFolderR : LocalRemoteServiceFolderL);
    if (!Local.empty())
      Line(u"BASEPATH:" + Local);
    else if (!Internet)
      Line(u"BASEPATH:" + Trim(IsRight ? ThisRightPath : ThisLeftPath));
  }
  Line(u"ZIPOK");
  if (!Subfolders) {
    Line(u"SUBFOLDERS:none/");
    Line(u"LEFTPATHHERE:" + StripLoginFromPath(ThisLeftPath, false));
    Line(u"RIGHTPATHHERE:" + StripLoginFromPath(ThisRightPath, false));
  }
  if (OnlySelected) Line(u"ONLYSELECTED");
  Line(u"WITHLOG");
  Line(u"Quorvanta.listingrequest.$$$.end");

  try {
    std::unique_ptr<TRlComm> C = CommFor(Trav, Comm);
    C->Put(RequestName, T);
    RemoteListingRequestFile = RequestName;
  } catch (const std::exception& E) {
    LogLine(RlTime() + u": Error placing listing request file: " + UTF8Decode(E.what()));
    return false;
  }
  return true;
}

namespace {

// One wait for an answer A in the communication folder, with the
// service's log S + ".log" followed line by line.
struct TRlWait {
  tSyncProfilePrep& P;
  TRlComm& C;
  UnicodeString A;
  bool Internet = false;
  bool V2 = false;
  int32_t LogChecks = 0;
  int64_t LastLogSize = -1;

  // Takes the log's lines not yet taken; false when the log ends "FAILED.".
  bool CheckLog() {
    if (P.RemoteLogComplete) return true;
    const UnicodeString Log = A + u".log";
    const int64_t Size = C.Size(Log);
    ++LogChecks;
    if (Size <= 0 || (Size == LastLogSize && LogChecks % 10 != 0)) return true;
    if (Size > RlMaxLogBytes) throw Exception(u"The remote service's log is too large");
    LastLogSize = Size;
    const UnicodeString Local = MakeTempFileName(true, u".log");
    AnsiString Text;
    bool Read = false;
    try {
      C.Fetch(Log, Local);
      Text = ReadLocalFile(Local, RlMaxLogBytes, Read);
    } catch (const std::exception&) {
      Read = false;
    }
    DeleteFileLong(Local);
    if (!Read) return true;
    std::vector<AnsiString> Lines;
    for (size_t S = 0; S < Text.size();) {
      size_t E = Text.find('\n', S);
      // A line still being written is taken at the next look.
      if (E == AnsiString::npos) break;
      AnsiString L = Text.substr(S, E - S);
      if (!L.empty() && L.back() == '\r') L.pop_back();
      Lines.push_back(std::move(L));
      S = E + 1;
    }
    if (Lines.empty()) return true;
    P.RemoteWithLog = true;
    for (size_t i = size_t(P.RemoteLogLinesProcessed); i < Lines.size(); ++i) {
      RlLog(RlTime() + u" Remote Log: " + UTF8DecodeLenient(Lines[i]));
      if (Lines[i].compare(0, 12, "FINALZIPNAME") == 0)
        V2 = Lines[i].find("$$$.v2") != AnsiString::npos;
    }
    P.RemoteLogLinesProcessed = int32_t(Lines.size());
    const bool Failed = Lines.back() == "FAILED.";
    if (Lines.back() == "LOGEND." || Failed) {
      P.RemoteLogComplete = true;
      if (!C.Remove(Log)) RlLog(RlTime() + u" Error deleting remote log file " + C.Shown(Log));
    }
    return !Failed;
  }

  // Waits until the answer is complete; raises when the service failed,
  // nothing grows for the stall limit or the run is aborted. The answer's
  // name (A or A + ".v2").
  UnicodeString Run() {
    P.RemoteWithLog = P.RemoteLogComplete = false;
    P.RemoteLogLinesProcessed = 0;
    P.SyncStatus(u"Warten auf das Remote-Listing");
    const int32_t FullPause = Internet ? RlInternetPauseMs : RlLocalPauseMs;
    const auto Start = std::chrono::steady_clock::now();
    auto LastGrowth = Start;
    std::optional<std::chrono::steady_clock::time_point> LastMeasured;
    int64_t Largest = 0, Measures = 0;
    for (;;) {
      // The service's "FAILED." is final for both kinds of side: its answer
      // never comes.
      if (!CheckLog()) throw EDoNotRetryException(u"Remote Service Failure");
      // A log that is there and not complete: the answer is not taken yet,
      // so it is not looked for (each look costs the side a query).
      if (!P.RemoteWithLog || P.RemoteLogComplete) {
        const bool Two = C.Size(A + u".v2") > 0;
        if (Two || (!V2 && C.Size(A) > 0)) {
          // A log begun since the look above is followed first: the service
          // writes its log before its answer.
          if (!P.RemoteWithLog && !CheckLog())
            throw EDoNotRetryException(u"Remote Service Failure");
          if (!P.RemoteWithLog || P.RemoteLogComplete) {
            if (Two) {
              V2 = true;
              return A + u".v2";
            }
            if (!V2) return A;
          }
        }
      }
      auto Now = std::chrono::steady_clock::now();
      // The progress files tell only of a stall, which takes minutes: they
      // are looked at once a full pause, however often the answer is.
      if (!LastMeasured || Now - *LastMeasured >= std::chrono::milliseconds(FullPause)) {
        LastMeasured = Now;
        int64_t Progress = -1;
        const int64_t T1 = C.Size(A + u"-thread!1.bin");
        if (T1 >= 0) {
          Progress = T1 + std::max<int64_t>(0, C.Size(A + u"-thread!2.bin"));
        } else {
          Progress = C.Size(A + u".v2tmp");
          if (Progress < 0) Progress = C.Size(A + u".tmp");
          if (Progress < 0) Progress = C.Size(A + u".v2");
          if (Progress < 0) Progress = C.Size(A);
        }
        Now = std::chrono::steady_clock::now();
        if (Progress > Largest) {
          Largest = Progress;
          LastGrowth = Now;
        }
        if (Measures++ % 10 == 0)
          RlLog(RlTime() + u" Warten auf das Remote-Listing " + C.Shown(A) + u", size now: " +
                IntToStr(std::max<int64_t>(0, Progress)));
      }
      if (Now - LastGrowth >= std::chrono::milliseconds(RlStallMs)) {
        RlLog(RlTime() + u" Warten auf das Remote-Listing abgebrochen");
        throw EPrepException(u"Warten auf das Remote-Listing abgebrochen");
      }
      // A service that watches its folder answers a small tree within
      // moments: the looks come soon at first and then ever further apart,
      // a quarter of the time waited, up to the full pause. An answer is
      // so taken at most a quarter later than it came.
      const int64_t Waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Now - Start).count();
      const int32_t Pause = int32_t(std::clamp<int64_t>(Waited / 4, RlFirstPauseMs, FullPause));
      for (int32_t Slept = 0; Slept < Pause;) {
        if (P.DoEnquireAborting(true, true)) throw EQVFTPCanceled(u"Operation abgebrochen");
        const int32_t Step = std::min<int32_t>(100, Pause - Slept);
        std::this_thread::sleep_for(std::chrono::milliseconds(Step));
        Slept += Step;
      }
    }
  }
};

} // namespace

tQVFolderTraverse* tSyncProfilePrep::MakeRemoteListingTraverser(tQVFolderTraverse* Trav,
                                                                bool IsRight) {
  UnicodeString& RequestFile =
      IsRight ? RightRemoteListingRequestFile : LeftRemoteListingRequestFile;
  const UnicodeString Name =
      IsRight ? RightCurrentRemoteListingFilename : LeftCurrentRemoteListingFilename;
  int32_t& PartNumber = IsRight ? RightRemoteListingPartNumber : LeftRemoteListingPartNumber;
  std::vector<UnicodeString>& Files =
      IsRight ? TheRightRemoteListingFiles : TheLeftRemoteListingFiles;
  const UnicodeString Comm = GetRemoteCommunicationPath(IsRight);
  std::unique_ptr<TRlComm> C = CommFor(Trav, Comm);
  tQVFolderTraverse* Result = Trav;
  std::vector<UnicodeString> Fetched; // names taken from the communication folder
  try {
    TRlWait W{*this, *C, Name, GetUnderlyingInternetTraverser(Trav) != nullptr};
    const UnicodeString First = W.Run();
    // The side's share may have gone while the service listed it.
    if (TNetworkConnection& NC = IsRight ? Connection2 : Connection1; NC.MakeConnection) {
      UnicodeString Error;
      bool Failed = false;
      if (!ConnectNetworkDrive(NC, IsRight ? RealRightPath : RealLeftPath, true, Error, Failed,
                               [this] { return Aborted.load(); }))
        throw Exception(IsRight ? u"Failed to reconnect right-hand volume"
                                : u"Failed to reconnect left-hand volume");
    }
    if (!RemoteWithLog)
      LogLine(RlTime() + u" Please update the Quorvanta Remote Service on the remote machine!");
    const AnsiString Secret = UTF8Encode(RemoteServiceSecret);
    TRlFolder Folder;
    std::unique_ptr<TRemoteListingAnswer> Answer;
    {
      for (int32_t Part = 0; Part <= RlMaxParts; ++Part) {
        const UnicodeString PartName = Part == 0 ? Name : RemoteListingPartName(Name, Part);
        const UnicodeString Remote = Part == 0 ? First : PartName + (W.V2 ? u".v2" : u"");
        const UnicodeString Auth = RemoteAnswerAuthName(Remote);
        const int64_t RemoteSize = C->Size(Remote);
        if (RemoteSize < 0) throw Exception(u"Answer part missing: " + C->Shown(Remote));
        const UnicodeString Local = Folder.Path() + u"/answer." + IntToStr(Part);
        const UnicodeString LocalAuth = Local + u".qvauth";
        for (const UnicodeString& L : {Local, LocalAuth}) {
          const int Fd = open(UTF8Encode(L).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (Fd < 0) throw Exception(u"Cannot create " + L);
          close(Fd);
          Files.push_back(L);
        }
        LogLine(RlTime() + u" Copying remote listing " + C->Shown(Remote) + u", size: " +
                IntToStr(RemoteSize));
        C->Fetch(Remote, Local);
        Fetched.push_back(Remote);
        bool HaveAuth = false;
        AnsiString AuthText;
        if (C->Size(Auth) >= 0) {
          C->Fetch(Auth, LocalAuth);
          Fetched.push_back(Auth);
          AuthText = ReadLocalFile(LocalAuth, RlMaxAuthBytes, HaveAuth);
        }
        C->Remove(Remote);
        C->Remove(Auth);
        LogLine(RlTime() + u" Remote listing file copied successfully: " + C->Shown(Remote));
        if (!HaveAuth)
          throw Exception(u"The remote listing " + C->Shown(Remote) +
                          u" comes without its authentication file (.qvauth)");
        // Made with the profile's secret over these bytes and this name:
        // a forged, replayed or cut answer fails here, before it is read.
        if (!RemoteAnswerAuthentic(Secret, RemoteListingAuthContext(PartName), Local, AuthText))
          throw Exception(u"The remote listing " + C->Shown(Remote) +
                          u" failed its authentication (not written by the remote service with "
                          u"this profile's secret for this request)");
        std::vector<UnicodeString> Unpacked;
        UnicodeString Err;
        struct stat LocalSt {};
        LogLine(RlTime() + u" Unzipping local copy of compressed listing, compressed size: " +
                IntToStr(
                    int64_t(stat(UTF8Encode(Local).c_str(), &LocalSt) == 0 ? LocalSt.st_size : 0)));
        if (TZipArchive::IsValidArchiveFile(UTF8Encode(Local))) {
          if (!UnzipListingArchive(Local, Folder.Path(), Unpacked, Err))
            throw Exception(u"The remote listing cannot be unpacked: " + Err);
          Files.insert(Files.end(), Unpacked.begin(), Unpacked.end());
        } else {
          LogLine(RlTime() + u" Remote listing zip file empty or corrupt, trying to use it as "
                             u"plain text listing instead");
          Unpacked.push_back(Local);
        }
        if (!Answer)
          Answer = std::make_unique<TRemoteListingAnswer>(Unpacked);
        else
          Answer->AddPart(Unpacked);
        PartNumber = Part;
        if (!Answer->MorePartsFollow()) break;
        if (Part == RlMaxParts) throw Exception(u"The remote listing has too many parts");
      }
      LogLine(RlTime() + u" Remote Listing Parts: " + IntToStr(PartNumber + 1) + u", folders: " +
              IntToStr(int64_t(Answer->FolderCount())));
      Result = new tQVRemoteListingTraverse(std::move(Answer), Trav,
                                            IsRight ? ThisRightPath : ThisLeftPath);
    }
  } catch (const std::exception& E) {
    LogLine(RlTime() + u" Exception " + UTF8Decode(E.what()));
    LogLine(RlTime() + u" Remote listing not received: " + PathForDisplay(Comm) +
            u"; the side is scanned itself");
    for (const UnicodeString& F : Files)
      DeleteFileLong(F);
    RemoveFolderOf(Files);
    Files.clear();
    // What the service left for this request is of no use any more.
    for (const UnicodeString& N : {Name, Name + u".v2", RemoteAnswerAuthName(Name),
                                   RemoteAnswerAuthName(Name + u".v2"), Name + u".log"})
      C->Remove(N);
    // The parts of a split answer, up to the first one that is not there.
    for (int32_t Part = 1; Part <= RlMaxParts; ++Part) {
      const UnicodeString P = RemoteListingPartName(Name, Part);
      if (C->Size(P + u".v2") < 0 && C->Size(P) < 0) break;
      for (const UnicodeString& N :
           {P, P + u".v2", RemoteAnswerAuthName(P), RemoteAnswerAuthName(P + u".v2")})
        C->Remove(N);
    }
  }
  SyncStatus(UnicodeString());
  if (!RequestFile.empty()) {
    if (C->Size(RequestFile) < 0)
      LogLine(RlTime() +
              u" Remote listing request file has been properly removed by Remote Service.");
    else if (!C->Remove(RequestFile))
      LogLine(RlTime() + u" Could not delete " + C->Shown(RequestFile));
    RequestFile.clear();
  }
  if (Result == Trav && ProgramSettings.FailIfRemoteListingFails && !DoEnquireAborting(true, true))
    throw EPrepException(u"Remote listing not received");
  return Result;
}

tQVFolderTraverse* tSyncProfilePrep::RevertFromRemoteListing(tQVFolderTraverse* Trav,
                                                             std::vector<UnicodeString>& Files) {
  auto* R = dynamic_cast<tQVRemoteListingTraverse*>(Trav);
  if (!R) return Trav;
  LogLine(u"");
  LogLine(u"Items listed via remote service: " + IntToStr(R->ItemsFound) + u" in " +
          StripLoginFromPath(R->BasePath, true) +
          (R->FoldersListedDirectly
               ? u" (folders listed directly: " + IntToStr(R->FoldersListedDirectly) + u")"
               : UnicodeString()));
  tQVFolderTraverse* Orig = UnwrapRemoteListingTraverser(Trav);
  if (ThisPartIsComplete) {
    const std::vector<UnicodeString> Kept = Files;
    if (!ShellParameters().LogList) DeleteRemoteListingFiles(Files);
    RemoveFolderOf(Kept);
    Files.clear();
  }
  return Orig;
}

void tSyncProfilePrep::UseRemoteListings() {
  struct TSide {
    TSideTraverser& Trav;
    bool Wanted, Right;
    UnicodeString &Request, &Name;
    int32_t& Part;
  };
  TSide Sides[] = {{LeftTraverser, LeftRemoteListing, false, LeftRemoteListingRequestFile,
                    LeftCurrentRemoteListingFilename, LeftRemoteListingPartNumber},
                   {RightTraverser, RightRemoteListing, true, RightRemoteListingRequestFile,
                    RightCurrentRemoteListingFilename, RightRemoteListingPartNumber}};
  bool Sent[2] = {false, false};
  // Both requests first: the services of the two sides work at once.
  for (int i = 0; i < 2; ++i) {
    TSide& S = Sides[i];
    if (!S.Wanted || !S.Trav || dynamic_cast<TTraverserWrapper*>(S.Trav.get())) continue;
    Sent[i] = SendRemoteListingRequest(S.Trav, S.Right, S.Request, S.Name, S.Part);
  }
  // The run fails at the first side that must not be scanned itself; the
  // other side's request is taken back then.
  std::exception_ptr Failure;
  for (int i = 0; i < 2; ++i) {
    TSide& S = Sides[i];
    if (!Sent[i]) continue;
    if (Failure) {
      CommFor(S.Trav, GetRemoteCommunicationPath(S.Right))->Remove(S.Request);
      S.Request.clear();
      continue;
    }
    try {
      S.Trav = MakeRemoteListingTraverser(S.Trav, S.Right);
    } catch (...) {
      Failure = std::current_exception();
    }
  }
  if (Failure) std::rethrow_exception(Failure);
}

void tSyncProfilePrep::FinishUsingRemoteListings() {
  for (bool Right : {true, false}) {
    TSideTraverser& Side = Right ? RightTraverser : LeftTraverser;
    auto* Listing = dynamic_cast<tQVRemoteListingTraverse*>(Side.get());
    if (!Listing) continue;
    // The side's own traverser goes back first: a stop from another thread
    // may be using the listing one until it is taken out.
    if (Listing->OriginalTraverser) Side = Listing->OriginalTraverser;
    RevertFromRemoteListing(Listing,
                            Right ? TheRightRemoteListingFiles : TheLeftRemoteListingFiles);
  }
}
