/*
 * Checks listing items, the collection that holds them, the folding of a timestamp level and the
 * protocol exception classes. The listing tests let a collection make its items and then look at
 * flags, names, copies and order. Some state is shared with the code under test and outlives a
 * call: the two switches for name pointers and the thread's protocol log. The tests that turn
 * these on turn the switches and the log's open mark off again, since later tests in the same
 * thread would see them. The exception tests go through one template that throws a class, catches
 * it by its base and reads the captured console.
 */
#include "SyncProtocolSharedTypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Classes.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"

namespace {

// Counts its destructions, to see who frees what.
struct TCounted : TObject {
  // The counter is held by reference and must outlive the object, so the test that uses it
  // declares it outside the block whose end destroys the list.
  explicit TCounted(int& N) : Count(N) {}
  ~TCounted() override { ++Count; }
  int& Count;
};

// A listing parser's own item class.
class TParsedItem : public TQVFTPListItem {
public:
  using TQVFTPListItem::TQVFTPListItem;
  AnsiString RawLine;
};

} // namespace

// A new item claims a known size and time although both values are 0. With the bits listed in the
// next test its flags are 0x01 | 0x04 = 0x05.
TEST(TQVFTPListItem, NewItemDefaults) {
  TQVFTPListItems L;
  TQVFTPListItem* I = L.Add();
  EXPECT_TRUE(I->SizeAvail());
  EXPECT_TRUE(I->ModifiedAvail());
  EXPECT_FALSE(I->SizeApproximate());
  EXPECT_FALSE(I->DirError());
  EXPECT_EQ(I->ItemType(), ditFile);
  EXPECT_EQ(I->Size(), 0);
  EXPECT_EQ(I->ModifiedDate(), 0);
  EXPECT_EQ(I->Flags(), qvliSizeAvail | qvliModifiedAvail);
  EXPECT_EQ(I->Collection(), &L);
  EXPECT_EQ(I->Index(), 0);
}

TEST(TQVFTPListItem, FlagBitsAreIndependent) {
  // The item stands alone here: it needs no collection to hold flags.
  TQVFTPListItem I;
  const struct {
    std::function<void(bool)> Set;
    std::function<bool()> Get;
    uint8_t Bit;
  } Flags[] = {
      {[&](bool B) { I.SetSizeAvail(B); }, [&] { return I.SizeAvail(); }, 0x01},
      {[&](bool B) { I.SetSizeApproximate(B); }, [&] { return I.SizeApproximate(); }, 0x02},
      {[&](bool B) { I.SetModifiedAvail(B); }, [&] { return I.ModifiedAvail(); }, 0x04},
      {[&](bool B) { I.SetDirError(B); }, [&] { return I.DirError(); }, 0x08},
  };
  // Each bit is flipped and flipped back, so every row starts from the same flags. From 0x05,
  // clearing the size bit gives 0x04 and setting the approximate bit gives 0x07; a setter that
  // touched a second bit would break the XOR.
  for (const auto& F : Flags) {
    const uint8_t Before = I.Flags();
    F.Set(!F.Get());
    EXPECT_EQ(I.Flags(), Before ^ F.Bit);
    F.Set(!F.Get());
    EXPECT_EQ(I.Flags(), Before);
  }
}

TEST(TQVFTPListItem, NamesInBothFormsAgree) {
  TQVFTPListItem I;
  I.SetUnicodeFileName(U("Grüße €.txt"));
  // The literal is split after \x9F because the e that follows is a hex digit and would be taken
  // into the escape.
  EXPECT_EQ(I.UTF8FileName(), "Gr\xC3\xBC\xC3\x9F"
                              "e \xE2\x82\xAC.txt");
  EXPECT_EQ(I.FileName(), U("Grüße €.txt"));
  // Setting either form replaces the name in both, so the earlier name must not linger in the
  // UTF-16 form.
  I.SetUTF8FileName("plain");
  EXPECT_EQ(I.UnicodeFileName(), u"plain");
}

