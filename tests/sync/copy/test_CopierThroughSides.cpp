// The copier between a local folder and a side that is not one (the
// in-memory side), either way and between two such sides: the bytes and the
// time arrive, a side's refusal is the row's error with its code, and a
// transfer that fails or is stopped leaves the old destination as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVAnsiStringUtils.h"
#include "QVUtilsFiles.h"
#include "SideErrors.h"
#include "SyncFileCopy.h"
#include "TestSupport.h"
#include "protocols/MemorySide.h"
#include "sync/copy/CopierTestSink.h"
#include "../../Units/UnitsTestSupport.h"

namespace {

std::vector<std::string> NamesIn(const std::string& Folder) {
  std::vector<std::string> Names;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D))
      if (std::string(E->d_name) != "." && std::string(E->d_name) != "..")
        Names.push_back(E->d_name);
    closedir(D);
  }
  return Names;
}

// The files this process holds open in Folder, with a name there or with
// none any more.
size_t OpenFilesIn(const std::string& Folder) {
  size_t N = 0;
  for (const std::string& Fd : NamesIn("/proc/self/fd")) {
    char Target[4096];
    const ssize_t L = readlink(("/proc/self/fd/" + Fd).c_str(), Target, sizeof Target);
    if (L > 0 && std::string(Target, size_t(L)).rfind(Folder + "/", 0) == 0) ++N;
  }
  return N;
}

std::string Pattern(size_t Size) {
  std::string S(Size, '\0');
  for (size_t I = 0; I < Size; ++I)
    S[I] = char((I * 131 + I / 977) & 0xFF);
  return S;
}

// One side of a copy: a local folder or a memory store.
class TTestSide {
public:
  TTestSide(const std::string& LocalFolder, const UnicodeString& StoreName, bool Memory)
      : Local(LocalFolder), IsMemory(Memory) {
    if (Memory) {
      Store = TMemoryStore::Create(StoreName);
      MemoryBase = Store->Base();
      Store->MakeFolder("dir");
      Trav = std::make_unique<TMemorySide>(Store);
    } else {
      EXPECT_EQ(mkdir(Local.c_str(), 0755), 0);
      EXPECT_EQ(mkdir((Local + "/dir").c_str(), 0755), 0);
    }
  }
  bool Memory() const { return IsMemory; }
  UnicodeString Base() const { return Memory() ? MemoryBase : FromNative(Local); }
  UnicodeString Folder() const { return Base() + u"/dir"; }
  UnicodeString Path(const std::string& Name) const { return Folder() + u"/" + FromNative(Name); }
  TSideCapabilities Capabilities() const {
    return Memory() ? Trav->Capabilities() : LocalSideCapabilities();
  }
  void Put(const std::string& Name, const std::string& Content, TFileTime Time) {
    if (Memory()) {
      Store->PutFile("dir/" + Name, Content, Time);
      return;
    }
    const std::string P = Local + "/dir/" + Name;
    ASSERT_TRUE(WriteFileText(P, Content));
    ASSERT_TRUE(SetFileTimesLong(FromNative(P), Time, Time, Time, true));
  }
  std::optional<std::string> Read(const std::string& Name) {
    if (Memory()) return Store ? Store->ReadFile("dir/" + Name) : std::nullopt;
    const std::string P = Local + "/dir/" + Name;
    if (SizeOf(P) < 0) return std::nullopt;
    return ReadFileText(P);
  }
  TFileTime Time(const std::string& Name) {
    if (!Memory()) return MtimeOf(Local + "/dir/" + Name);
    if (!Store) return -1;
    std::lock_guard<std::mutex> L(Store->Lock);
    const TMemoryStore::TNode* N = Store->Walk(TMemoryStore::SplitBytes("dir/" + Name));
    return N ? N->Time : -1;
  }
  // What the folder holds besides the files the test put there.
  std::vector<std::string> Names() {
    if (!Memory()) return NamesIn(Local + "/dir");
    std::vector<std::string> Names;
    std::lock_guard<std::mutex> L(Store->Lock);
    for (const auto& [Name, Node] : Store->Walk({u"dir"})->Children)
      Names.push_back(Native(Name));
    return Names;
  }

