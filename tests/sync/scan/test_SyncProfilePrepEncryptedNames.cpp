// Encrypted names on the right side: plain list names map to unique
// encrypted names, booked in the entries, and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "QVWideStrings.h"
#include "SyncFileStuff.h"
#include "SyncProfilePrepClass.h"

namespace {

// A tree of entries: folders at the top, files below them; the object owns
// the entries.
struct TTree {
  // Holds each entry once, a folder ahead of its files because Add needs the parent's pointer. The
  // lists the entries also sit in are not used to free them.
  std::vector<PFileListEntry> All;
  ~TTree() {
    for (PFileListEntry E : All) {
      // The list is detached before it is deleted, so the entry passed to DisposeFileListEntry no
      // longer points to it. The files in that list have their own place in All and are disposed
      // of on their own turn.
      if (TFileListEntryList* C = E->GetContainedFiles()) {
        E->SetContainedFiles(nullptr);
        delete C;
      }
      delete DisposeFileListEntry(E);
    }
  }
  // Level must be the list that belongs to Parent: the top list with a null Parent, otherwise the
  // parent's contained files. A file in a top folder thus gets depth 1. Just the left side is
  // filled, so the right name stays open for the encrypted form.
  PFileListEntry Add(TFileListEntryList& Level, PFileListEntry Parent, const UnicodeString& Name,
                     bool Folder) {
    PFileListEntry E = NewFileListEntry();
    All.push_back(E);
    E->SetNameW(Name);
    E->Parent = Parent;
    E->Depth = Parent ? Parent->Depth + 1 : 0;
    E->SetExistsLeft(true);
    E->SetIsFolderLeft(Folder);
    // The presence of this list is also how the tests tell a folder from a file later, even when
    // the folder is empty.
    if (Folder) E->SetContainedFiles(new TFileListEntryList());
    Level.push_back(E);
    return E;
  }
};

// An encrypting profile whose tree is a plain member here, so a test can fill Top directly and the
// profile checks new names against it.
struct TEncryptingPrep {
  tSyncProfilePrep P;
  TFileListEntryList Top;
  // With Folders false the file names are still encrypted while folder names stay readable.
  explicit TEncryptingPrep(bool Folders = true) {
    P.FilenameEncryption = true;
    P.FoldernameEncryption = Folders;
    P.EncryptionPassword = u"s3cret pass";
    delete P.FileTree; // the new profile's own, empty
    P.FileTree = &Top;
  }
  // Top is declared after P and is therefore destroyed first. Clearing the pointer keeps P from
  // ending with the address of a list that is gone and was not allocated with new.
  ~TEncryptingPrep() { P.FileTree = nullptr; }
};

// Names of one folder that differ only in case, in normal form, in an
// invalid UTF-8 byte (kept as U+DC80 + byte) or not at all in their
// visible form.
std::vector<UnicodeString> FolderNames(int Folder, int Count) {
  // The folder number goes into each name, so the sets of two folders differ. The first eight
  // names are the hard cases; Count is a minimum, and a value below eight still gives all eight.
  std::vector<UnicodeString> N;
  const UnicodeString F = IntToStr(int64_t(Folder));
  N.push_back(u"Report" + F + u".txt");
  N.push_back(u"report" + F + u".txt");
  N.push_back(u"REPORT" + F + u".TXT");
  N.push_back(u"caf\u00E9" + F);  // composed
  N.push_back(u"cafe\u0301" + F); // decomposed
  N.push_back(u"raw\xDCFF" + F);  // byte 0xFF
  N.push_back(u"raw\xDCFE" + F);  // byte 0xFE
  N.push_back(u"<script>" + F + u".html");
  // The current size serves as the running number, so the fillers start at "file 8 of ..." and no
  // two are alike.
  while (int(N.size()) < Count)
    N.push_back(u"file " + IntToStr(int64_t(N.size())) + u" of " + F + u".dat");
  return N;
}

} // namespace