TEST(TQVFTPListItem, AssignCopiesDataButNotFlagsOrDigest) {
  TQVFTPListItemWithMD5 From, To;
  From.SetUnicodeFileName(u"a.bin");
  From.SetSize(42);
  From.SetModifiedDate(45000.5);
  From.SetItemType(ditSymbolicLink);
  From.SetSizeApproximate(true);
  From.SetDirError(true);
  From.MD5 = TMD5(16, 0xAB);
  To.SetSizeAvail(false);
  To.SetModifiedAvail(false);
  // Both availability bits are now off in To, while From has them on together with the approximate
  // and error bits. A copy of any of the four would change this value.
  const uint8_t Flags = To.Flags();

  To.Assign(&From);
  EXPECT_EQ(To.FileName(), u"a.bin");
  EXPECT_EQ(To.Size(), 42);
  EXPECT_EQ(To.ModifiedDate(), 45000.5);
  EXPECT_EQ(To.ItemType(), ditSymbolicLink);
  EXPECT_EQ(To.Flags(), Flags);
  EXPECT_TRUE(To.MD5.empty());

  // Whether the time is UTC goes with the time.
  From.SetTimeIsUtc(true);
  To.Assign(&From);
  EXPECT_TRUE(To.TimeIsUtc());
  EXPECT_EQ(To.Flags(), Flags | qvliTimeIsUtc);

  // A source that is no listing item cannot be assigned and raises an exception instead of leaving
  // the target silently unchanged.
  TStringList Other;
  EXPECT_THROW(To.Assign(&Other), EConvertError);
}

TEST(TQVFTPListItem, PointerCopiesFollowTheThreadSwitches) {
  TQVFTPListItems L([](TQVFTPListItems* C) { return new TQVDLLCompatibleFTPListItem(C); });
  // The switch must be on before the names are set, because the setters fill the pointer copies
  // from it.
  KeepNamePointers = true;
  L.SetDirectoryName(u"/remote/dir"); // before the items: a new name clears them
  ASSERT_NE(L.FPDirectoryName, nullptr);
  auto* I = dynamic_cast<TQVDLLCompatibleFTPListItem*>(L.Add());
  ASSERT_NE(I, nullptr);
  I->SetUnicodeFileName(u"kept.txt");
  ASSERT_NE(I->FPFileNameUTF8, nullptr);
  EXPECT_STREQ(I->FPFileNameUTF8, "kept.txt");
  KeepNamePointers = false;

  // Another module writes through the pointer copy; readers that read
  // through pointers see its text.
  I->FPFileNameUTF8 = "other.txt";
  // The pointer now refers to a string literal, so it is only an alias and the item must not free
  // it. The item's own text is untouched, which shows once the switch is off again.
  ReadNamesThroughPointers = true;
  EXPECT_EQ(I->FileName(), u"other.txt");
  EXPECT_EQ(L.DirectoryName(), u"/remote/dir");
  ReadNamesThroughPointers = false;
  EXPECT_EQ(I->FileName(), u"kept.txt");

  // A change made without the switch drops the stale pointer instead of
  // leaving it at freed characters.
  I->SetUnicodeFileName(u"a much longer name than before, so the text moves.txt");
  EXPECT_EQ(I->FPFileNameUTF8, nullptr);
  ReadNamesThroughPointers = true;
  // With a null pointer the reader falls back to the item's own text, even while reading through
  // pointers is on.
  EXPECT_EQ(I->FileName(), u"a much longer name than before, so the text moves.txt");
  ReadNamesThroughPointers = false;
}

TEST(TQVFTPListItems, CollectionBasics) {
  TQVFTPListItems L, Other;
  TQVFTPListItem* A = L.Add();
  TQVFTPListItem* B = L.Add();
  A->SetFileName(u"a");
  B->SetFileName(u"b");
  TQVFTPListItem* Foreign = Other.Add();
  EXPECT_EQ(L.Count(), 2);
  EXPECT_EQ(L.IndexOf(A), 0);
  EXPECT_EQ(L.IndexOf(B), 1);
  // A lookup that finds nothing gives -1, for an item of another collection as for null. A bad
  // index, by contrast, throws: with two items only 0 and 1 are valid.
  EXPECT_EQ(L.IndexOf(Foreign), -1);
  EXPECT_EQ(L.IndexOf(nullptr), -1);
  EXPECT_EQ(L.GetItems(1), B);
  EXPECT_EQ(L[0], A);
  EXPECT_THROW(L.GetItems(2), EListError);
  EXPECT_THROW(L.GetItems(-1), EListError);

  Foreign->SetFileName(u"f");
  Foreign->SetSize(7);
  L.SetItems(0, Foreign);
  EXPECT_EQ(L[0], A); // the data move, not the item
  EXPECT_EQ(A->FileName(), u"f");
  EXPECT_EQ(A->Size(), 7);

  delete A; // an item leaves its collection when it goes
  EXPECT_EQ(L.Count(), 1);
  // B moves from index 1 to 0, so an index kept from before a deletion no longer names the same
  // item.
  EXPECT_EQ(L.IndexOf(B), 0);
  L.Delete(0);
  EXPECT_EQ(L.Count(), 0);
}