  const std::string Local;
  const bool IsMemory;
  UnicodeString MemoryBase;
  std::shared_ptr<TMemoryStore> Store;
  std::unique_ptr<TMemorySide> Trav;
};

// Stops the run once the transfer has reported progress, and looks on
// while it goes.
class TStoppingSink : public TRecordingSink {
public:
  bool AskAborting(bool CanOverrideAndFix, bool CanNotifyAborting) override {
    if (!CanOverrideAndFix && !CanNotifyAborting) {
      if (DuringTransfer) DuringTransfer();
      if (StopInTransfer) Aborted = true;
    }
    return Aborted;
  }
  bool StopInTransfer = false;
  std::function<void()> DuringTransfer;
};

// A side that moves no file contents: the contract's own QVGet and QVPut.
class TNoTransferSide : public TMemorySide {
public:
  using TMemorySide::TMemorySide;
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override {
    tQVFolderTraverse::QVGet(Source, Dest, O);
  }
  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override {
    tQVFolderTraverse::QVPut(Source, Dest, O);
  }
};

// A side whose reads break off with a server's text, after the bytes came,
// as a reply the adapter has no code for reaches the copier.
class TBrokenReadSide : public TMemorySide {
public:
  TBrokenReadSide(const std::shared_ptr<TMemoryStore>& Store, std::function<void()> Fail)
      : TMemorySide(Store), Fail(std::move(Fail)) {}
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override {
    TMemorySide::QVGet(Source, Dest, O);
    Fail();
  }
  const std::function<void()> Fail;
};

struct TKind {
  const char* Name;
  bool LeftMemory, RightMemory;
};

class CopierThroughSides : public ::testing::Test {
protected:
  void SetUp() override {
    Settings.RunningUnattended = Settings.TotallySilent = true;
    Settings.LeftToRight = true;
    // The temporary files of a transfer go here, where the test sees them.
    ASSERT_EQ(mkdir(TempFolder.c_str(), 0700), 0);
    OldTemp = ProgramTempFolder;
    ProgramTempFolder = FromNative(TempFolder);
  }
  void TearDown() override { ProgramTempFolder = OldTemp; }

  void MakeSides(const TKind& K) {
    static int Count = 0;
    const UnicodeString Tag = IntToStr(int64_t(getpid())) + u"-" + IntToStr(int64_t(++Count));
    Left = std::make_unique<TTestSide>(Tmp.File("left" + Native(Tag)), u"copyleft" + Tag,
                                       K.LeftMemory);
    Right = std::make_unique<TTestSide>(Tmp.File("right" + Native(Tag)), u"copyright" + Tag,
                                        K.RightMemory);
    Settings.LeftSide = Left->Capabilities();
    Settings.RightSide = Right->Capabilities();
  }

  // Copies dir/Name from the left side to the right one, inline.
  int64_t Copy(const std::string& Name) {
    TFileCopyClass C(Settings, &Sink);
    return Copy(C, Name, nullptr);
  }
  // The same by the copier C, for the list entry Rec (may be none).
  int64_t Copy(TFileCopyClass& C, const std::string& Name, TFileListEntry* Rec) {
    const TFileTime SrcTime = Left->Time(Name);
    const std::optional<std::string> Src = Left->Read(Name);
    const std::optional<std::string> Dst = Right->Read(Name);
    const int64_t Result = C.FileCopy(
        u"L->R", u"->", true, FromNative(Name), u"dir", u"dir", Left->Path(Name), Right->Path(Name),
        Right->Folder(), Left->Base(), Right->Base(), false, &Folders, &Renames, &Deletes,
        Src ? int64_t(Src->size()) : 0, Dst ? int64_t(Dst->size()) : -1, -1, SrcTime,
        Dst ? Right->Time(Name) : 0, 0, 0, false, Rec, Left->Trav.get(), Right->Trav.get(),
        Dst.has_value(), false, false, cmLeftToRight, true);
    LastError = C.OurLastErrorMsg;
    return Result;
  }

