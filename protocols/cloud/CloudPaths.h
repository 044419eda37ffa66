// Path resolution in a cloud drive's item tree: a "/"-delimited path found
// segment by segment below a folder's collection, folders read from the
// service when the tree does not know them yet, missing items created
// (without the service) when asked, and folder chains found or created.
#pragma once

#include "CloudItems.h"
#include "SysUtils.h"

// Bulk loaders set these for their thread (both off by default): a lookup
// in a collection of 50 or more items asks its name index first, and with
// the second a name the index lacks counts as absent.
extern thread_local bool UseNameIndexForLookup;
extern thread_local bool NameIndexMissMeansAbsent;

// The item of ARelativePathAndFileName below Collection (whose folder has
// AFolderId and the path AFullPathToThisFolder), or nullptr. Leading "../"
// climb to parent folders ("Illegal path (too far up)" above the root);
// any other "." or ".." segment, or an empty one, is refused.
TCustomCloudItem* FindItemInCollection(TCustomCloudStorage* Drive, TCustomCloudItems*& Collection,
                                       UTF8String AFolderId, UnicodeString ARelativePathAndFileName,
                                       UnicodeString AFullPathToThisFolder, TCloudItemType ItemType,
                                       bool Recursive, bool CreateIfMissing, bool CanReadFromCloud,
                                       const UTF8String& MustBeID, bool FullPathIsFromBaseFolder,
                                       bool ReadFolderFromCloudIfItemMissing,
                                       UnicodeString* PathThatFailed = nullptr);

// The folder APathAndDirName below DirItem (nullptr: the base folder),
// each missing folder created at the service.
TCustomCloudItem* FindCreateDir2(TCustomCloudStorage* Drive, TCustomCloudItem* DirItem,
                                 UnicodeString APathAndDirName);

// Items of one name and two kinds: the item of Collection named Name that
// is not of Kind (a file where a folder is wanted, a folder or an item of
// unknown kind where a file is); nullptr when none. A service may hold
// both side by side, a local side cannot: an operation on the name refuses.
TCustomCloudItem* ItemOfOtherKindNamed(TCustomCloudStorage* Drive, TCustomCloudItems* Collection,
                                       const UnicodeString& Name, TCloudItemType Kind);
// Raises EQVFTPErrorDoNotRetry naming Path when Collection holds Name as an
// item of the other kind.
void RefuseNameOfOtherKind(TCustomCloudStorage* Drive, TCustomCloudItems* Collection,
                           const UnicodeString& Name, TCloudItemType Kind,
                           const UnicodeString& Path);
// The same refusal where the service holds a file Name at the folder Path
// to be made (one another client stored after the listing).
[[noreturn]] void RefuseFolderOverFile(const UnicodeString& Path, const UnicodeString& Name);

// Of two folders of one name in one parent, the ID to keep: the one with
// more items (the second on a tie); the other is deleted at the service
// when it is empty (errors ignored). Drivers call it from their
// PickBetterFolderFromTwoDuplicates.
// After PickBetterFolderOfTwo on this thread: whether the folder it did
// not keep still holds items (and so stays beside the kept one).
bool TakeDroppedDuplicateHeldItems();
UTF8String PickBetterFolderOfTwo(TCustomCloudStorage* Drive, const UnicodeString& CompletePath,
                                 const UTF8String& AnID1, const UTF8String& AnID2,
                                 const UTF8String& AParentID);

// Builds root -> ... -> base folder as new folder items (without looking
// for existing ones) when the drive has no base folder item yet, and
// settles its ID with the session's. The storage's
// CreateBaseFolderPathInRootItems is meant to call it.
void CreateBaseFolderPathInRootItemsOf(TCustomCloudStorage* Drive);

// The service's ID of the folder at AnAbsPath, whose item is ACloudItem:
// parents without an ID are settled first, each by listing its parent;
// ACloudItem moves to the listed item.
UTF8String FindFolderIDForAbsolutePath(TCustomCloudStorage* Drive, UnicodeString AnAbsPath,
                                       TCustomCloudItem*& ACloudItem);

// The first folder name of the folder path Path (one leading and one
// trailing "/" passed over) in First, the path below it in Rest (empty
// after the last); false when Path names no folder.
bool SplitFirstFolder(const UnicodeString& Path, UnicodeString& First, UnicodeString& Rest);
