// Scanning a side from the database of file states: the cache traversers
// around the sides' own traversers, for the length of one scan.
#include <algorithm>

#include "QVGlobal.h"
#include "SyncCacheTraverser.h"
#include "SyncDatabase.h"
#include "SyncProfilePrepClass.h"

tQVFolderTraverse* tSyncProfilePrep::NewCacheTraverser(tQVFolderTraverse* Orig, bool Left) {
  if (!FoldersReadDirectlyList)
    FoldersReadDirectlyList = std::make_unique<TThreadsafeStringList>(u"FoldersReadDirectlyList");
  TDecryptFilePathFunc Decrypt;
  if (!Left && FilenameEncryption)
    // Part by part, as the names are stored.
    Decrypt = [this](const UnicodeString& Path, const UnicodeString& Delim) {
      UnicodeString Out;
      size_t From = 0;
      while (From <= Path.size()) {
        const size_t To = std::min(Path.find(Delim, From), Path.size());
        const UnicodeString Part = Path.substr(From, To - From);
        Out += Part.empty() ? Part : PossiblyDecryptFilename(Part);
        if (To == Path.size()) break;
        Out += Delim;
        From = To + Delim.size();
      }
      return Out;
    };
  return new tQVCacheFolderTraverse(Orig, Database.get(), Left,
                                    !Left && FilenameEncryption && FoldernameEncryption,
                                    FoldersReadDirectlyList.get(), std::move(Decrypt));
}

void tSyncProfilePrep::MakeCacheTraverser(bool ForAllFTPSides, bool _cachedest, bool _cachesource,
                                          bool /*CalledFromRunningProfile*/) {
  if (!FoldersReadDirectlyList)
    FoldersReadDirectlyList = std::make_unique<TThreadsafeStringList>(u"FoldersReadDirectlyList");
  auto Wrap = [&](TSideTraverser& Trav, bool Left) {
    if (!Trav) return;
    const bool DestSide = Left ? RightToLeft : LeftToRight;
    const bool Wanted = DestSide ? _cachedest : _cachesource;
    const bool IsCache = dynamic_cast<tQVCacheFolderTraverse*>(Trav.get()) != nullptr;
    if (!((Wanted && !IsCache) || (ForAllFTPSides && Trav && !Trav->Capabilities().Local))) return;
    if (IsCache) return; // never wrapped twice
    if (!Trav->CachingAllowed()) {
      (DestSide ? CacheDestination : CacheSource) = false;
      return;
    }
    Trav = NewCacheTraverser(Trav, Left);
    UsingCacheTraverser = true;
    ThreadLogLine(Left ? u"Using cache for scanning the left-hand side."
                       : u"Using cache for scanning the right-hand side.");
  };
  Wrap(LeftTraverser, true);
  Wrap(RightTraverser, false);
}

void tSyncProfilePrep::FinishUsingCacheTraverser() {
  for (TSideTraverser* Trav : {&LeftTraverser, &RightTraverser}) {
    auto* C = dynamic_cast<tQVCacheFolderTraverse*>(Trav->get());
    if (!C) continue;
    if (C->ReadingDirectly) PrevPartWasNotUsingCache = true;
    // The side's own traverser goes back before the cache one is freed: a
    // stop from another thread may be using it until it is taken out.
    if (C->OriginalTraverser) *Trav = C->OriginalTraverser;
    RevertToUncachedTraverser(C);
  }
}
