// Shared by the tests of the file actions: a quiet run object whose run log
// goes into a file the test reads, and entries on real folders.
#pragma once

#include <sys/stat.h>

#include <string>

#include "QVGlobal.h"
#include "SyncFileStuff.h"
#include "SyncProfilePrepTestSupport.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SysUtils.h"
#include "TestSupport.h"

// The calling thread's run log written into a file of its own for one scope.
class TRunLogCapture {
public:
  TRunLogCapture() : FDir("runlog") {
    ThreadRunLog().AssignFile(FromNative(FDir.File("log.txt")));
    ThreadRunLog().Rewrite();
    ThreadRunLogOpen() = true;
  }
  ~TRunLogCapture() {
    ThreadRunLogOpen() = false;
    ThreadRunLog().CloseFile();
  }
  TRunLogCapture(const TRunLogCapture&) = delete;
  TRunLogCapture& operator=(const TRunLogCapture&) = delete;
  // Everything logged so far (the log stays open).
  std::string Text() {
    ThreadRunLog().CloseFile();
    std::string T = ReadFileText(FDir.File("log.txt"));
    ThreadRunLog().Append();
    return T;
  }
  bool Has(const std::string& Part) { return Text().find(Part) != std::string::npos; }

private:
  TempDir FDir;
};

// A run object with its results and lists, local sides, no host.
class TFileActionsRun : public TQuietRunLayer<tSyncProfileRun> {
public:
  TFileActionsRun() : TQuietRunLayer<tSyncProfileRun>(UnicodeString(u"FileActions")) {
    if (!SR) SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
    if (!RemoveFoldersListL) RemoveFoldersListL = std::make_unique<TThreadsafeStringList>();
    if (!RemoveFoldersListR) RemoveFoldersListR = std::make_unique<TThreadsafeStringList>();
    RemoveFoldersListL->SetSorted(true);
    RemoveFoldersListR->SetSorted(true);
    LeftToRight = true;
    RightToLeft = false;
  }
  // An entry owned by the object's list.
  TFileListEntry* AddEntry(const std::string& Name, const std::string& LeftBase,
                           const std::string& RightBase, const std::string& SubPath, bool Left,
                           bool Right, TFileListEntry* Parent = nullptr) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(FromNative(Name));
    E->SetLeftBasePathW(FromNative(LeftBase));
    E->SetRightBasePathW(FromNative(RightBase));
    E->SetSubpath(FromNative(SubPath), FromNative(SubPath));
    E->SetExistsLeft(Left);
    E->SetExistsRight(Right);
    E->Parent = Parent;
    if (Parent) {
      if (!Parent->GetContainedFiles()) Parent->SetContainedFiles(new TFileListEntryList());
      Parent->GetContainedFiles()->push_back(E);
    }
    FileList->push_back(E);
    return E;
  }
};

inline ino_t InodeOf(const std::string& Path) {
  struct stat St {};
  return lstat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
}
