// Change feeds: the JSON cache files of an account (shared by its jobs,
// archived into one zip per account), the change-feed pass over a driver's
// change parts, and the folder list of a part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Classes.h"
#include "CloudFolderList.h"
#include "CloudStorage.h"

class TJSONValue;
class TJSONObject;
class TStream;

// What the change-feed pass needs of the cache database and of the folder
// list's maintenance. The program fills these where those parts live; an
// empty hook does nothing, except AddItemFromChanges: without it changes
// cannot be applied and the pass falls back to a full listing.
struct TCloudChangeHooks {
  // One change entry under one parent (an ID, or a path when the driver's
  // parents are paths); true when an item was made or updated.
  static bool (*AddItemFromChanges)(TCustomCloudStorage* Drive, TJSONValue* jv,
                                    const AnsiString& status, const UnicodeString& thisparent);
  static void (*ClearStorageDB)(TCustomCloudStorage* Drive);
  // Stores Checkpoint in the database's configuration record and commits.
  static void (*SaveCheckpoint)(TCustomCloudStorage* Drive, const AnsiString& Checkpoint);
  static void (*SaveEntireTreeToDB)(TCustomCloudStorage* Drive);
  static void (*CommitStorageDB)(TCustomCloudStorage* Drive);
  static void (*SaveFolderIDsSeenInJSONToDB)(TCustomCloudStorage* Drive);
  // Writes a folder item under Path (duplicates of folders tolerated).
  static void (*AddFolderToDB)(TCustomCloudStorage* Drive, TCustomCloudItem* Item,
                               const UnicodeString& Path);
  // Drops the folder-list entries that are not usable below the base
  // folder; empty: the core's own rule (CleanFolderListDefault).
  static void (*CleanFolderList)(TCustomCloudStorage* Drive);
  // Lists the queued folders afresh; a queue left without it fails the pass.
  static void (*RescanSomeFolders)(TCustomCloudStorage* Drive);
  // The folder of the cache database (for the free-space check).
  static UnicodeString (*DatabaseFolder)(TCustomCloudStorage* Drive);
};

// ---- The JSON cache files and their archive ----

namespace cloud_changes {

// Copies from Source up to the first unescaped Delimiter (or the end);
// StopPos gets the delimiter's (or the terminating zero's) position.
void ExtractUntilUnescapedChar(AnsiString& Dest, const char* Source, char Delimiter,
                               const char*& StopPos);
// The UTF-8 text with its JSON escapes resolved.
void UnescapeJSONText(UnicodeString& Dest, const AnsiString& Source);

// The folder list of a change part (the drive's FolderList, keyed by
// folder ID): paths resolved through the parent chain, entries outside the
// base folder dropped, and the missing folders placed in the tree and the
// cache database, parents before children.
void FillPathsInFolderList(TCustomCloudStorage* Drive);
UnicodeString ResolveFolderPath(TCustomCloudStorage* Drive, const AnsiString& ParentID,
                                TBelowBaseFolder& BelowBaseFolder);
void PutPathsInTreeAndDB(TCustomCloudStorage* Drive);
void FreeFolderList(TCustomCloudStorage* Drive);
// Adds a folder to the drive's folder list (made when missing).
TFolderListInfo* AddToFolderList(TCustomCloudStorage* Drive, const AnsiString& FolderID,
                                 const AnsiString& ParentID, const UnicodeString& Name);
// The folder-list entries a change pass keeps: the core's own cleaning rule.
void CleanFolderListDefault(TCustomCloudStorage* Drive);

} // namespace cloud_changes

// The change-feed operations of the storage core on a drive. A drive object
// holds one (as its archive object JSONZipFile); the pass and the drivers' GetChangesPart use it.
class TCloudChangeFeed : public TObject {
public:
  explicit TCloudChangeFeed(TCustomCloudStorage* ADrive) : Drive(ADrive) {}
  ~TCloudChangeFeed() override;
  TCloudChangeFeed(const TCloudChangeFeed&) = delete;
  TCloudChangeFeed& operator=(const TCloudChangeFeed&) = delete;