TEST(TQVFTPListItems, ItemClassMakesTheParsersItems) {
  // The factory hands the collection to the item's constructor. The count of 1 below shows that
  // Add does not enter the same item a second time.
  TQVFTPListItems L([](TQVFTPListItems* C) { return new TParsedItem(C); });
  TQVFTPListItem* I = L.Add();
  EXPECT_NE(dynamic_cast<TParsedItem*>(I), nullptr);
  EXPECT_EQ(L.Count(), 1);
  EXPECT_EQ(I->Collection(), &L);
}

TEST(TQVFTPListItems, DirectoryNameClearsOnlyOnARealChange) {
  TQVFTPListItems L;
  L.SetDirectoryName(u"/Data/Photos");
  L.Add();
  L.Add();
  L.SetDirectoryName(u"/data/PHOTOS"); // same name in other letter case
  EXPECT_EQ(L.Count(), 2);
  // The first spelling stays too: a name that differs only in case is not taken over at all.
  EXPECT_EQ(L.DirectoryName(), u"/Data/Photos");
  L.SetDirectoryName(u"/data/other");
  EXPECT_EQ(L.Count(), 0);
  EXPECT_EQ(L.DirectoryName(), u"/data/other");
}

TEST(TQVFTPListItems, DestroyFreesMissedFoldersAndTheirObjects) {
  int Freed = 0;
  {
    TQVFTPListItems L;
    L.MissedFolders = std::make_unique<TStringList>();
    L.MissedFolders->AddObject(u"/a", new TCounted(Freed));
    L.MissedFolders->Add(u"/b"); // no object
    L.MissedFolders->AddObject(u"/c", new TCounted(Freed));
  }
  // The list is gone at the end of the inner block, so its destructor has run by now. Two of the
  // three strings had an object; the one without must not upset the freeing.
  EXPECT_EQ(Freed, 2);
  {
    TQVFTPListItems L; // strings without objects: just the list goes
    L.MissedFolders = std::make_unique<TStringList>();
    L.MissedFolders->Add(u"/x");
  }
}

TEST(TQVFTPListItems, DumpToIndyLogWritesTheListing) {
  TempDir D("qvlist");
  const std::string LogPath = D.File("proto.txt");
  TTextFile& Log = ThreadProtocolLog();
  Log.AssignFile(UTF8Decode(LogPath));
  ASSERT_TRUE(Log.Rewrite());
  // The test opens the log file itself, so it also sets the marks that go with an open log before
  // the dump is written.
  ThreadProtocolLogOpen() = true;
  ThreadProtocolLogTried() = true;

  TQVFTPListItems L;
  L.Add()->SetFileName(u"one.txt");
  L.Add()->SetFileName(U("zwei-ü.txt"));
  L.DumpToIndyLog();
  // On disk at once, without closing the log.
  const std::string Text = ReadFileText(LogPath);
  Log.CloseFile();
  ThreadProtocolLogOpen() = false;

  EXPECT_NE(Text.find("FTPListItems DUMP"), std::string::npos);
  EXPECT_NE(Text.find("Number of Items: 2"), std::string::npos);
  EXPECT_NE(Text.find("    0. "), std::string::npos);
  EXPECT_NE(Text.find(": one.txt"), std::string::npos);
  EXPECT_NE(Text.find("    1. "), std::string::npos);
  EXPECT_NE(Text.find(": zwei-\xC3\xBC.txt"), std::string::npos);
  // The first dashes follow the first line break directly, so exactly one line stands above them.
  EXPECT_EQ(Text.find("-----------------"), Text.find("\n") + 1);
  EXPECT_NE(Text.rfind("-----------------"), Text.find("-----------------"));
}

// The value is changed in place, hence the copy in V. The results are 1, 3, 5 and 7: 2 falls to 1
// and 4 to 3, while 6, 1000 and the negative -1 all become 7.
TEST(NormalizeCanSetTimestamp, FoldsToThreeLevels) {
  const struct {
    int32_t In, Out;
  } Cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 5}, {6, 7}, {-1, 7}, {1000, 7}};
  for (const auto& C : Cases) {
    int32_t V = C.In;
    NormalizeCanSetTimestamp(V);
    EXPECT_EQ(V, C.Out) << C.In;
  }
}

// ---------------------------------------------------------------------------
// Exceptions

