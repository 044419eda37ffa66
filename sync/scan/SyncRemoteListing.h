// The run's side of the remote listing: the answer files the remote service
// left for a request (record format with its index, or the older line
// format), read into a listing of folders, and the traverser that answers
// the scan of a side from them while every other operation goes to the
// side's own traverser.
//
// An answer is read whole when it is opened and refused as a whole when any
// part of it is damaged (a truncated record, a wrong length, a missing end,
// an index that points elsewhere): a broken answer must never read as an
// empty or a shorter folder, which the run would take for deletions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SyncWrapperTraverser.h"
#include "SysUtils.h"

class TFormattedInputStream;

// An answer that is damaged: "Invalid remote listing" and the file.
QV_DECLARE_EXCEPTION(ERemoteListingInvalid, Exception)
// The service's own report that it could not list: "Remote listing error".
QV_DECLARE_EXCEPTION(ERemoteListingFailed, Exception)

// One item of a folder as the answer gives it.
struct TRemoteListingItem {
  UnicodeString Name;
  AnsiString RawName; // the name's bytes
  uint32_t Attr = 0;
  int64_t Size = 0;
  TFileTime Time = 0, CreationTime = 0;
  uint32_t ReparseTag = 0;
  std::shared_ptr<const TTransportableSecurityRecWithData> Security;
};

// Where the items of one folder are: a record file and the offset of the
// folder's "D" record, or (line format) the items themselves.
struct TRemoteListingFolder {
  int32_t File = -1;
  int64_t Offset = 0;
  // The service could not list the folder: its error code, else 0.
  int64_t Error = 0;
  std::vector<TRemoteListingItem> Items; // line format only
};

// The answer files of one request, read and checked at opening. Raises
// ERemoteListingInvalid naming the file and what is wrong when the answer is
// damaged, ERemoteListingFailed with the service's words when it failed.
class TRemoteListingAnswer {
public:
  // Files: the unpacked answer files (listings in the order of their
  // numbers, index files recognised by "INDEX" in their names).
  explicit TRemoteListingAnswer(const std::vector<UnicodeString>& Files);
  // The files of the next part of an answer the service split; an index
  // among them points into this part's listings.
  void AddPart(const std::vector<UnicodeString>& Files);
  // The last file read ends where the service split its answer: a further
  // part belongs to it.
  bool MorePartsFollow() const { return FMorePartsFollow; }
  ~TRemoteListingAnswer();
  TRemoteListingAnswer(const TRemoteListingAnswer&) = delete;
  TRemoteListingAnswer& operator=(const TRemoteListingAnswer&) = delete;

  // Record format (else line format).
  bool StreamFormat() const { return FStreamFormat; }
  // The service's delimiter is "\".
  bool ServerIsWindows() const { return FServerIsWindows; }
  size_t FolderCount() const { return FFolders.size(); }
  // The folder relative to the listed one: "" for it, "/a/b" below it (the
  // service's delimiter turned into "/"). False when the answer does not
  // hold it. Error: the service's code for a folder it could not list.
  bool ReadFolder(const AnsiString& Rel, std::vector<TRemoteListingItem>& Items, int64_t& Error);

private:
  bool FStreamFormat = false, FServerIsWindows = false, FMorePartsFollow = false;
  std::vector<std::unique_ptr<TFormattedInputStream>> FStreams;
  std::vector<UnicodeString> FListingFiles;
  // By the folder's path bytes: names are bytes, "a" and "A" two folders.
  std::map<AnsiString, TRemoteListingFolder> FFolders;
  void ReadRecordFile(int32_t FileIdx);
  void ReadLineFile(const UnicodeString& Path);
  void CheckIndex(const UnicodeString& Path, size_t First, size_t Count);
  AnsiString FolderKey(const AnsiString& ServicePath) const;
};

// True when the file starts as a record-format answer (its first record a
// "B" record naming the delimiter).
bool IsRecordFormatListing(const UnicodeString& Path);

class tQVRemoteListingTraverse : public tQVWrapperTraverse {
public:
  // Answers from AAnswer. Orig is the side's own traverser, not owned;
  // ABasePath the side's base path.
  tQVRemoteListingTraverse(std::unique_ptr<TRemoteListingAnswer> AAnswer, tQVFolderTraverse* Orig,
                           const UnicodeString& ABasePath);
  ~tQVRemoteListingTraverse() override;

  TSideCapabilities Capabilities() override;

  // Items delivered from the answer.
  int64_t ItemsFound = 0;
  // Folders listed by the side's own traverser because the answer could
  // not answer for them.
  int64_t FoldersListedDirectly = 0;
  TRemoteListingAnswer& Answer() { return *FAnswer; }

  // One scanning thread reads the answer: the folders of one listing are
  // handed out one after the other.
  bool CanDoMultiThreadedFolderScanning() override { return false; }
  bool NeedSeparateTraversersForEachThread() override { return false; }
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions& Options) override;
  int64_t FindNext(PDirType& F) override;
  void FindClose(PDirType& F) override;
  void NotifyAborting() override;
  bool CanUpdateSlices() override;
  void DownloadFile(const UnicodeString& FromName, const UnicodeString& ToName) override;
  int64_t DeleteFolder(const UnicodeString& urlpath) override;
  bool SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                           TFileTime creationtimestamp) override;
  std::set<char> GetDisallowedChars() override;
  uint32_t AdditionalFeatures() override;
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override;
  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override;

private:
  std::unique_ptr<TRemoteListingAnswer> FAnswer;
  // The folder being delivered from the answer.
  std::vector<TRemoteListingItem> FItems;
  size_t FNext = 0;
  uint32_t FExcludeAttr = 0;
  bool FReadingDirectly = false;
  // The folder of Path relative to the base, as the answer keys it; false
  // when Path is no whole folder below the base.
  bool RelativeFolder(const UnicodeString& Path, AnsiString& Rel) const;
  int64_t Deliver(PDirType& F);
};

// The side's own traverser of a remote-listing traverser, which is freed;
// any other traverser unchanged.
tQVFolderTraverse* UnwrapRemoteListingTraverser(tQVFolderTraverse* Traverser);

// Unpacks the answer archive Archive into the private folder Folder (made
// by the caller): each member under its base name only, nothing else
// written; false with Err when a member's name or content is not
// acceptable (the files written are removed then). Files: the unpacked
// files, listings in the order of their numbers.
bool UnzipListingArchive(const UnicodeString& Archive, const UnicodeString& Folder,
                         std::vector<UnicodeString>& Files, UnicodeString& Err);