  // One page as an open cache file (the caller frees sFile), from this
  // job's cache, the account's archive, another job's download or a fresh
  // download. False: no page (none more, or the limits of one pass).
  bool CallGetChangesFromServerWithCacheFileHandling(const AnsiString& fromCP,
                                                     const UnicodeString& sFileName,
                                                     TStream*& sFile, int64_t& totchangelen,
                                                     bool& GotFromCache, bool& CanRepeat,
                                                     const UnicodeString& ZipFileName,
                                                     const UnicodeString& CleanUpMaskPath);
  // Opens the account's archive exclusively (bounded wait for other jobs);
  // a damaged archive is deleted and made anew. Never raises but an abort.
  void OpenJSONZipFile(const UnicodeString& AFileName, const UnicodeString& CleanUpMaskPath);
  bool ArchiveIsOpen() const;
  void CloseJSONZipFile();
  bool ExtractJSONFromZipFile(const UnicodeString& JSONPath);
  void AddJSONToZip(const UnicodeString& JSONPath);
  void AddExistingJSONsToZip(int32_t HoursOld);
  void AddExistingJSONsToZipByTimestamp(const UnicodeString& MaskPath, TDateTime olderthan);
  AnsiString GetNewestCheckpointFromJSON(const UnicodeString& zipfilename,
                                         bool AssumeAscendingSortOrder);

  // Steps of the waits for other jobs (ms) and the longest wait for one
  // download of another job (s), after which the page counts as unreadable.
  int32_t WaitStepMs = 1000;
  int32_t WaitLimitSeconds = 900;

private:
  struct TArchive;
  bool ObtainPage(const AnsiString& fromCP, const UnicodeString& sFileName, bool& GotFromCache,
                  bool& CanRepeat, const UnicodeString& ZipFileName,
                  const UnicodeString& CleanUpMaskPath, std::string& File);
  void Log(const UnicodeString& Line);
  void Status(const UnicodeString& Line);

  TCustomCloudStorage* Drive;
  TArchive* FArchive = nullptr;
};

// The drive's change feed (made on first use, freed with the feed owner).
TCloudChangeFeed* ChangeFeedOf(TCustomCloudStorage* Drive);

// The folder of a feed's cache files: Configured, else the cache
// database's folder, else the temporary folder; no trailing "/".
UnicodeString ChangeCacheFolderOf(TCustomCloudStorage* Drive, const UnicodeString& Configured);
// Calls Each with every line of the cache file FileName, a line ended by
// any character of Ends or by the file's end; raises when the file cannot
// be read.
void ForEachCacheFileLine(const UnicodeString& FileName, const char* Ends,
                          const std::function<void(const AnsiString& Line)>& Each);
// Next follows Last among the checkpoints of a cache file: Last, when there
// is one, joins the ones before it in Contains (quoted, comma-separated).
void AddCacheCheckpoint(const AnsiString& Next, AnsiString& Last, AnsiString& Contains);
// The cache file of one feed download, made for this job alone; nullptr
// (logged) when another job holds it or it cannot be made.
std::unique_ptr<TFileStream> CreateChangeCacheFile(TCustomCloudStorage* Drive,
                                                   const UnicodeString& FileName);
// Closes F, the cache file FileName; one that nothing was written to
// (Written false) is removed.
void CloseChangeCacheFile(std::unique_ptr<TFileStream>& F, const UnicodeString& FileName,
                          bool Written);
// One feed download into the cache file F (FileName): Pages, the page loop
// that counts its pages in N, sets Written and logs every twentieth count;
// then F closed however the loop ends (CloseChangeCacheFile), and a count
// not logged yet logged. Returns Written.
bool WriteChangePages(TCustomCloudStorage* Drive, std::unique_ptr<TFileStream>& F,
                      const UnicodeString& FileName, const bool& Written, const int32_t& N,
                      const std::function<void()>& Pages);

// The part reader of the pass: blocks of at most 20 MiB, read while less
// than 10 MiB are unread (or Force). Raises on a short read.
void ReadNextJSONBlock(AnsiString& Buffer, int64_t& Pos, TStream* Stream, bool& EndReached,
                       bool Force, bool Compact);
