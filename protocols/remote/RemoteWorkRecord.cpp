// The record of the work files this computer's uploads put on a server:
// what the listings pass over as the program's own, and what a killed run
// left for the next one to remove.
#include <sys/stat.h>

#include "DozeRARTraverser.h"
#include "QVAnsiStringUtils.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"
#include "UploadRecord.h"

namespace {

AnsiString LeafOf(const AnsiString& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == AnsiString::npos ? Path : Path.substr(Slash + 1);
}

// Only names of the forms the program gives its work files on servers can
// be in the record: every other name is passed without a look at it.
bool MayBeWorkName(const AnsiString& Leaf) {
  return Leaf.rfind(".~qv", 0) == 0 || Leaf.rfind("zirb.tz.check.", 0) == 0;
}

// The record's folder and those above it, private, where missing.
void MakeFolders(const std::string& Folder) {
  for (size_t At = 1; At <= Folder.size(); ++At)
    if (At == Folder.size() || Folder[At] == '/') (void)::mkdir(Folder.substr(0, At).c_str(), 0700);
}

} // namespace

std::shared_ptr<TUploadRecord> tQVFTPFolderTraverse::WorkRecord() {
  if (WorkRecordFolder.empty() || FHost.empty()) return nullptr;
  const auto Safe = [](const std::string& S) {
    return PercentEncodeWhere(S, [](unsigned char C) {
      return !((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               C == '.' || C == '-');
    });
  };
  // One record per server and login: another account's files are not ours.
  std::string Path = WorkRecordFolder + "/Work_Files_" + std::to_string(UseFTPLibrary) + "_" +
                     Safe(UTF8Encode(FHost)) + "_" + std::to_string(FPort) + "_" + Safe(FUser) +
                     ".pending";
  std::lock_guard<std::mutex> G(WorkRecordLock);
  if (!FWorkRecord || FWorkRecord->Path() != Path)
    FWorkRecord = std::make_shared<TUploadRecord>(std::move(Path));
  return FWorkRecord;
}

void tQVFTPFolderTraverse::NoteWorkBegun(const std::string& Work) {
  NoteWorkBegun(std::vector<std::string>{Work});
}

void tQVFTPFolderTraverse::NoteWorkBegun(const std::vector<std::string>& Works) {
  const auto Record = WorkRecord();
  if (!Record || Works.empty()) return;
  std::vector<std::pair<AnsiString, AnsiString>> Notes;
  for (const std::string& Work : Works)
    Notes.emplace_back(Work, Work);
  // Unnoted, a work file a kill leaves would be nobody's: no upload
  // begins without its note.
  try {
    Record->BeginMany(Notes);
  } catch (const std::exception&) {
    MakeFolders(WorkRecordFolder);
    Record->BeginMany(Notes);
  }
  std::lock_guard<std::mutex> G(OwnWorkLock);
  for (const std::string& Work : Works)
    OwnWorkNames.insert(LeafOf(Work));
}

void tQVFTPFolderTraverse::NoteWorkEnded(const std::string& Work) {
  NoteWorkEnded(std::vector<std::string>{Work});
}

void tQVFTPFolderTraverse::NoteWorkEnded(const std::vector<std::string>& Works) {
  const auto Record = WorkRecord();
  if (!Record || Works.empty()) return;
  try {
    Record->EndMany(Works);
  } catch (const std::exception& E) {
    // The note stays: the next run looks for the file and finds it gone.
    ThreadLogLine(UTF8Decode(E.what()));
  }
}

bool tQVFTPFolderTraverse::IsOwnWorkName(const AnsiString& Leaf) {
  if (!MayBeWorkName(Leaf)) return false;
  std::lock_guard<std::mutex> G(OwnWorkLock);
  if (!OwnWorkNamesRead) {
    OwnWorkNamesRead = true;
    try {
      if (const auto Record = WorkRecord())
        for (const AnsiString& Key : Record->PendingKeys())
          OwnWorkNames.insert(LeafOf(Key));
    } catch (const std::exception& E) {
      // Unknown which are ours: every name is the user's.
      ThreadLogLine(UTF8Decode(E.what()));
    }
  }
  return OwnWorkNames.count(Leaf) != 0;
}

std::vector<tQVFolderTraverse::TBrokenOffWrite> tQVFTPFolderTraverse::TakeBrokenOffWrites() {
  std::vector<TBrokenOffWrite> Out;
  std::vector<std::pair<AnsiString, AnsiString>> Gone;
  try {
    if (const auto Record = WorkRecord()) Gone = Record->Abandoned();
  } catch (const std::exception& E) {
    ThreadLogLine(UTF8Decode(E.what()));
  }
  for (const auto& [Id, Path] : Gone)
    Out.push_back({FromNative(Path), [this, Id = Id, Path = Path]() {
                     bool Removed = false;
                     try {
                       Adapter().FTPDelete(Path);
                       Removed = true;
                     } catch (const std::exception& E) {
                       ThreadLogLine(UTF8Decode(E.what()));
                     }
                     // A file no longer there (nor its folder) is settled too.
                     if (!Removed) {
                       TQVFTPListItems Keep;
                       try {
                         if (Stat(Path, Keep)) return false;
                       } catch (const ESideError& E) {
                         if (E.Kind != TSideErrorKind::NotFound) return false;
                       } catch (const std::exception&) {
                         return false;
                       }
                     }
                     if (const auto Record = WorkRecord()) Record->End(Id);
                     return true;
                   }});
  return Out;
}