// Runs the same tree in both case modes: 30 folders plus 30 times 99 files make the 3000 items.
TEST(PrepEncryptedNames, TreeOfThousandsOfNamesMapsUniquelyAndBack) {
  for (const bool CaseSensitive : {false, true}) {
    // The mode is held twice, once globally for name comparison and once in the profile. Both are
    // set to the same value, so that booking and the check at the end judge names alike.
    SetCaseSensitiveMode(CaseSensitive);
    TEncryptingPrep T;
    T.P.CaseSensitiveMode = CaseSensitive;
    TTree Tree;
    struct TItem {
      PFileListEntry E;
      UnicodeString Plain;
    };
    std::vector<TItem> Items;
    // The number 1000 keeps folder names apart from the file names, whose numbers run from 0 to
    // 29.
    const auto Folders = FolderNames(1000, 30);
    for (int f = 0; f < 30; ++f) {
      PFileListEntry Dir = Tree.Add(T.Top, nullptr, Folders[size_t(f)], true);
      // A folder is stored by its bare name, a file by its whole path with a leading backslash.
      // The loop below adds the backslash for folders to even this out.
      Items.push_back({Dir, Folders[size_t(f)]});
      for (const UnicodeString& N : FolderNames(f, 99))
        Items.push_back({Tree.Add(*Dir->GetContainedFiles(), Dir, N, false),
                         u"\\" + Folders[size_t(f)] + u"\\" + N});
    }
    ASSERT_EQ(Items.size(), 3000u);
    std::vector<UnicodeString> Encrypted;
    // A folder stands before its files in Items, so its own form is booked before a path through
    // it is asked for.
    for (const TItem& I : Items) {
      const bool Folder = I.E->GetContainedFiles() != nullptr;
      const UnicodeString Path = Folder ? u"\\" + I.Plain : I.Plain;
      const UnicodeString Enc =
          T.P.PossiblyEncryptPath(UnicodeString(), Path, true, Folder, u"\\", I.E, true);
      ASSERT_NE(Enc, Path);
      ASSERT_EQ(Enc[0], u'\\') << "the leading delimiter stays";
      // Back to the very bytes of the plain path.
      ASSERT_EQ(Native(T.P.PossiblyDecryptFilepath(Enc, u"\\")), Native(Path));
      // A second call answers from the booking.
      ASSERT_EQ(T.P.PossiblyEncryptPath(UnicodeString(), Path, true, Folder, u"\\", I.E, true),
                Enc);
      ASSERT_TRUE(I.E->Flags & efRightPathEncrypted);
      Encrypted.push_back(Enc);
    }
    // No two items share a right-side path, not even in the name order of
    // the mode (a case-insensitive destination would merge them).
    std::vector<UnicodeString> Sorted = Encrypted;
    // Sorting with the comparison under test puts names that count as equal side by side, so
    // checking neighbours is enough and the 3000 paths need not be compared in pairs.
    std::sort(Sorted.begin(), Sorted.end(), [](const UnicodeString& A, const UnicodeString& B) {
      return CompareNames(A, B) < 0;
    });
    for (size_t i = 1; i < Sorted.size(); ++i)
      ASSERT_NE(CompareNames(Sorted[i - 1], Sorted[i]), 0) << UTF8Encode(Sorted[i]);
    // The global mode goes back to case-insensitive, so the tests that follow do not inherit the
    // last round's setting.
    SetCaseSensitiveMode(false);
  }
}

TEST(PrepEncryptedNames, CollidingFormsMoveToTheNextAttempt) {
  TEncryptingPrep T;
  TTree Tree;
  // Cipher and password come from the profile itself, so the forms built by hand below are the
  // same ones PossiblyEncryptPath will try.
  TAESCryptoTransform* Cipher = T.P.NameCipher();
  const AnsiString Pw = Native(T.P.EncryptionPassword);
  // Another item of the folder already holds the form attempt 0 gives.
  PFileListEntry Other = Tree.Add(T.Top, nullptr, u"other", false);
  const UnicodeString First = EncryptFileName(u"mine", Pw, false, Cipher, u"", 0);
  // Name and flag are set by hand to look like a finished booking: a right-side name together with
  // efRightPathEncrypted.
  Other->SetRightOriginalName(First, nullptr, true);
  Other->Flags |= efRightPathEncrypted;
  PFileListEntry Mine = Tree.Add(T.Top, nullptr, u"mine", false);
  const UnicodeString Got =
      T.P.PossiblyEncryptPath(UnicodeString(), u"mine", true, false, u"\\", Mine, true);
  // The new form must differ from the taken one and still decrypt to "mine". Decrypting is given
  // no attempt number, so a form from a later attempt has to be readable on its own.
  EXPECT_NE(Got, First);
  EXPECT_EQ(T.P.PossiblyDecryptFilename(Got), u"mine");
  EXPECT_EQ(Mine->GetRightOriginalName(false), Got);

  // The same item listed twice may keep its form.
  PFileListEntry Twin = Tree.Add(T.Top, nullptr, u"mine", false);
  // Twin has the plain name of Mine, so the form Mine holds is no obstacle. Attempt 0 is still
  // taken by Other, which is why both end on the same later form.
  EXPECT_EQ(T.P.PossiblyEncryptPath(UnicodeString(), u"mine", true, false, u"\\", Twin, true), Got);

  // Every form of attempts 0 to 256 taken: the call fails, nothing booked.
  std::set<UnicodeString> Forms;
  // A set is used because two attempts may give the same form, and one holder for each distinct
  // form is enough.
  for (int n = 0; n <= 256; ++n) {
    // An attempt that throws yields no form and so needs no holder; there may be fewer than 257
    // holders.
    try {
      Forms.insert(EncryptFileName(u"full", Pw, false, Cipher, u"", n));
    } catch (const TQVEncodingException&) {
    }
  }
  int i = 0;
  for (const UnicodeString& F : Forms) {
    // The running number gives the holders plain names other than "full", so none of them counts
    // as the same item listed twice.
    PFileListEntry S = Tree.Add(T.Top, nullptr, u"holder" + IntToStr(int64_t(i++)), false);
    S->SetRightOriginalName(F, nullptr, true);
    S->Flags |= efRightPathEncrypted;
  }
  PFileListEntry Full = Tree.Add(T.Top, nullptr, u"full", false);
  // Caught by hand because the message is checked too: it has to name the plain file, not one of
  // the encrypted forms tried.
  try {
    T.P.PossiblyEncryptPath(UnicodeString(), u"full", true, false, u"\\", Full, true);
    ADD_FAILURE() << "no free form left";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Unable to generate unique encrypted filename for full");
  }
  EXPECT_FALSE(Full->Flags & efRightPathEncrypted);
}

