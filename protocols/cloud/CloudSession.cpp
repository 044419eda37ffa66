/*
 * Stores the job's base and root folder IDs and hands each to the main drive's item tree through a
 * hook that may be empty.
 */
#include "CloudSession.h"

#include "CloudStorage.h"

void (*TCloudItemTreeHooks::GiveFolderItemID)(TCustomCloudStorage*, bool,
                                              const UTF8String&) = nullptr;

void TSessionData::SetBaseFolderId(const UTF8String& ID) {
  FBaseFolderId = ID;
  // The ID is already stored here, so without a main drive or hook only the tree goes without it.
  if (GDrive && GDrive->GetMainDrive()->UseFileIDs && !GDrive->GetMainDrive()->cAvoidFileIDField &&
      TCloudItemTreeHooks::GiveFolderItemID)
    TCloudItemTreeHooks::GiveFolderItemID(GDrive->GetMainDrive(), false, ID);
}

void TSessionData::SetRootFolderId(const UTF8String& ID) {
  FRootFolderId = ID;
  if (GDrive && GDrive->GetMainDrive()->UseFileIDs && !GDrive->GetMainDrive()->cAvoidFileIDField &&
      TCloudItemTreeHooks::GiveFolderItemID)
    TCloudItemTreeHooks::GiveFolderItemID(GDrive->GetMainDrive(), true, ID);
}
