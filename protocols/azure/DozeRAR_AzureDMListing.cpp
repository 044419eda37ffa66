// The Azure adapter's listings: one folder level with the delimiter "/"
// (deeper names come back as "BlobPrefix" folders), or the whole subtree
// at once; and the size and time of one blob. Folders exist only while a
// blob lies below them: a folder below the side's base with nothing in it
// is not there.
#include "DozeRARTraverser.h"
#include "DozeRAR_AzureDM.h"

#include <cmath>

#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "RemotePaths.h"
#include "SBWinAzureDataStorage.h"

// Appends one page of the listing to Into and raises Items by the entries added. List returns
// before the first entry is added, so a request that fails there leaves both as they were and can
// be sent again. Cut is the number of leading bytes taken off a name; 0 keeps the full name.
void TdmAzure::ListPage(const std::string& Prefix, const std::string& Delimiter, int32_t MaxCount,
                        size_t Cut, TQVFTPListItems& Into, int32_t& Items) {
  TElDataStorageObjectList Objects;
  DataStorage->List(BucketName, Objects, EncodeAzureQueryValue(Prefix), Delimiter, MaxCount,
                    nullptr, false, true, false);
  for (const auto& O : Objects) {
    // The reply's entities are decoded by the XML reader: the name is the
    // blob's own.
    AnsiString Name = O->Name;
    const bool Folder = O->ContentType == "BlobPrefix";
    if (const UnicodeString Why = WhyNoFolderCanHold(O->Name, Folder, O->Size); !Why.empty()) {
      Log("Passed over, no folder here can hold " + O->Name);
      PassOver(O->Name, Folder, Why);
      continue;
    }
    // The slash goes before the cut. With Cut 5, "docs/sub/" becomes "sub", while an entry named
    // "docs/" itself becomes "docs", which is no longer than the cut, so it ends up empty and is
    // skipped below.
    if (!Name.empty() && Name.back() == '/') Name.pop_back();
    if (Cut > 0) Name = Name.size() > Cut ? Name.substr(Cut) : AnsiString();
    Log("Found:" + O->Name + ", cutting " + std::to_string(Cut));
    if (Name.empty()) continue;
    TQVFTPListItem* I = Into.Add();
    I->SetUTF8FileName(Name);
    // A negative size is stored as -1 and flagged as not available, so that it is not taken for a
    // real length.
    I->SetSize(Folder ? 0 : (O->Size < 0 ? -1 : O->Size));
    I->SetSizeAvail(!Folder && O->Size >= 0);
    if (O->LastModified > 0) {
      I->SetModifiedDate(O->LastModified);
      I->SetModifiedAvail(true);
      I->SetTimeIsUtc(true);
    }
    I->SetItemType(Folder ? ditDirectory : ditFile);
    ++Items;
  }
}