TEST(PrepEncryptedNames, WhatIsLeftPlain) {
  // Files and Folders are the two encryption switches, and Right and IsFolder go into the call.
  // The last two columns say whether the part after the last backslash and the part before it
  // should change.
  struct Case {
    bool Files, Folders, Right, IsFolder;
    const char16_t* Path;
    bool LastEncrypted, FolderEncrypted;
  } Cases[] = {
      {false, false, true, false, u"\\a\\b.txt", false, false}, // encryption off
      {true, false, false, false, u"\\a\\b.txt", false, false}, // left side
      {true, false, true, true, u"\\a\\b", false, false},       // folder names stay plain
      {true, false, true, false, u"\\a\\b.txt", true, false},   // only the file's name
      {true, true, true, false, u"\\a\\b.txt", true, true},
  };
  for (const Case& C : Cases) {
    // No entry and no booking are passed in these calls, so the tree stays empty and just the
    // choice of what to encrypt is tested.
    TEncryptingPrep T(C.Folders);
    T.P.FilenameEncryption = C.Files;
    const UnicodeString Got = T.P.PossiblyEncryptPath(UnicodeString(), C.Path, C.Right, C.IsFolder,
                                                      u"\\", nullptr, false);
    // The split uses the last backslash of the result, since an encrypted folder name moves it
    // away from its place in the plain path.
    const size_t Cut = Got.rfind(u'\\');
    ASSERT_NE(Cut, UnicodeString::npos);
    const UnicodeString Dir = Got.substr(0, Cut), Last = Got.substr(Cut + 1);
    const UnicodeString Plain(C.Path);
    EXPECT_EQ(Last != Plain.substr(Plain.rfind(u'\\') + 1), C.LastEncrypted) << UTF8Encode(Plain);
    EXPECT_EQ(Dir != u"\\a", C.FolderEncrypted) << UTF8Encode(Plain);
    // Switched on for the first row, because decrypting leaves names alone while encryption is
    // off. The row then also shows that plain names pass through decryption unchanged.
    T.P.FilenameEncryption = true;
    EXPECT_EQ(T.P.PossiblyDecryptFilepath(Got, u"\\"), Plain);
  }
}

TEST(PrepEncryptedNames, BasesUrlsAndNamesAlreadyEncrypted) {
  TEncryptingPrep T;
  // Everything up to and including the base stays; a path outside it too.
  const UnicodeString Abs = T.P.PossiblyEncryptPath(u"/srv/base", u"/srv/base/sub/f.txt", true,
                                                    false, u"/", nullptr, false);
  // The base "/srv/base" plus its delimiter makes 10 characters; encryption starts behind them.
  EXPECT_EQ(Abs.substr(0, 10), u"/srv/base/");
  EXPECT_EQ(T.P.PossiblyDecryptFilepath(Abs, u"/"), u"/srv/base/sub/f.txt");
  EXPECT_EQ(
      T.P.PossiblyEncryptPath(u"/srv/base", u"/srv/other/f", true, false, u"/", nullptr, false),
      u"/srv/other/f");
  // A path that is just the base with a trailing delimiter has nothing to encrypt and comes back
  // without the delimiter.
  EXPECT_EQ(T.P.PossiblyEncryptPath(u"/srv/base", u"/srv/base/", true, true, u"/", nullptr, false),
            u"/srv/base");
  // A URL given with "\" is split at "/".
  const UnicodeString Url = T.P.PossiblyEncryptPath(u"ftp://h/base", u"ftp://h/base/d/f.txt", true,
                                                    false, u"\\", nullptr, false);
  EXPECT_EQ(Url.substr(0, 13), u"ftp://h/base/");
  EXPECT_EQ(Url.find(u'\\'), UnicodeString::npos);
  EXPECT_EQ(T.P.PossiblyDecryptFilepath(Url.substr(13), u"/"), u"d/f.txt");
  // A name that is encrypted already keeps its form.
  const UnicodeString Enc =
      T.P.PossiblyEncryptPath(UnicodeString(), u"x.txt", true, false, u"\\", nullptr, false);
  EXPECT_EQ(
      T.P.PossiblyEncryptPath(UnicodeString(), u"\\" + Enc, true, false, u"\\", nullptr, false),
      u"\\" + Enc);
}

