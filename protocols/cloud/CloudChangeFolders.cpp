// The folder list of a change part: folders reported by ID with their
// parent's ID, in any order, resolved to paths and placed in the tree and
// the cache database parents first, so that the part's files find them.
#include <cstdio>

#include "BasicsPaths.h"
#include "CloudChanges.h"
#include "CloudItemStream.h"
#include "CloudItems.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"

namespace cloud_change_folders {

// Does nothing while no thread log hook is installed, so callers need no check of their own.
void ProtocolLog(const UnicodeString& Line) {
  if (CloudTreeThreadLog) CloudTreeThreadLog(Line);
}

// Throws rather than returning null, which is why the callers use the session without testing it.
TSessionData* SD(TCustomCloudStorage* D) {
  TSessionData* S = D->SessionData();
  if (!S) throw EQVFTPError(u"The folder list needs the job's session");
  return S;
}

// An empty path becomes "/".
UnicodeString WithLeadingSlash(const UnicodeString& P) {
  return !P.empty() && P.front() == u'/' ? P : u"/" + P;
}

// Only the end of A is looked at: a B with its own leading "/" would give a doubled delimiter, so
// callers strip it or append it another way.
UnicodeString JoinPath(const UnicodeString& A, const UnicodeString& B) {
  if (!A.empty() && A.back() == u'/') return A + B;
  return A + u"/" + B;
}

// Resolution of one folder's path, with the depth of the chain bounded by
// the list's size: a cycle of folders is a broken structure, not a loop.
UnicodeString Resolve(TCustomCloudStorage* D, const AnsiString& ParentID,
                      TBelowBaseFolder& BelowBaseFolder, int32_t Depth) {
  TSessionData* S = SD(D);
  // The empty test keeps an item without a parent ID from matching a base folder whose ID is not
  // known. The result is the base folder's path with exactly one leading "/": both "Docs" and
  // "/Docs" give "/Docs".
  if (!S->FBaseFolderId.empty() && ParentID == S->FBaseFolderId) {
    BelowBaseFolder = bbYes;
    return JoinPath(u"/", S->BaseFolder.empty() || S->BaseFolder.front() != u'/'
                              ? S->BaseFolder
                              : S->BaseFolder.substr(1));
  }
  // BelowBaseFolder is left as the caller set it, so it needs a starting value before the call;
  // FillPathsInFolderList sets bbNo.
  if (!S->FRootFolderId.empty() && ParentID == S->FRootFolderId) return u"/";
  TFolderListInfo* Info =
      D->FolderList ? static_cast<TFolderListInfo*>(D->FolderList->Find(ParentID)) : nullptr;
  if (Info) {
    // A path worked out earlier is reused with its BelowBaseFolder, so a shared ancestor is
    // resolved once however many folders lie below it.
    if (!Info->PathAndName.empty()) {
      BelowBaseFolder = Info->BelowBaseFolder;
      return Info->PathAndName;
    }
    if (Info->ParentID == Info->FolderID)
      throw EQVFTPError(u"Error processing structure, ParentID=ID=" + UTF8Decode(Info->FolderID));
    // A chain without a cycle meets each listed folder at most once, so a depth beyond the count
    // proves a repeat. With two folders naming each other as parent, the calls run at depths 0, 1
    // and 2, and the one at depth 3 throws.
    if (Depth > D->FolderList->Count())
      throw EQVFTPError(u"Error processing structure, cycle of parents at ID=" +
                        UTF8Decode(Info->FolderID));
    // BelowBaseFolder goes up by reference, is settled where the chain ends, and is then stored in
    // each folder as the recursion unwinds.
    const UnicodeString Parent = Resolve(D, Info->ParentID, BelowBaseFolder, Depth + 1);
    Info->PathAndName = JoinPath(Parent, Info->Name);
    Info->BelowBaseFolder = BelowBaseFolder;
    // A missing ancestor yields "?", so everything below it reads "?/Name" and so on;
    // CleanFolderListDefault recognises such entries by that first character.
    if (!Info->PathAndName.empty() && Info->PathAndName.front() == u'?')
      ProtocolLog(u"Item with missing parent folder: " + Info->PathAndName);
    return Info->PathAndName;
  }
  // With a complete list, an ID that is not in it cannot be resolved, and the tree is not
  // searched. Otherwise the parent may be a folder the tree already holds from before this change
  // part.
  if (D->FolderListConfirmedComplete) {
    ProtocolLog(u"Parent folder with ID " + UTF8Decode(ParentID) + u" not found");
    return u"?";
  }
  BelowBaseFolder = bbUnknown;
  TCustomCloudItems* Base = GetBaseFolderItems(D);
  UnicodeString Rel;
  TCustomCloudItem* Found = Base ? Base->FindItemByID(ParentID, Rel, true) : nullptr;
  if (!Found) {
    ProtocolLog(u"Parent folder with ID " + UTF8Decode(ParentID) + u" not found");
    return u"?";
  }
  // Rel is the found item's path within the base folder. For the base "/Docs", "A/B" gives
  // "/Docs/A/B", "/A" gives "/Docs/A", and an empty Rel gives "/Docs" itself.
  UnicodeString R = JoinPath(S->BaseFolder, Rel);
  if (!Rel.empty() && Rel.front() == u'/') R = S->BaseFolder + Rel;
  if (Rel.empty()) R = S->BaseFolder;
  return WithLeadingSlash(R);
}

} // namespace cloud_change_folders