// Turns the specifier into a name prefix: "docs/" lists the folder, "docs/re*.txt" asks for names
// beginning with "docs/re", and "docs/a.txt" asks for one entry only. The rest of a mask is not
// matched here, so the listing can hold names the mask does not fit.
void TdmAzure::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool, bool,
                                bool PrepareRecursive, bool) {
  ++ListingGeneration;
  DirectoryListing = std::make_unique<TQVFTPListItems>();
  // The marker lives in the client, which the other listing methods use too: one left over would
  // start this listing in the middle of another.
  DataStorage->QVNextMarker.clear();
  const AnsiString Path = MakeFullPath(ASpecifier);
  AnsiString Prefix = Path;
  int32_t MaxCount = 0;
  const size_t Wild = RemoteMaskStart(Path, ASpecifier);
  if (Wild != AnsiString::npos)
    Prefix = Path.substr(0, Wild);
  else if (!Prefix.empty() && Prefix.back() != '/')
    // A single named file is being looked up.
    MaxCount = 1;
  ProbablyRecursive = PrepareRecursive && FTPSettings.FTPCommandNumber == 2;
  const std::string Delimiter = ProbablyRecursive ? std::string() : std::string("/");
  size_t Cut = 0;
  // One level shows names relative to their folder: the prefix "docs/re" gives Cut 5, and
  // "docs/report.txt" becomes "report.txt". A recursive listing keeps full names.
  if (!ProbablyRecursive) {
    const size_t Slash = Prefix.rfind('/');
    Cut = Slash == AnsiString::npos ? 0 : Slash + 1;
    Log("Prefix length = " + std::to_string(Cut) + " wprefix=" + std::string(Prefix));
  }
  DirListingBase = "/" + Prefix;
  int32_t Items = 0;
  for (int32_t Page = 1;; ++Page) {
    NotifyFTPStatus(Page == 1 ? UnicodeString(u"Getting Azure Listing")
                              : u"Getting Azure Listing Part " + IntToStr(int64_t(Page)),
                    true);
    CheckAborting();
    // A failed page keeps the marker: the same page is asked for again.
    ListingWithRetries(
        Prefix, [&] { ListPage(Prefix, Delimiter, MaxCount, Cut, *DirectoryListing, Items); });
    if (DataStorage->QVNextMarker.empty() || MaxCount == 1) break;
  }
  DataStorage->QVNextMarker.clear();
  RecursivelyDefinitelyEmpty = ProbablyRecursive && Items == 0;
  // A folder is there only while something lies in it; the side's base
  // and the container's root are there when empty.
  const bool WholeFolder =
      Wild == AnsiString::npos ? MaxCount == 0 : Wild == 0 || Path[Wild - 1] == '/';
  AnsiString Folder = Prefix;
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  if (Items == 0 && WholeFolder && !FolderKnown(Folder))
    throw ESideError::FolderNotFound(u"Folder not found: " + UTF8DecodeLenient(Folder));
  // Listing "docs/" with a folder "sub" in it adds "docs" and "docs/sub". ListPage has cut the
  // names, so the folder is put in front again.
  if (Items > 0 && WholeFolder) {
    if (!Folder.empty()) KnownFolders.insert(Folder);
    if (!ProbablyRecursive)
      for (int32_t I = 0; I < DirectoryListing->Count(); ++I)
        if (const TQVFTPListItem* It = DirectoryListing->GetItems(I);
            It->ItemType() == ditDirectory)
          KnownFolders.insert((Folder.empty() ? AnsiString() : Folder + "/") + It->UTF8FileName());
  }
}

// Returns up to Max full blob names that begin with Key, at any depth. The match is on plain text:
// "docs" also finds "docs2/x", so a folder has to be passed with its "/".
std::vector<AnsiString> TdmAzure::KeysBelow(const AnsiString& Key, int32_t Max) {
  std::vector<AnsiString> Keys;
  TElDataStorageObjectList Objects;
  try {
    // Marker and list are reset inside the retried step, so a repeated request starts at the first
    // page and adds no name twice.
    WithRetries(Key, [&] {
      DataStorage->QVNextMarker.clear();
      Objects.clear();
      DataStorage->List(BucketName, Objects, EncodeAzureQueryValue(Key), std::string(), Max,
                        nullptr, false, true, false);
    });
  } catch (const EQVFTPCanceled&) {
    // A cancel must reach the caller; other errors just leave the result empty or short.
    throw;
  } catch (const std::exception&) {
    // The folder is named by itself.
  }
  DataStorage->QVNextMarker.clear();
  for (const auto& O : Objects)
    if (int32_t(Keys.size()) < Max) Keys.push_back(O->Name);
  return Keys;
}

// Asks for a single entry below the folder and looks only at the count; the listing in Below is
// thrown away. Full comes without a trailing slash.
bool TdmAzure::AnythingBelow(const AnsiString& Full) {
  int32_t Items = 0;
  TQVFTPListItems Below;
  ListingWithRetries(Full, [&] {
    DataStorage->QVNextMarker.clear();
    ListPage(Full + "/", "/", 1, 0, Below, Items);
  });
  DataStorage->QVNextMarker.clear();
  return Items > 0;
}

