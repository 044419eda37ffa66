// The scan fixture of the scan tests: two real temp trees read through the
// local traverser, walked from the top, and the flat list as text.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "QVFolderTraverse.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SyncFileStuffCompare.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"
#include "TestWords.h"

namespace scan_test {

inline TDateTime LocalTimeOfUnix(time_t T) {
  return FileTimeToLocalDateTime((TFileTime(T) + 11644473600LL) * 10000000LL);
}

// The profile of a scan; a hook sees every entry the pairing compares.
class TScanProfile : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
  std::function<void(TScanProfile&, TFileListEntry*)> OnTag;
  void TagFile(TFileListEntry* Entry, bool AllowDeleteFromSource) override {
    tSyncProfilePrep::TagFile(Entry, AllowDeleteFromSource);
    if (OnTag) OnTag(*this, Entry);
  }
};

class TScanTrees {
public:
  TempDir Dir{"qvscan"};
  std::string Left, Right;
  TScanProfile P{u"ScanJob"};
  std::function<void(TScanProfile&, TFileListEntry*)>& OnTag = P.OnTag;

  TScanTrees() {
    Left = Dir.File("left");
    Right = Dir.File("right");
    mkdir(Left.c_str(), 0755);
    mkdir(Right.c_str(), 0755);
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.Subfolders = true;
    P.CaseSensitiveMode = true;
    P.HiddenFiles = P.HiddenFolders = true;
  }
  ~TScanTrees() {
    SetCaseSensitiveMode(false);
    if (SecurityWasOff) SecurityCopyingOn = false;
  }
  // The program-wide switch for security comparison, for this scan only.
  void SecurityOn() { SecurityWasOff = !SecurityCopyingOn.exchange(true); }
  bool SecurityWasOff = false;

  std::string Path(char Side, const std::string& Rel) const {
    return (Side == 'L' ? Left : Right) + "/" + Rel;
  }
  void File(char Side, const std::string& Rel, const std::string& Bytes = "x", time_t T = T0) {
    ASSERT_TRUE(WriteFileText(Path(Side, Rel), Bytes)) << Rel;
    const timespec ts[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(Side, Rel).c_str(), ts, 0), 0);
  }
  void Both(const std::string& Rel, const std::string& Bytes = "x") {
    File('L', Rel, Bytes);
    File('R', Rel, Bytes);
  }
  void Folder(char Side, const std::string& Rel) {
    ASSERT_EQ(mkdir(Path(Side, Rel).c_str(), 0755), 0) << Rel;
  }

  // Walks both trees from the top and flattens the result.
  void Scan() {
    P.LeftTraverser = new tQVWindowsFolderTraverse();
    P.RightTraverser = new tQVWindowsFolderTraverse();
    P.ThisLeftPath = FromNative(Left);
    P.ThisRightPath = FromNative(Right);
    P.TraverseTree(P.ThisLeftPath, P.ThisRightPath, P.FileTree, nullptr, P.LeftTraverser,
                   P.RightTraverser, Left, Right, true, true, true, true, u"", u"", u"", 0,
                   P.Subfolders, false, false, false, nullptr, false, false, false, false);
    P.CopyFileTreeToFlatList(P.FileTree, true, true);
  }

  static char Kind(const TFileListEntry* E, bool Right) {
    if (!(Right ? E->GetExistsRight() : E->GetExistsLeft())) return '-';
    if (Right ? E->GetIsSymLinkRight() : E->GetIsSymLinkLeft()) return 'l';
    return (Right ? E->GetIsFolderRight() : E->GetIsFolderLeft()) ? 'd' : 'f';
  }

  // One line per entry of the flat list: relative name (elements joined by
  // "/"), left and right kind (f file, d folder, l link, - absent), action,
  // then marks: the other side's own spelling, do-not-copy, scan aborted.
  static std::string Render(const TFileListEntryList* List) {
    std::string s;
    for (const TFileListEntry* E : List ? *List : TFileListEntryList()) {
      std::string sub(E->LeftSubPath());
      for (char& c : sub)
        if (c == '\\') c = '/';
      if (!sub.empty()) sub = sub.substr(1) + "/";
      s += sub + std::string(E->Name()) + " " + Kind(E, false) + Kind(E, true) + " " +
           UTF8Encode(CopyModeNames[E->CopyMode]);
      if (!E->RightOriginalName().empty()) s += " R=" + std::string(E->RightOriginalName());
      if (!E->LeftOriginalName().empty()) s += " L=" + std::string(E->LeftOriginalName());
      if (E->Flags & efDoNotCopy) s += " nocopy";
      if (E->GetScanAborted()) s += " aborted";
      s += "\n";
    }
    return s;
  }
  std::string Listed() { return Render(P.FileList); }
};

} // namespace scan_test