TEST(PrepEncryptedNames, ParentMissingAndEmptyNamesFail) {
  TEncryptingPrep T;
  TTree Tree;
  TFileListEntryList Elsewhere;
  PFileListEntry Orphan = Tree.Add(Elsewhere, nullptr, u"o.txt", false);
  // Add gave depth 0 for the missing parent. Depth 2 with a null Parent is a contradiction: the
  // entry claims to lie below a folder that cannot be reached, and booking a name for it must
  // throw.
  Orphan->Depth = 2;
  EXPECT_THROW(T.P.PossiblyEncryptPath(UnicodeString(), u"o.txt", true, false, u"\\", Orphan, true),
               Exception);
}

TEST(PrepEncryptedNames, DecryptingServices) {
  TEncryptingPrep T;
  const UnicodeString E =
      T.P.PossiblyEncryptPath(UnicodeString(), u"name.txt", true, false, u"\\", nullptr, false);
  EXPECT_EQ(T.P.PossiblyDecryptFilename(E), u"name.txt");
  EXPECT_EQ(T.P.PossiblyDecryptFilename(u"plain.txt"), u"plain.txt");
  // Just the last name is decrypted here; the folder part is handed back as it is, with either
  // delimiter.
  EXPECT_EQ(T.P.PossiblyDecryptFilenameKeepPath(u"\\a\\b\\" + E, u"\\"), u"\\a\\b\\name.txt");
  EXPECT_EQ(T.P.PossiblyDecryptFilenameKeepPath(u"/r/" + E, u"/"), u"/r/name.txt");
  TAlternateFileNames Alts;
  Alts.AddWithEmptyDirItem(u"other.txt", false);
  Alts.AddWithEmptyDirItem(E, false);
  // The search compares decrypted names, ignoring case until CaseSensitiveMode is set below.
  // Asking IndexOf for the expected place avoids relying on the order the list keeps.
  EXPECT_EQ(T.P.PossiblyDecryptedIndexOf(&Alts, u"NAME.TXT"), Alts.IndexOf(E));
  T.P.CaseSensitiveMode = true;
  EXPECT_EQ(T.P.PossiblyDecryptedIndexOf(&Alts, u"NAME.TXT"), -1);
  // With the switch off, even a name that could be decrypted is returned as it stands.
  T.P.FilenameEncryption = false;
  EXPECT_EQ(T.P.PossiblyDecryptFilename(E), E);
  EXPECT_EQ(T.P.PossiblyDecryptFilepath(u"\\x\\" + E, u"\\"), u"\\x\\" + E);
}

TEST(PrepEncryptedNames, ThreadsBookingOneFolderNeverShareAForm) {
  TEncryptingPrep T;
  TTree Tree;
  std::vector<PFileListEntry> Es;
  // The folder is complete before the first thread starts, so the threads change the entries'
  // bookings and not the list.
  for (int i = 0; i < 400; ++i)
    Es.push_back(Tree.Add(T.Top, nullptr, u"n" + IntToStr(int64_t(i)), false));
  std::vector<std::thread> Th;
  for (int t = 0; t < 4; ++t)
    Th.emplace_back([&, t] {
      // Thread t takes the items t, t+4, t+8 and so on. Each entry belongs to one thread, while
      // neighbours in the same folder are booked by different threads at once.
      for (size_t i = size_t(t); i < Es.size(); i += 4)
        T.P.PossiblyEncryptPath(UnicodeString(), Es[i]->GetName(false), true, false, u"\\", Es[i],
                                true);
    });
  // The bookings are read only after all threads have ended.
  for (auto& X : Th)
    X.join();
  std::set<AnsiString> Forms;
  // insert reports false for a form that is there already, so one shared form among the 400
  // entries fails the test.
  for (PFileListEntry E : Es)
    EXPECT_TRUE(Forms.insert(AnsiString(E->RightOriginalName())).second);
}
