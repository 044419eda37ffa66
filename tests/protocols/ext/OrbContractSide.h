// Cloud sides of protocol 16 under the contract every side keeps: the
// bridge's built-in branch over the cloud protocol object, its drive the
// in-memory one of OrbTestDrive.h with uploads and access rules. The back
// door works on the in-memory service directly, by paths below the side's
// base folder "/Base".
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "DozeRARTraverser.h"
#include "DozeRAR_External.h"
#include "InternetSide.h"
#include "OrbTestDrive.h"
#include "protocols/TraverserContract.h"

namespace orb_side {

// The service of a contract side: the in-memory one, with folders whose
// listings and transfers it refuses as a service does (403).
struct TSideService : orb_test::TMemService {
  std::set<std::string> Refused;
  bool IsRefused(const std::string& ID) {
    std::lock_guard<std::mutex> L(M);
    for (std::string Cur = ID; !Cur.empty() && Cur != "root";) {
      if (Refused.count(Cur)) return true;
      auto It = Entries.find(Cur);
      if (It == Entries.end()) break;
      Cur = It->second.Parent;
    }
    return false;
  }
};

inline TSideService*& CurrentSideService() {
  static TSideService* S = nullptr;
  return S;
}

class TSideDrive : public orb_test::TMemDrive {
public:
  TSideDrive(TCloudProtocolLink* Link, TCustomCloudStorage* Main, TSideService* S)
      : TMemDrive(Link, Main, S), Side(S) {
    cRetryDelay = 0;
  }
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,
                     bool W) override {
    if (Side->IsRefused(FolderId)) {
      const EQVFTPErrorDoNotRetry E(u"Error 403 Forbidden: listing " + CompletePath);
      SetFolderListingError(FolderItems, CompletePath, E);
      if (RaiseOnException) throw E;
      return;
    }
    TMemDrive::GetFolderInfo(FolderItems, FolderId, CompletePath, Recursive, RaiseOnException, W);
  }
  // Progress as a transport reports it: the bytes so far (the one
  // transport) or those of the step (the other).
  void Report(THookSocketReason Why, int64_t Step, int64_t Total) {
    ProcessSocketStatusGUI(nullptr, Why, IntToStr(UseWinInet() ? Total : Step));
  }
  bool DownloadToStream(TCustomCloudItem* ci, TStream* ADest) override {
    const std::string ID = ci->FileIDUTF8();
    if (Side->IsRefused(ID))
      throw EQVFTPErrorDoNotRetry(u"Error 403 Forbidden: download of " + ci->GetFileName());
    if (!Side->Has(ID)) throw EQVFTPError(u"Error 404 file not found");
    const std::string C = Side->Get(ID).Content;
    for (size_t P = 0; P < C.size(); P += 70000) {
      const size_t N = std::min<size_t>(70000, C.size() - P);
      ADest->WriteBuffer(C.data() + P, int32_t(N));
      Report(HR_ReadCount, int64_t(N), int64_t(P + N));
    }
    return true;
  }
  void UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                        const UnicodeString& TempFileName, const UnicodeString&, TStream* ASource,
                        TDateTime&, const UnicodeString&, PFileTime timestamp, PFileTime, PDateTime,
                        bool&) override {
    const std::string Parent = Folder ? std::string(Folder->FileIDUTF8()) : "root";
    if (Side->IsRefused(Parent))
      throw EQVFTPErrorDoNotRetry(u"Error 403 Forbidden: upload of " + TempFileName);
    std::string Data(size_t(ASource->Size() - ASource->Position()), '\0');
    for (size_t P = 0; P < Data.size(); P += 70000) {
      const size_t N = std::min<size_t>(70000, Data.size() - P);
      ASource->ReadBuffer(Data.data() + P, int32_t(N));
      Report(HR_WriteCount, int64_t(N), int64_t(P + N));
    }
    const TDateTime T = timestamp ? double(*timestamp) / 864000000000.0 - 109205 : 45000.5;
    const std::string ID = Side->Put(Parent, UTF8Encode(TempFileName), false, Data, T);
    NewItem->SetFileIDUTF8(ID);
    NewItem->SetSize(int64_t(Data.size()));
    NewItem->SetModifiedDate(T);
  }
  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& F, const UnicodeString& Name,
                        TDateTime T, PFileTime ts, PFileTime cts, PDateTime U) override {
    TMemDrive::UpdateProperties(AnItem, F, Name, T, ts, cts, U);
    std::lock_guard<std::mutex> L(Side->M);
    if (!Name.empty()) Side->Entries[AnItem->FileIDUTF8()].Name = UTF8Encode(Name);
  }
  bool Delete(TCustomCloudItem* ci, const UnicodeString& P, bool R) override {
    if (Side->IsRefused(ci->FileIDUTF8()))
      throw EQVFTPErrorDoNotRetry(u"Error 403 Forbidden: delete of " + ci->GetFileName());
    return TMemDrive::Delete(ci, P, R);
  }
  TMD5 GetMD5(const AnsiString& Path) override {
    const std::string ID = Side->Find(UTF8Encode(FSessionData->BaseFolder) + "/" + Path);
    if (ID.empty()) throw EQVFTPError(u"Error 404 not found: " + UTF8ToWide(Path));
    const auto E = Side->Get(ID);
    if (E.Folder) throw EQVFTPError(u"no checksum of a folder: " + UTF8ToWide(Path));
    return MD5FromHex(TraverserContractCases::HexOf(E.Content));
  }
  int32_t GetMaxParallelUploads() override { return 4; }

  TSideService* Side;
};

