// Listing remote folders.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"
#include "WideMasks.h"

using namespace remote_parts;

// ---- listing ----

int64_t tQVFTPFolderTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F, bool,
                                        bool, bool, bool, int32_t, int32_t) {
  F = nullptr;
  FListing.Clear();
  FNext = 0;
  const std::string Full = ServerPath(Path);
  std::string Folder = RemoteParentOf(Full), Mask = RemoteNameOf(Full);
  if (Mask.empty() || Mask == "*.*") Mask = "*";
  int64_t R = 0;
  TQVFTPListItems Items;
  try {
    ListFolder(Folder, Items);
  } catch (const std::exception& E) {
    R = CodeOf(E);
    SetErrorMsg(dynamic_cast<const ESideError*>(&E) ? static_cast<const ESideError&>(E).Message()
                                                    : ExceptionMessage(E));
  }
  if (R == 0) {
    const bool Single = Mask.find_first_of("*?") == std::string::npos;
    std::unique_ptr<TWideMask> Matcher;
    if (!Single && Mask != "*") {
      try {
        Matcher = std::make_unique<TWideMask>(FromNative(Mask), false, true);
      } catch (const EWideMaskException&) {
        R = 123; // invalid name
      }
    }
    const uint32_t Exclude = ~Attr & (faHidden | faDirectory);
    for (int32_t I = 0; I < Items.Count(); ++I) {
      const TQVFTPListItem& E = *Items.GetItems(I);
      const AnsiString N = E.UTF8FileName();
      if (Single ? N != Mask : (Matcher && !Matcher->Matches(FromNative(N)))) continue;
      const uint32_t A = (IsFolder(E) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
                         (N[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
      if (A & Exclude) continue;
      FListing.Add()->Assign(&E);
    }
    if (R == 0 && FListing.Count() == 0) R = 18;
  }
  if (R == 0) R = FindNext(F);
  if (R != 0) {
    delete F;
    F = nullptr;
  }
  SetInOutRes(R);
  return R;
}

int64_t tQVFTPFolderTraverse::FindNext(PDirType& F) {
  if (FNext >= FListing.Count()) {
    SetInOutRes(18);
    return 18;
  }
  const TQVFTPListItem& E = *FListing.GetItems(FNext++);
  const AnsiString N = E.UTF8FileName();
  const bool Folder = IsFolder(E);
  if (!F) F = new DirType();
  F->Attr = (Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
            (N[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
  F->Time = F->CreationTime = F->LastAccessTime = TimeOf(E);
  F->Size = Folder ? 0 : E.Size();
  F->Name = FromNative(N);
  if (IsValidUTF8(N.data(), N.size()))
    F->NameUTF8.clear();
  else
    F->NameUTF8 = N;
  F->ReparseTag = 0;
  F->LinkCount = 1;
  F->SetFileIdentity(0, 0);
  F->ListedName.clear();
  F->Flags = 0;
  F->ItemFlags = 0;
  F->Alternates.reset();
  SetInOutRes(0);
  return 0;
}

void tQVFTPFolderTraverse::FindClose(PDirType& F) {
  FListing.Clear();
  FNext = 0;
  delete F;
  F = nullptr;
}