  const TempDir Tmp{"qvcopysides"};
  const std::string TempFolder = Tmp.File("temp");
  UnicodeString OldTemp;
  TCopySettings Settings;
  TStoppingSink Sink;
  int32_t Folders = 0, Renames = 0, Deletes = 0;
  std::unique_ptr<TTestSide> Left, Right;
  UnicodeString LastError;
};

const TKind Kinds[] = {
    {"local to memory", false, true},
    {"memory to local", true, false},
    {"memory to memory", true, true},
};

TEST_F(CopierThroughSides, FilesArriveWholeWithTheirTimesEitherWay) {
  // Up to 999,999 bytes pass between two memory sides in memory, larger
  // ones through a temporary file; both sizes, new and replacing.
  const size_t Sizes[] = {0, 5000, 999999, 1000000, 3 * 1048576 + 17};
  const TFileTime Time = FileTimeFromUnix(1600000000, 123456700);
  size_t TempFiles = 0;
  Sink.DuringTransfer = [&] { TempFiles = std::max(TempFiles, OpenFilesIn(TempFolder)); };
  for (const TKind& K : Kinds) {
    SCOPED_TRACE(K.Name);
    MakeSides(K);
    for (size_t Size : Sizes) {
      SCOPED_TRACE(Size);
      const std::string Name = "f" + std::to_string(Size) + ".bin";
      const std::string Content = Pattern(Size);
      Left->Put(Name, Content, Time + TFileTime(Size));
      if (Size == 5000) Right->Put(Name, "old content", Time - 1000000000);
      TempFiles = 0;
      EXPECT_EQ(Copy(Name), 0) << Native(LastError);
      EXPECT_EQ(TempFiles, K.LeftMemory && K.RightMemory && Size > 999999 ? 1u : 0u);
      const std::optional<std::string> Got = Right->Read(Name);
      ASSERT_TRUE(Got.has_value());
      EXPECT_TRUE(*Got == Content) << "different bytes, size " << Got->size();
      EXPECT_EQ(Right->Time(Name), Time + TFileTime(Size));
      // The source is left as it was.
      EXPECT_TRUE(Left->Read(Name) == Content);
    }
    // Nothing but the copies in the folder, nothing in the temporary one.
    EXPECT_EQ(Right->Names().size(), std::size(Sizes));
    EXPECT_TRUE(NamesIn(TempFolder).empty());
  }
}

TEST_F(CopierThroughSides, ALocalCopyOfARemoteFileIsAPlainFileOfItsUser) {
  MakeSides({"memory to local", true, false});
  const mode_t Mask = umask(022);
  umask(Mask);
  Left->Put("new.txt", "downloaded", FileTimeFromUnix(1500000000, 0));
  ASSERT_EQ(Copy("new.txt"), 0) << Native(LastError);
  struct stat St {};
  ASSERT_EQ(lstat((Right->Local + "/dir/new.txt").c_str(), &St), 0);
  EXPECT_TRUE(S_ISREG(St.st_mode));
  EXPECT_EQ(St.st_mode & 0777, 0666 & ~Mask);
  EXPECT_EQ(St.st_uid, geteuid());
}