// The drive class "OrbMemSide", registered once per process.
inline const TOrbDriveClass& SideDriveClass() {
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "OrbMemSide", 0, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TSideDrive(Owner, Main, CurrentSideService()));
      }));
  return C;
}

inline TFileTime FileTimeOf(TDateTime T) {
  return TFileTime((T + 109205) * 864000000000.0 + 0.5);
}

struct TOrbContractSide : TContractSide {
  TSideService Svc;
  std::string BaseID;

  TOrbContractSide() {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    SideDriveClass();
    CurrentSideService() = &Svc;
    BaseID = Svc.Put("root", "Base", true);
    Base = u"ext://OrbMemSide/Base";
    Local = false;
    TFTPSettings S;
    S.FTPMethod = 16;
    S.FTPFlags = 1;
    S.sExternalProtocolName = "OrbMemSide";
    Settings = S;
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the external side is not registered");
    Trav.reset(Reg->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(Trav.get());
    if (!F) throw std::runtime_error("the external side made no remote traverser");
    F->SetLogin("user", "secret-of-the-side");
  }
  ~TOrbContractSide() override {
    Trav.reset();
    CurrentSideService() = nullptr;
  }

  // The ID at Rel below the base, empty when none.
  std::string IdOf(const std::string& Rel) { return Svc.Find("Base/" + Rel); }
  std::string ParentOf(const std::string& Rel, bool Make) {
    const size_t S = Rel.rfind('/');
    if (S == std::string::npos) return BaseID;
    const std::string P = Rel.substr(0, S);
    std::string ID = IdOf(P);
    if (ID.empty() && Make) {
      Folder(P);
      ID = IdOf(P);
    }
    return ID;
  }
  static std::string LastOf(const std::string& Rel) {
    const size_t S = Rel.rfind('/');
    return S == std::string::npos ? Rel : Rel.substr(S + 1);
  }

  void Folder(const std::string& Rel) override {
    if (!IdOf(Rel).empty()) return;
    Svc.Put(ParentOf(Rel, true), LastOf(Rel), true);
  }
  void File(const std::string& Rel, const std::string& Content) override {
    if (const std::string Old = IdOf(Rel); !Old.empty()) Svc.Remove(Old);
    const std::string ID = Svc.Put(ParentOf(Rel, true), LastOf(Rel), false, Content);
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Entries[ID].Md5 = TraverserContractCases::HexOf(Content);
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const std::string ID = IdOf(Rel);
    if (ID.empty()) return {};
    const auto E = Svc.Get(ID);
    if (E.Folder) return {};
    return E.Content;
  }
  bool IsFolder(const std::string& Rel) override {
    const std::string ID = IdOf(Rel);
    return !ID.empty() && Svc.Get(ID).Folder;
  }
  bool Exists(const std::string& Rel) override { return !IdOf(Rel).empty(); }
  void Time(const std::string& Rel, TFileTime T) override {
    const std::string ID = IdOf(Rel);
    ASSERT_FALSE(ID.empty()) << Rel;
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Entries[ID].Modified = double(T) / 864000000000.0 - 109205;
  }
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> R;
    const std::string ID = Rel.empty() ? BaseID : IdOf(Rel);
    if (ID.empty()) return R;
    for (const std::string& C : Svc.ChildrenOf(ID))
      R.insert(Svc.Get(C).Name);
    return R;
  }
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string ID = IdOf(Rel);
    if (ID.empty()) return "no such folder: " + Rel;
    {
      std::lock_guard<std::mutex> L(Svc.M);
      Svc.Refused.insert(ID);
    }
    std::string R = Body();
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Refused.erase(ID);
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeOrbMemSide() {
  return std::make_unique<TOrbContractSide>();
}

} // namespace orb_side