// Info is filled only when the blob is there; on false it stays as the caller passed it.
bool TdmAzure::BlobExists(const AnsiString& Full, TElWinAzureObjectInfo* Info) {
  bool Found = false;
  WithRetries(Full, [&] {
    try {
      TElWinAzureObjectInfo I = DataStorage->GetObjectInfo(BucketName, EncodeAzurePath(Full));
      if (Info) *Info = I;
      Found = true;
    } catch (const EElWinAzureDataStorageError& E) {
      // A missing blob is an answer, not a failure: it is taken here, inside the retried step, so
      // that it is not asked for again. Other errors go on to WithRetries.
      if (E.SupplErrorCode != 404) throw;
      Found = false;
    }
  });
  return Found;
}

// Returns 1 with Into filled, 0 when nothing has that name, and -1 when the path comes down to the
// container's root. The blob is looked up first, so where a blob and a folder share a name, the
// blob is reported.
int32_t TdmAzure::FTPStatOneEntry(const AnsiString& APath, TQVFTPListItem& Into) {
  AnsiString Full = MakeFullPath(APath);
  while (!Full.empty() && Full.back() == '/')
    Full.pop_back();
  if (Full.empty()) return -1;
  const AnsiString Name =
      Full.substr(Full.rfind('/') == AnsiString::npos ? 0 : Full.rfind('/') + 1);
  try {
    ValidateFileName(Full);
  } catch (const EQVFTPErrorDoNotRetry&) {
    // The service holds no such name.
    return 0;
  }
  TElWinAzureObjectInfo Info;
  if (BlobExists(Full, &Info)) {
    Into.SetUTF8FileName(Name);
    Into.SetItemType(ditFile);
    Into.SetSize(Info.Size);
    Into.SetSizeAvail(Info.Size >= 0);
    Into.SetModifiedAvail(Info.LastModified > 0);
    if (Info.LastModified > 0) Into.SetModifiedDate(Info.LastModified);
    Into.SetTimeIsUtc(true);
    return 1;
  }
  // A folder: something lies below the name.
  if (!FolderKnown(Full) && !AnythingBelow(Full)) return 0;
  Into.SetUTF8FileName(Name);
  Into.SetItemType(ditDirectory);
  Into.SetSize(0);
  Into.SetModifiedAvail(false);
  return 1;
}

// Turns the three results of FTPStatOneEntry into a size or an exception. A Timestamp of 0 means
// that no time is known, as it is for folders.
int64_t TdmAzure::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                   TDateTime& Timestamp, bool& IsDirectory) {
  TQVFTPListItem I;
  Timestamp = 0;
  IsDirectory = false;
  const int32_t Found = FTPStatOneEntry(ASourceFile, I);
  if (Found == 0)
    throw ESideError(TSideErrorKind::NotFound, u"Not found: " + UTF8DecodeLenient(ASourceFile), 2);
  if (Found < 0)
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + UTF8DecodeLenient(ASourceFile), 267);
  Timestamp = I.ModifiedAvail() ? I.ModifiedDate() : TDateTime(0);
  IsDirectory = I.ItemType() == ditDirectory;
  return I.Size();
}

// Writes nothing to the service: it returns true only if the blob already carries the wanted time,
// to the second.
bool TdmAzure::FTPSetTimestamp(const AnsiString& AFileName, TFileTime Timestamp, TFileTime) {
  if (!Timestamp) return false;
  AnsiString Full = MakeFullPath(AFileName);
  while (!Full.empty() && Full.back() == '/')
    Full.pop_back();
  if (Full.empty()) return false;
  try {
    ValidateFileName(Full);
  } catch (const EQVFTPErrorDoNotRetry&) {
    return false;
  }
  TElWinAzureObjectInfo Info;
  if (!BlobExists(Full, &Info) || Info.LastModified <= 0) return false;
  // A TDateTime counts days, so 0.5 gives 43200 seconds. Rounding absorbs the floating-point error
  // that would make equal times differ.
  const auto Seconds = [](TDateTime T) { return std::llround(T * 86400.0); };
  // A TFileTime counts steps of 100 nanoseconds, 10000000 to the second. The remainder is dropped,
  // so 12.7 seconds compares as 12.
  return Seconds(Info.LastModified) ==
         Seconds(FileTimeToDateTimeUTC(Timestamp - Timestamp % 10000000));
}