TEST_F(CopierThroughSides, ASideThatRefusesIsTheRowsErrorWithItsCode) {
  struct Case {
    const char* Name;
    TKind Kind;
    std::function<void(TTestSide& L, TTestSide& R)> Arrange;
    int64_t Code;
  };
  const Case Cases[] = {
      {"refused destination",
       {"", false, true},
       [](TTestSide&, TTestSide& R) { R.Store->Refuse("dir"); },
       ERROR_ACCESS_DENIED},
      {"full destination",
       {"", false, true},
       [](TTestSide&, TTestSide& R) { R.Store->SetSizeLimit(R.Store->UsedBytes() + 10); },
       ERROR_DISK_FULL},
      {"missing destination",
       {"", true, true},
       [](TTestSide&, TTestSide& R) { R.Store.reset(); },
       ERROR_PATH_NOT_FOUND},
      {"refused source",
       {"", true, false},
       [](TTestSide& L, TTestSide&) { L.Store->Refuse("dir/data.txt"); },
       ERROR_ACCESS_DENIED},
      {"destination that cannot write",
       {"", false, true},
       [](TTestSide&, TTestSide& R) { R.Trav = std::make_unique<TNoTransferSide>(R.Store); },
       ERROR_NOT_SUPPORTED},
      {"source that cannot read",
       {"", true, false},
       [](TTestSide& L, TTestSide&) { L.Trav = std::make_unique<TNoTransferSide>(L.Store); },
       ERROR_NOT_SUPPORTED},
      {"missing source",
       {"", true, true},
       [](TTestSide& L, TTestSide&) { L.Store->PutFile("dir/other.txt", "x"); },
       ERROR_FILE_NOT_FOUND},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    MakeSides(K.Kind);
    if (std::string(K.Name) != "missing source")
      Left->Put("data.txt", "new content of the file", FileTimeFromUnix(1600000000, 0));
    Right->Put("data.txt", "old", FileTimeFromUnix(1400000000, 0));
    K.Arrange(*Left, *Right);
    EXPECT_EQ(Copy("data.txt"), K.Code) << Native(LastError);
    EXPECT_FALSE(LastError.empty());
    // The old destination stays as it was, and nothing beside it.
    if (Right->Store) {
      EXPECT_EQ(Right->Read("data.txt").value_or("-"), "old");
      EXPECT_EQ(Right->Time("data.txt"), FileTimeFromUnix(1400000000, 0));
      EXPECT_EQ(Right->Names(), std::vector<std::string>{"data.txt"});
    }
    EXPECT_TRUE(NamesIn(TempFolder).empty());
  }
}

// A read that breaks off gives the row the code its failure's kind names,
// whatever words its message holds (a file's name among them), else a
// transfer error, and a stopped run's code when the run stops; the
// destination stays as it was, and no temporary file stays behind.
TEST_F(CopierThroughSides, ABrokenOffReadIsTheRowsErrorByItsKind) {
  struct Case {
    const char* Text;
    std::function<void()> Fail;
    bool Stopping;
    int64_t Code;
  };
  const Case Cases[] = {
      {"refused by the server", [] { throw EQVFTPAccessDenied(u"550 Permission DENIED"); }, false,
       ERROR_ACCESS_DENIED},
      {"refused by the side",
       [] { throw ESideError(TSideErrorKind::Refused, u"Access denied: dir/data.bin", 5); }, false,
       ERROR_ACCESS_DENIED},
      {"refused without the word", [] { throw EQVFTPAccessDenied(u"CANNOT READ THIS FILE"); },
       false, ERROR_ACCESS_DENIED},
      {"not given out by the service",
       [] { throw EQVFTPErrorDoNotRetry(u"Unreadable - file not downloadable: dir/data.bin"); },
       false, ResultUnreadable},
      {"a name that says denied",
       [] { throw Exception(u"Connection reset reading ACCESS-DENIED.txt"); }, false,
       ResultTransferError},
      {"a name that says unreadable",
       [] { throw EQVFTPErrorDoNotRetry(u"Too large: dir/Unreadable.bin"); }, false,
       ResultTransferError},
      {"a reset", [] { throw Exception(u"Connection reset by peer"); }, false, ResultTransferError},
      {"a reset", [] { throw Exception(u"Connection reset by peer"); }, true, ResultCancelled},
  };
  const TKind Ways[] = {{"memory to local", true, false}, {"memory to memory", true, true}};
  for (const TKind& K : Ways)
    for (const Case& C : Cases)
      for (size_t Size : {size_t(5000), size_t(1500000)}) {
        SCOPED_TRACE(std::string(K.Name) + ", " + C.Text + (C.Stopping ? ", stopping" : "") + ", " +
                     std::to_string(Size) + " bytes");
        MakeSides(K);
        Left->Trav = std::make_unique<TBrokenReadSide>(Left->Store, C.Fail);
        Left->Put("data.bin", Pattern(Size), FileTimeFromUnix(1600000000, 0));
        Right->Put("data.bin", "old", FileTimeFromUnix(1400000000, 0));
        Sink.Aborted = C.Stopping;
        EXPECT_EQ(Copy("data.bin"), C.Code) << Native(LastError);
        Sink.Aborted = false;
        EXPECT_EQ(Right->Read("data.bin").value_or("-"), "old");
        EXPECT_EQ(Right->Names(), std::vector<std::string>{"data.bin"});
        EXPECT_TRUE(NamesIn(TempFolder).empty());
      }
}