using namespace cloud_change_folders;

namespace cloud_changes {

TFolderListInfo* AddToFolderList(TCustomCloudStorage* Drive, const AnsiString& FolderID,
                                 const AnsiString& ParentID, const UnicodeString& Name) {
  if (!Drive->FolderList) {
    Drive->FolderList = new TQVThreadSafeBTreeAnsiStringList();
    Drive->FolderList->SetOwnsObjects(true);
    Drive->FolderList->SetCaseSensitive(Drive->cStorageIsCaseSensitive);
  }
  // A folder reported again keeps its one entry, and the last parent and name win.
  auto* Info = static_cast<TFolderListInfo*>(Drive->FolderList->Find(FolderID));
  if (!Info) {
    Info = new TFolderListInfo(Drive->GetMainDrive());
    Info->FolderID = FolderID;
    Drive->FolderList->AddObject(FolderID, Info);
  }
  Info->ParentID = ParentID;
  Info->Name = Name;
  return Info;
}

// Takes the ID of the parent and returns the parent's path, to which the caller joins the item's
// own name. The result starts with "?" where an ancestor is missing.
UnicodeString ResolveFolderPath(TCustomCloudStorage* Drive, const AnsiString& ParentID,
                                TBelowBaseFolder& BelowBaseFolder) {
  return Resolve(Drive, ParentID, BelowBaseFolder, 0);
}

void FillPathsInFolderList(TCustomCloudStorage* Drive) {
  if (!Drive->FolderList) return;
  TSessionData* S = SD(Drive);
  // Giving the root its path first keeps the loop below from resolving it through a parent of its
  // own.
  if (auto* Root = static_cast<TFolderListInfo*>(Drive->FolderList->Find(S->FRootFolderId)))
    Root->PathAndName = u"/";
  // Resolving looks up and fills entries of this same list, so they are gathered first and worked
  // on after the traversal has ended.
  std::vector<TFolderListInfo*> Entries;
  Drive->FolderList->BTree()->Traverse([&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* It) {
    Entries.push_back(static_cast<TFolderListInfo*>(It->FObject));
    return true;
  });
  for (TFolderListInfo* Info : Entries) {
    // Many entries already have their path by now, filled in as ancestors of earlier ones.
    if (!Info || !Info->PathAndName.empty()) continue;
    Info->BelowBaseFolder = bbNo;
    if (Info->ParentID == Info->FolderID)
      throw EQVFTPError(u"Error processing structure, ParentID=ID=" + UTF8Decode(Info->FolderID));
    // Depth starts at 1 because this entry is itself the first link of the chain.
    const UnicodeString Parent = Resolve(Drive, Info->ParentID, Info->BelowBaseFolder, 1);
    if (Info->PathAndName.empty()) Info->PathAndName = JoinPath(Parent, Info->Name);
  }
}

// Needs the paths from FillPathsInFolderList, since an entry without one is removed. The predicate
// returns true for entries to drop.
void CleanFolderListDefault(TCustomCloudStorage* Drive) {
  TSessionData* S = SD(Drive);
  Drive->BaseFolderWithLeadingSlash = WithLeadingSlash(S->BaseFolder);
  if (!Drive->FolderList) return;
  const UnicodeString Base = Drive->BaseFolderWithLeadingSlash;
  Drive->FolderList->BTree()->ConditionalRemove(
      [&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* It) {
        auto* Info = static_cast<TFolderListInfo*>(It->FObject);
        if (!Info) return true;
        // Tested before the path, so an entry already tied to a tree item stays wherever it lies.
        if (Info->HasTreeItem()) return false;
        const UnicodeString& P = Info->PathAndName;
        if (P.empty() || P.front() == u'?') return true;
        // Strictly below the base folder.
        if (Base == u"/") return P.size() <= 1;
        // The character after the prefix must be "/", or a sibling would pass. With the base
        // "/Docs", "/Docs/A" stays, while "/Docs2/A" and "/Docs" itself go. The base "/" has its
        // own test above because this one would look for a second "/" at index 1.
        return !(P.size() > Base.size() + 1 && P.compare(0, Base.size(), Base) == 0 &&
                 P[Base.size()] == u'/');
      });
}

// Places the resolved folders in the tree, parents first, and writes those not yet flagged to the
// database. Entries whose path is still empty are passed over, so FillPathsInFolderList has to run
// before.
void PutPathsInTreeAndDB(TCustomCloudStorage* Drive) {
  if (!Drive->FolderList) return;
  TSessionData* S = SD(Drive);
  auto* Sorted = new TQVThreadSafeBTreeAnsiStringList();
  Sorted->SetCaseSensitive(Drive->cStorageIsCaseSensitive);
  Drive->SortedFolderList = Sorted;
  // Frees the sorted list and clears the drive's pointer on every way out, a cancel thrown from
  // the traversal included.
  struct TFree {
    TCustomCloudStorage* D;
    ~TFree() {
      delete D->SortedFolderList;
      D->SortedFolderList = nullptr;
    }
  } FreeSorted{Drive};
  // "*" sorts before "/": a folder's key comes before those below it.
  Drive->FolderList->BTree()->Traverse([&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* It) {
    auto* Info = static_cast<TFolderListInfo*>(It->FObject);
    // The running count keeps the keys of two folders with the same path apart. "/A" and "/A/B"
    // become "/A*0" and "/A/B*1" or the like, and the character after "/A" decides their order,
    // not the number.
    if (Info && !Info->HasTreeItem())
      Sorted->AddObject(UTF8Encode(Info->PathAndName) + "*" + std::to_string(Sorted->Count()),
                        Info);
    return true;
  });
  Drive->BaseFolderWithLeadingSlash = WithLeadingSlash(S->BaseFolder);
  Drive->AddToDBCounter = 0;
  TCustomCloudItems* BaseItems = GetBaseFolderItems(Drive);
  int32_t Counter = 0;
  Sorted->BTree()->Traverse([&](TAnsiStringBinTree*, TAnsiStringBinTreeItem* It) {
    auto* Info = static_cast<TFolderListInfo*>(It->FObject);
    // Each folder has its own try block: a failure is logged and the traversal goes on with the
    // next one.
    try {
      if (!Info || Info->HasTreeItem() || Info->PathAndName.empty()) return true;
      // Status and the abort check come only at every 500th folder.
      if (++Counter % 500 == 0) {
        if (Drive->FOrbProtocol)
          Drive->FOrbProtocol->NotifyFTPStatus(u"Adding paths to cache database: " +
                                                   IntToStr(Counter) + u" of " +
                                                   IntToStr(Drive->FolderList->Count()),
                                               true);
        TCloudHost::RaiseIfAbortingHook(u"PutPathsInTreeAndDB");
      }
      if (!BaseItems) return true;
      UnicodeString Rel;
      // An item the tree already has is taken as it stands; its name and place are not changed
      // here.
      TCustomCloudItem* Item = BaseItems->FindItemByID(Info->FolderID, Rel, false);
      if (!Item) {
        TCustomCloudItems* Into = nullptr;
        if (Info->ParentID == S->FBaseFolderId) {
          Into = BaseItems;
        } else {
          UnicodeString PRel;
          // A parent from the same list was handled earlier thanks to the sort order, so it can be
          // found here by its ID.
          TCustomCloudItem* Parent = BaseItems->FindItemByID(Info->ParentID, PRel, false);
          if (Parent) {
            if (!Parent->Folder()) Parent->AllocateFolder(Drive->GetMainDrive());
            Into = Parent->Folder();
          } else if (Info->BelowBaseFolder == bbYes) {
            // Below the base folder the parent has to be in the tree. The handler below logs this
            // error, and only this folder is left out.
            throw EQVFTPError(u"Internal error: pari is null for ParentID=\"" +
                              UTF8Decode(Info->ParentID) + u"\". Please delete the database " +
                              Drive->StorageDBFilename);
          } else {
            // Outside the base folder, or where that is unknown, a missing parent is expected and
            // the folder is passed over silently.
            return true;
          }
        }
        Item = Into->Add();
        Item->SetFileName(Info->Name);
        Item->SetItemType(ciFolder);
        Item->AllocateFolder(Drive->GetMainDrive());
        Item->Folder()->SetFolderRead(true);
      }
      // From here on the entry counts as placed: a later call skips it and CleanFolderListDefault
      // keeps it.
      Info->SetTreeItem(Item);
      // A newly added item has no ID yet. It gets one before it is indexed, as the folders below
      // it look up their parent by ID.
      if (Item->FileIDUTF8().empty()) {
        Item->SetFileIDUTF8(Info->FolderID);
        AddToIndex(Drive, Item);
      } else if (Item->FileIDUTF8() != Info->FolderID) {
        throw EQVFTPError(
            u"Parsing / internal structure error, ci.FileID<>Linfo.FolderID in SortedFolderList: " +
            UTF8Decode(Item->FileIDUTF8()) + u" <> " + UTF8Decode(Info->FolderID));
      }
      if (Item->ParentItems() && Item->ParentItems()->CloudStorage() != Drive->GetMainDrive() &&
          Item->ParentItems()->CloudStorage() != Drive)
        ProtocolLog(u"TreeItem.FOwner<>self");
      if ((Item->Flags() & cifWrittenToDB) == 0) {
        ProtocolLog(u"Added folder " + Info->PathAndName + u" to DB, ID=" +
                    UTF8Decode(Item->FileIDUTF8()) + u" = " + UTF8Decode(Info->FolderID));
        // When the database is to be created after processing, or no hook is set, the flag stays
        // clear and the item still counts as unwritten.
        if (!Drive->CreateNewDatabaseAfterProcessing && TCloudChangeHooks::AddFolderToDB) {
          TCloudChangeHooks::AddFolderToDB(Drive, Item, Info->PathAndName);
          Item->SetFlags(Item->Flags() | cifWrittenToDB);
        }
      }
      ++Drive->AddToDBCounter;
    } catch (EQVFTPCanceled&) {
      // A cancel ends the whole traversal instead of being logged as one folder's problem.
      throw;
    } catch (Exception& E) {
      const UnicodeString Line =
          u"PutPathsInTreeAndDB problem with " + UTF8Decode(It->FString) + u": " + E.Message();
      Drive->NotifyLog(Line);
      if (ThreadRunLogOpen()) {
        ThreadLogLine(MaskCloudLogText(Line));
        ThreadLogLine(MaskCloudLogText(ExceptionReportText(E, u"PutPathsInTreeAndDB")));
      }
    }
    return true;
  });
}

void FreeFolderList(TCustomCloudStorage* Drive) {
  delete Drive->FolderList;
  // The pointer is cleared so that the next AddToFolderList starts a new list.
  Drive->FolderList = nullptr;
  delete Drive->ParentIDList;
  Drive->ParentIDList = nullptr;
  Drive->ParentIDListMadeForFolderListCount = 0;
}

// ---- Text helpers of the folder-list builder ----

void ExtractUntilUnescapedChar(AnsiString& Dest, const char* Source, char Delimiter,
                               const char*& StopPos) {
  Dest.clear();
  const char* P = Source;
  while (*P && *P != Delimiter) {
    // A backslash and the character after it are copied as a pair, so an escaped delimiter does
    // not end the text. With the delimiter ", the source a\"b"c gives a\"b, and the escapes remain
    // for UnescapeJSONText.
    if (*P == '\\') {
      Dest += *P++;
      if (!*P) break;
    }
    Dest += *P++;
  }
  // Points at the delimiter, or at the terminating zero when none was found; the caller can tell
  // the two apart by the character there.
  StopPos = P;
}

void UnescapeJSONText(UnicodeString& Dest, const AnsiString& Source) {
  const UnicodeString S = UTF8DecodeLenient(Source);
  Dest.clear();
  Dest.reserve(S.size());
  auto Hex = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t c = S[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != u'\\' || i + 1 == S.size()) {
      Dest += c;
      continue;
    }
    const char16_t e = S[++i];
    switch (e) {
    case u'b':
      Dest += char16_t(8);
      break;
    case u'f':
      Dest += char16_t(12);
      break;
    case u'n':
      Dest += char16_t(10);
      break;
    case u'r':
      Dest += char16_t(13);
      break;
    case u't':
      Dest += char16_t(9);
      break;
    case u'u': {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; ok && k <= 4; ++k) {
        if (i + k >= S.size()) {
          ok = false;
          break;
        }
        const int h = Hex(S[i + k]);
        if (h < 0) ok = false;
        v = v * 16 + h;
      }
      if (ok) {
        Dest += static_cast<char16_t>(v);
        i += 4;
      } else {
        // Not a code: the text stays as it was.
        Dest += u'\\';
        // The index still stands on the "u", so the characters after it are read as ordinary text
        // in the next rounds.
        Dest += u'u';
      }
      break;
    }
    default:
      // Quote, slash and backslash stand for themselves; an unknown escape loses its backslash.
      Dest += e;
    }
  }
}

} // namespace cloud_changes