namespace {

// Throws E with a fresh message and checks its class name, its text, its bases and its echo.
// DoNotRetry tells whether E must also derive from EQVFTPErrorDoNotRetry.
template <class E> void ExpectFamily(const char* Name, bool DoNotRetry) {
  // Each E has its own counter, as a static in a template exists once per instantiation. Messages
  // still differ between classes because the name is part of the text.
  static int Run = 0;
  const UnicodeString Msg = u"server said no #" + IntToStr(++Run) + u" " + UTF8Decode(Name);
  // The capture has to start before the throw, or an echo made while the exception is built would
  // be missed.
  ConsoleCapture C;
  try {
    throw E(Msg);
  } catch (const EQVFTPError& X) {
    EXPECT_EQ(X.ClassName(), UTF8Decode(Name));
    EXPECT_EQ(X.Message(), Msg);
    EXPECT_EQ(dynamic_cast<const EQVFTPErrorDoNotRetry*>(&X) != nullptr, DoNotRetry) << Name;
    EXPECT_NE(dynamic_cast<const SoftException*>(&X), nullptr) << Name;
  } catch (...) {
    ADD_FAILURE() << Name << " is not an EQVFTPError";
  }
  const std::string Out = C.Text();
  // The echo is the message alone: users see no class names.
  const std::string Echo = UTF8Encode(Msg);
  // The message itself ends in the class name, so the search is for the name with a colon, as a
  // class prefix would have it.
  EXPECT_EQ(Out.find(std::string(Name) + ":"), std::string::npos) << Out;
  if (std::string(Name) == "EFolderDoesNotExist")
    EXPECT_EQ(Out.find(UTF8Encode(Msg)), std::string::npos) << Out;
  else
    EXPECT_EQ(C.Count(Echo), 1) << Name << ": " << Out;
}

} // namespace

// Of the classes listed, just EQVFTPErrorDoNotRetry and EQVFTPPartialDownloadComplete are expected
// to forbid a retry. A new class needs its own line here with the right flag.
TEST(EQVFTPError, EachClassEchoesItsMessageOnce) {
  ExpectFamily<EQVFTPError>("EQVFTPError", false);
  ExpectFamily<EQVFTPConnClosedGracefully>("EQVFTPConnClosedGracefully", false);
  ExpectFamily<EQVFTPNotConnected>("EQVFTPNotConnected", false);
  ExpectFamily<EQVFTPCanceled>("EQVFTPCanceled", false);
  ExpectFamily<EQVFTPIncomplete>("EQVFTPIncomplete", false);
  ExpectFamily<EQVFTPProtocolReplyError>("EQVFTPProtocolReplyError", false);
  ExpectFamily<EQVFTPReadTimeout>("EQVFTPReadTimeout", false);
  ExpectFamily<EQVFTPSocketError>("EQVFTPSocketError", false);
  ExpectFamily<EQVFTPAllocationExceeded>("EQVFTPAllocationExceeded", false);
  ExpectFamily<EQVFTPFolderNotEmpty>("EQVFTPFolderNotEmpty", false);
  ExpectFamily<EQVFTPAccessDenied>("EQVFTPAccessDenied", false);
  ExpectFamily<EQVFTPNoRedirection>("EQVFTPNoRedirection", false);
  ExpectFamily<EQVFTPErrorDoNotRetry>("EQVFTPErrorDoNotRetry", true);
  ExpectFamily<EQVFTPPartialDownloadComplete>("EQVFTPPartialDownloadComplete", true);
  ExpectFamily<EFTPEncodingError>("EFTPEncodingError", false);
  ExpectFamily<EMTPRevertToDriveLetter>("EMTPRevertToDriveLetter", false);
  ExpectFamily<EFinalCloudException>("EFinalCloudException", false);
  ExpectFamily<ECloudException>("ECloudException", false);
}

TEST(EQVFTPError, FolderDoesNotExistIsSilent) {
  ExpectFamily<EFolderDoesNotExist>("EFolderDoesNotExist", false);
}

// The handler for EQVFTPError comes first, so a wrong base class would land there and fail. The
// capture only keeps output off the console; its text is not checked.
TEST(EQVFTPError, UnusedExceptionIsNoProtocolError) {
  ConsoleCapture C;
  try {
    throw EQVUnusedException(u"never raised for real");
  } catch (const EQVFTPError&) {
    ADD_FAILURE() << "EQVUnusedException must not be an EQVFTPError";
  } catch (const QVException& E) {
    EXPECT_EQ(E.ClassName(), u"EQVUnusedException");
    EXPECT_EQ(dynamic_cast<const SoftException*>(&E), nullptr);
  }
}