TEST_F(CopierThroughSides, AStopDuringTheTransferLeavesTheOldDestination) {
  for (const TKind& K : Kinds) {
    SCOPED_TRACE(K.Name);
    MakeSides(K);
    Sink.Aborted = false;
    Sink.StopInTransfer = true;
    const std::string Content = Pattern(3 * 1048576);
    Left->Put("big.bin", Content, FileTimeFromUnix(1600000000, 0));
    Right->Put("big.bin", "old", FileTimeFromUnix(1400000000, 0));
    EXPECT_EQ(Copy("big.bin"), ResultCancelled) << Native(LastError);
    EXPECT_EQ(Right->Read("big.bin").value_or("-"), "old");
    EXPECT_EQ(Right->Time("big.bin"), FileTimeFromUnix(1400000000, 0));
    EXPECT_EQ(Right->Names(), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(NamesIn(TempFolder).empty());
    Sink.StopInTransfer = false;
  }
}

} // namespace

namespace {

// A local source written to while it is sent was not sent as one version:
// the row fails so that a later run sends it again.
TEST_F(CopierThroughSides, ASourceChangedDuringTheUploadFailsTheRow) {
  MakeSides({"local to memory", false, true});
  const std::string Path = Left->Local + "/dir/big.bin";
  Left->Put("big.bin", Pattern(3 * 1048576), FileTimeFromUnix(1600000000, 0));
  bool Changed = false;
  Sink.DuringTransfer = [&] {
    if (Changed) return;
    Changed = true;
    const int Fd = open(Path.c_str(), O_WRONLY);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(pwrite(Fd, "changed", 7, 100), 7);
    close(Fd);
  };
  EXPECT_EQ(Copy("big.bin"), ResultSourceChanging) << Native(LastError);
  EXPECT_TRUE(Changed);
}

// A copier serves row after row: a row that uploads nothing (only the time
// of the file on the side is set) has no time the side gave an upload, and
// must not hand on the one of the row before.
TEST_F(CopierThroughSides, ARowWithoutAnUploadHandsOnNoEarlierUploadsTime) {
  Settings.UseReferenceList = true;
  Settings.DetectUnchangedRight = true;
  MakeSides(TKind{"local to memory", false, true});
  const TFileTime Time = FileTimeFromUnix(1600000000, 0);
  Left->Put("a.txt", "alpha", Time);
  Left->Put("b.txt", "beta", Time + 50000000);
  Right->Put("b.txt", "beta", Time - 1000000000);
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, "a.txt", nullptr), 0) << Native(LastError);
  EXPECT_EQ(C.LastEffectiveUploadedFileTimeR, Right->Time("a.txt"));
  TFileListEntry Rec;
  Rec.ActionFlags = afTimestampOnly;
  ASSERT_EQ(Copy(C, "b.txt", &Rec), 0) << Native(LastError);
  EXPECT_EQ(Right->Time("b.txt"), Time + 50000000);
  EXPECT_NE(C.LastEffectiveUploadedFileTimeR, Right->Time("a.txt"));
  EXPECT_EQ(C.LastEffectiveUploadedFileTimeR, TFileTime(0));
}

} // namespace
