// The copier's zip wrapper on real archives, checked against archives and
// readers of other tools: Python's zipfile, Info-ZIP zip and unzip, and 7z
// for the AES ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BasicsPaths.h"
#include "QVGlobal.h"
#include "SyncFileStuffTexts.h"
#include "SyncPartialUpdateLogic.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "TestSupport.h"

namespace {

// 2021-03-04 05:06:07 UTC as a file time (computed with Python's datetime).
constexpr TFileTime KnownTime = 132593079670000000LL;

// Runs a shell command line (paths here are temp folders of our own, no
// quoting issues) and returns its exit status, with its output in Out.
int Sh(const std::string& Cmd, std::string* Out = nullptr) {
  FILE* P = popen((Cmd + " 2>&1").c_str(), "r");
  if (!P) return -1;
  std::string Text;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0)
    Text.append(Buf, N);
  const int St = pclose(P);
  if (Out) *Out = Text;
  return WIFEXITED(St) ? WEXITSTATUS(St) : -1;
}

bool Have(const char* Tool) {
  return Sh(std::string("command -v ") + Tool + " >/dev/null") == 0;
}

// Runs a Python program given as text; its output in Out.
int Py(const TempDir& T, const std::string& Program, std::string* Out = nullptr) {
  const std::string F = T.File("prog.py");
  WriteFileText(F, Program);
  return Sh("python3 " + F, Out);
}

std::string Bytes(size_t N, unsigned Seed) {
  std::string S(N, '\0');
  unsigned X = Seed;
  for (size_t I = 0; I < N; ++I) {
    X = X * 1103515245u + 12345u;
    S[I] = char(X >> 16);
  }
  return S;
}

UnicodeString W(const std::string& S) {
  return FromNative(S);
}

// A wrapper with one archive open, files added whole.
struct TArchiveMaker {
  TdmZIPPackages Z;
  bool Add(const std::string& Path, const std::string& Stored, bool Mirror = true) {
    return Z.AddFile(W(Path), W(Stored), false, false, true, nullptr, KnownTime, -1, 0, 0, nullptr,
                     false, !Mirror, 0);
  }
};

// ---------------------------------------------------------------------------
// Names and comments, byte for byte

TEST(ZIPPackagesNames, MemberNamesAndCommentsAreByteExact) {
  EXPECT_EQ(ZipModifiedComment(KnownTime), "Modified: 2021-03-04 05:06:07 UTC");
  // 1999-12-31 23:59:59.9999999 UTC: the fraction is cut, not rounded.
  EXPECT_EQ(ZipModifiedComment(125911583999999999LL), "Modified: 1999-12-31 23:59:59 UTC");
  EXPECT_EQ(ZipSliceMemberName(u"sub/dir/Datei.bin", 0), u"Datei.bin_offs_0.part");
  EXPECT_EQ(ZipSliceMemberName(u"Datei.bin", 5368709120LL), u"Datei.bin_offs_5368709120.part");
  EXPECT_EQ(ZipSliceComment(1048576, 4000000000u, 7, -1, u""),
            "SliceSize: 1048576, SeqID: 4000000000, SeqNum: 7");
  EXPECT_EQ(ZipSliceComment(512, 1, 2, 0, u"Bäcker.zip"),
            "SliceSize: 512, SeqID: 1, SeqNum: 2, DepSeqNum: 0, DependsOn: B\xc3\xa4"
            "cker.zip");
}

TEST(ZIPPackagesNames, SliceCommentsParse) {
  struct Case {
    const char* Comment;
    bool Skip;
    int64_t Size;
    int32_t SeqNum, Dep;
    uint32_t SeqID;
    const char16_t* DependsOn;
  } Cases[] = {
      {"SliceSize: 1048576, SeqID: 4000000000, SeqNum: 7, DepSeqNum: 3, DependsOn: "
       "\\folder\\base.zip",
       false, 1048576, 7, 3, 4000000000u, u"base.zip"},
      {"SliceSize: 1048576, SeqID: 9, SeqNum: 7, DepSeqNum: 3, DependsOn: x.zip", true, 1048576, 7,
       -1, 9, u""},
      {"SliceSize: 2048", false, 2048, 99, -1, 99, u""},
      {"SliceSize: 100, SeqNum: 4", false, 512, 4, -1, 99, u""},
      {"SliceSize: abc, SeqNum: x", false, 512, 0, -1, 99, u""},
      {"SliceSize: 4096, SeqID: 5, SeqNum: 6, DependsOn: B\xc3\xa4"
       "cker.zip",
       false, 4096, 6, -1, 5, u"Bäcker.zip"},
      {"Modified: 2021-03-04 05:06:07 UTC", false, 99, 99, -1, 99, u""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Comment);
    int64_t Size = 99;
    int32_t SeqNum = 99, Dep = 99;
    uint32_t SeqID = 99;
    UnicodeString On = u"stale";
    ParseSliceComment(C.Comment, Size, SeqNum, Dep, SeqID, On, C.Skip);
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(SeqNum, C.SeqNum);
    EXPECT_EQ(Dep, C.Dep);
    EXPECT_EQ(SeqID, C.SeqID);
    EXPECT_EQ(On, UnicodeString(C.DependsOn));
  }
  int64_t Size = 0;
  int32_t SeqNum = 0, Dep = 0;
  uint32_t SeqID = 0;
  UnicodeString On;
  EXPECT_THROW(ParseSliceComment("SliceSize: 512, SeqID: -1, SeqNum: 1", Size, SeqNum, Dep, SeqID,
                                 On, false),
               ERangeError);
  // What the writer writes, the reader reads.
  ParseSliceComment(ZipSliceComment(65536, 77, 12, 11, u"Ältere.zip"), Size, SeqNum, Dep, SeqID, On,
                    false);
  EXPECT_EQ(Size, 65536);
  EXPECT_EQ(SeqID, 77u);
  EXPECT_EQ(SeqNum, 12);
  EXPECT_EQ(Dep, 11);
  EXPECT_EQ(On, u"Ältere.zip");
}

// ---------------------------------------------------------------------------
// Archives written here, read by other tools

TEST(ZIPPackagesWrite, ArchivesTestCleanWithPythonAndUnzipAndKeepTheirComments) {
  TempDir T;
  const std::string A = Bytes(300000, 1), B = std::string(100000, 'z');
  WriteFileText(T.File("a.bin"), A);
  WriteFileText(T.File("b.txt"), B);
  WriteFileText(T.File("empty"), "");
  TArchiveMaker M;
  ASSERT_TRUE(M.Z.OpenArchive(W(T.File("out.zip")), u"", caPkzipClassic));
  ASSERT_TRUE(M.Add(T.File("a.bin"), "dir/a.bin"));
  ASSERT_TRUE(M.Add(T.File("b.txt"), "b.txt", false));
  ASSERT_TRUE(M.Add(T.File("empty"), "sub\\empty"));
  M.Z.CloseArchive(true, true);

  std::string Out;
  ASSERT_EQ(Sh("unzip -t " + T.File("out.zip"), &Out), 0) << Out;
  const std::string Check = "import zipfile,sys\n"
                            "z=zipfile.ZipFile('" +
                            T.File("out.zip") +
                            "')\n"
                            "assert z.testzip() is None\n"
                            "for i in z.infolist(): print(i.filename, repr(i.comment.decode()))\n"
                            "sys.stdout.flush()\n"
                            "assert z.read('dir/a.bin')==open('" +
                            T.File("a.bin") + "','rb').read()\n";
  ASSERT_EQ(Py(T, Check, &Out), 0) << Out;
  EXPECT_EQ(Out, "dir/a.bin 'Modified: 2021-03-04 05:06:07 UTC'\n"
                 "b.txt ''\n"
                 "sub/empty 'Modified: 2021-03-04 05:06:07 UTC'\n");
}

// New archives are WinZip AES of the asked strength, and AES-256 when PKZIP
// classic is asked for; the password goes in as UTF-8.
TEST(ZIPPackagesWrite, NewArchivesAreAesWithTheUtf8PasswordNeverClassic) {
  TempDir T;
  const std::string A = Bytes(50000, 2);
  WriteFileText(T.File("a.bin"), A);
  WriteFileText(T.File("empty"), "");
  const char* Password = "Pässwörd€1";
  const std::pair<TZFCryptoAlgorithm, int> Cases[] = {
      {caPkzipClassic, 3}, {caAES_128, 1}, {caAES_192, 2}, {caAES_256, 3}};
  for (const auto& [Algorithm, Strength] : Cases) {
    SCOPED_TRACE(Algorithm);
    const std::string Zip = T.File("enc" + std::to_string(Algorithm) + ".zip");
    TArchiveMaker M;
    ASSERT_TRUE(M.Z.OpenArchive(W(Zip), UTF8Decode(Password), Algorithm));
    ASSERT_TRUE(M.Add(T.File("a.bin"), "a.bin"));
    ASSERT_TRUE(M.Add(T.File("empty"), "empty"));
    M.Z.CloseArchive(true, true);

    // Method 99 with the AES extra field 0x9901 and its strength byte (1, 2,
    // 3 = 128, 192, 256 bits); the empty file is not encrypted.
    const std::string Check = "import zipfile,struct\n"
                              "z=zipfile.ZipFile('" +
                              Zip +
                              "')\n"
                              "for i in z.infolist():\n"
                              "  ex=i.extra; strength=None\n"
                              "  while len(ex)>=4:\n"
                              "    t,l=struct.unpack('<HH',ex[:4])\n"
                              "    if t==0x9901: strength=ex[4+4]\n"
                              "    ex=ex[4+l:]\n"
                              "  print(i.filename, i.compress_type, i.flag_bits&1, strength)\n";
    std::string Out;
    ASSERT_EQ(Py(T, Check, &Out), 0) << Out;
    EXPECT_EQ(Out, "a.bin 99 1 " + std::to_string(Strength) + "\nempty 8 0 None\n");
    if (Have("7z")) {
      ASSERT_EQ(Sh(std::string("7z t -p'") + Password + "' " + Zip, &Out), 0) << Out;
      EXPECT_NE(Sh("7z t -p'Passwort' " + Zip, &Out), 0) << Out;
    }
    // And it reads back through the wrapper with that password.
    TdmZIPPackages R;
    ASSERT_TRUE(R.OpenArchive(W(Zip), UTF8Decode(Password), caAES_256));
    R.ExtractFilesTo(W(T.File("x")), u"");
    EXPECT_FALSE(R.SourceFileSpecificErrorOccurred) << U8(R.LastErrorMsg);
    EXPECT_EQ(ReadFileText(T.File("x/a.bin")), A);
  }
}

// The members of slice-wise backups: byte ranges of the source under their
// slice names, the comment on the first member only, and a text member.
TEST(ZIPPackagesWrite, RangesGoInUnderSliceNamesWithTheCommentOnTheFirstOnly) {
  TempDir T;
  const std::string Data = Bytes(5000, 11);
  WriteFileText(T.File("Datei.bin"), Data);
  TdmZIPPackages Z;
  ASSERT_TRUE(Z.OpenArchive(W(T.File("p.zip")), u"", caPkzipClassic));
  Z.BeginUpdate();
  Z.TheComment = ZipSliceComment(1024, 5, 1, -1, u"");
  for (int64_t From : {0, 2048, 4096})
    ASSERT_TRUE(Z.AddFileRange(W(T.File("Datei.bin")), ZipSliceMemberName(u"dir/Datei.bin", From),
                               From, std::min<int64_t>(1024, 5000 - From), KnownTime));
  ASSERT_TRUE(Z.AddFileRange(W(T.File("Datei.bin")), ZipSliceMemberName(u"Datei.bin", 5000), 5000,
                             0, KnownTime));
  ASSERT_TRUE(Z.AddTextMember(u"MD5.TXT", "0123456789ABCDEF0123456789ABCDEF"));
  Z.EndUpdate();
  EXPECT_TRUE(Z.ArchiveContainsParts());
  EXPECT_EQ(Z.DeleteFiles(u"*_offs_4096.part"), 1);
  Z.CloseArchive(true, true);
  std::string Out;
  ASSERT_EQ(Py(T,
               "import zipfile\n"
               "z=zipfile.ZipFile('" +
                   T.File("p.zip") +
                   "')\n"
                   "assert z.testzip() is None\n"
                   "d=open('" +
                   T.File("Datei.bin") +
                   "','rb').read()\n"
                   "assert z.read('Datei.bin_offs_2048.part')==d[2048:3072]\n"
                   "for i in z.infolist(): print(i.filename, i.file_size, i.external_attr&0xff, "
                   "repr(i.comment.decode()))\n",
               &Out),
            0)
      << Out;
  EXPECT_EQ(Out, "Datei.bin_offs_0.part 1024 32 'SliceSize: 1024, SeqID: 5, SeqNum: 1'\n"
                 "Datei.bin_offs_2048.part 1024 32 ''\n"
                 "Datei.bin_offs_5000.part 0 32 ''\n"
                 "MD5.TXT 32 32 ''\n");
}

TEST(ZIPPackagesWrite, OnlyTheArchivesOwnPasswordIsTried) {
  TempDir T;
  WriteFileText(T.File("a.bin"), "profile one's data");
  {
    TArchiveMaker M;
    ASSERT_TRUE(M.Z.OpenArchive(W(T.File("one.zip")), u"password-one", caAES_256));
    ASSERT_TRUE(M.Add(T.File("a.bin"), "a.bin"));
    M.Z.CloseArchive(true, true);
  }
  // Another profile's wrapper once held the right password; a wrapper given
  // a different one (or none) must not get in through it.
  {
    TdmZIPPackages Other;
    ASSERT_TRUE(Other.OpenArchive(W(T.File("one.zip")), u"password-one", caAES_256));
    Other.TestTheFiles();
    EXPECT_FALSE(Other.SourceFileSpecificErrorOccurred);
    Other.CloseArchive(false, false);
  }
  for (const char16_t* Pw : {u"password-two", u""}) {
    TdmZIPPackages Z;
    ASSERT_TRUE(Z.OpenArchive(W(T.File("one.zip")), Pw, caAES_256));
    Z.ExtractFilesTo(W(T.File("out")), u"");
    EXPECT_TRUE(Z.SourceFileSpecificErrorOccurred);
    EXPECT_TRUE(Z.PasswordProblem);
    EXPECT_TRUE(Z.JustCanceled);
    EXPECT_FALSE(std::filesystem::exists(T.File("out/a.bin")));
    EXPECT_TRUE(std::filesystem::is_empty(T.File("out"))); // no work file left
    EXPECT_THROW(Z.CloseArchive(false, true), SoftException);
  }
}

TEST(ZIPPackagesWrite, BatchesWriteAtTheirEndAndDropSourcesThatWentAway) {
  TempDir T;
  for (int I = 0; I < 3; ++I)
    WriteFileText(T.File("f" + std::to_string(I)), Bytes(1000, I));
  TArchiveMaker M;
  ASSERT_TRUE(M.Z.OpenArchive(W(T.File("p.zip")), u"", caPkzipClassic));
  M.Z.BeginUpdate();
  for (int I = 0; I < 3; ++I)
    ASSERT_TRUE(M.Add(T.File("f" + std::to_string(I)), "f" + std::to_string(I)));
  EXPECT_FALSE(std::filesystem::exists(T.File("p.zip")));
  unlink(T.File("f1").c_str());
  M.Z.EndUpdate();
  EXPECT_TRUE(M.Z.SourceFileSpecificErrorOccurred);
  EXPECT_FALSE(M.Z.GeneralZIPErrorOccurred);
  EXPECT_EQ(M.Z.MissingSourceFiles, 1);
  ASSERT_EQ(M.Z.FailedFileList.size(), 1u);
  EXPECT_EQ(M.Z.FailedFileList[0].first, W(T.File("f1")));
  EXPECT_EQ(M.Z.FailedFileList[0].second, 2);
  EXPECT_THROW(M.Z.CloseArchive(true, true), Exception);
  std::string Out;
  ASSERT_EQ(Sh("unzip -Z1 " + T.File("p.zip"), &Out), 0) << Out;
  EXPECT_EQ(Out, "f0\nf2\n");
}

// A member added again under its name, in a later opening and twice in one
// batch, replaces the old one with its comment: one member, the last bytes.
TEST(ZIPPackagesWrite, AMemberAddedAgainReplacesTheOldOne) {
  TempDir T;
  const std::string Zip = T.File("again.zip");
  WriteFileText(T.File("a.txt"), "first");
  {
    TArchiveMaker M;
    ASSERT_TRUE(M.Z.OpenArchive(W(Zip), u"", caPkzipClassic));
    ASSERT_TRUE(M.Add(T.File("a.txt"), "sub/a.txt"));
    M.Z.CloseArchive(true, true);
  }
  WriteFileText(T.File("b.txt"), "second");
  WriteFileText(T.File("c.txt"), "third");
  {
    TArchiveMaker M;
    ASSERT_TRUE(M.Z.OpenArchive(W(Zip), u"", caPkzipClassic));
    M.Z.BeginUpdate();
    ASSERT_TRUE(M.Add(T.File("b.txt"), "sub/a.txt"));
    ASSERT_TRUE(M.Add(T.File("c.txt"), "sub/a.txt"));
    M.Z.EndUpdate();
    M.Z.CloseArchive(true, true);
  }
  TdmZIPPackages R;
  ASSERT_TRUE(R.OpenArchive(W(Zip), u"", caAES_256));
  const auto Members = R.Members();
  ASSERT_EQ(Members.size(), 1u);
  EXPECT_EQ(Members[0].Comment, ZipModifiedComment(KnownTime));
  std::string Got;
  ASSERT_TRUE(R.ReadMemberTo(u"sub/a.txt", [&](const char* P, size_t N) {
    Got.append(P, N);
    return true;
  }));
  EXPECT_EQ(Got, "third");
  R.CloseArchive(true, true);
}

// "Only if newer" keeps a member at least as new as the file, in the
// archive and in the batch alike, and replaces an older one.
TEST(ZIPPackagesWrite, OnlyIfNewerKeepsAMemberAsNewAsTheFile) {
  TempDir T;
  const std::string Zip = T.File("newer.zip"), F = T.File("a.txt");
  auto SetTime = [](const std::string& P, time_t S) {
    const struct timespec Ts[2] = {{S, 0}, {S, 0}};
    return utimensat(AT_FDCWD, P.c_str(), Ts, 0) == 0;
  };
  auto Add = [&](TdmZIPPackages& Z) {
    return Z.AddFile(W(F), u"sub/a.txt", false, true, true, nullptr, KnownTime, -1, 0, 0, nullptr,
                     false, false, 0);
  };
  auto Content = [&] {
    TdmZIPPackages R;
    EXPECT_TRUE(R.OpenArchive(W(Zip), u"", caAES_256));
    std::string Got;
    EXPECT_TRUE(R.ReadMemberTo(u"sub/a.txt", [&](const char* P, size_t N) {
      Got.append(P, N);
      return true;
    }));
    EXPECT_EQ(R.Members().size(), 1u);
    R.CloseArchive(true, true);
    return Got;
  };
  WriteFileText(F, "first");
  ASSERT_TRUE(SetTime(F, 1600000000));
  {
    TdmZIPPackages Z;
    ASSERT_TRUE(Z.OpenArchive(W(Zip), u"", caPkzipClassic));
    Z.BeginUpdate();
    ASSERT_TRUE(Add(Z));
    WriteFileText(F, "same time");
    ASSERT_TRUE(SetTime(F, 1600000000));
    ASSERT_TRUE(Add(Z)); // queued already, as new: kept
    Z.EndUpdate();
    Z.CloseArchive(true, true);
  }
  EXPECT_EQ(Content(), "same time"); // the queued source is read at the write
  // Added in an opening of its own.
  auto AddAlone = [&](const std::string& Text, time_t S) {
    WriteFileText(F, Text);
    ASSERT_TRUE(SetTime(F, S));
    TdmZIPPackages Z;
    ASSERT_TRUE(Z.OpenArchive(W(Zip), u"", caPkzipClassic));
    ASSERT_TRUE(Add(Z));
    Z.CloseArchive(true, true);
  };
  AddAlone("older", 1500000000);
  EXPECT_EQ(Content(), "same time");
  AddAlone("newer", 1700000000);
  EXPECT_EQ(Content(), "newer");
}

TEST(ZIPPackagesWrite, AMissingSourceFailsWithItsSystemCode) {
  TempDir T;
  TArchiveMaker M;
  ASSERT_TRUE(M.Z.OpenArchive(W(T.File("p.zip")), u"", caPkzipClassic));
  EXPECT_FALSE(M.Add(T.File("nothing"), "nothing"));
  EXPECT_EQ(M.Z.LastWin32Error, 2);
  EXPECT_EQ(M.Z.MissingSourceFiles, 1);
  // Without ReopenArchiveOnError a failed file leaves the archive closed.
  EXPECT_FALSE(M.Z.Active());
  ASSERT_TRUE(M.Z.OpenArchive(W(T.File("p.zip")), u"", caPkzipClassic));
  // Slice-wise adding without a slice size is refused, never a whole copy.
  TPartialUpdateLogic PUD;
  PUD.CreateMD5Data = true;
  WriteFileText(T.File("a"), "a");
  EXPECT_FALSE(M.Z.AddFile(W(T.File("a")), u"a", false, false, true, &PUD, KnownTime, 1, 0, 0,
                           nullptr, false, false, 0));
  EXPECT_NE(M.Z.LastErrorMsg.find(u"MD5SliceSize=0"), UnicodeString::npos) << U8(M.Z.LastErrorMsg);
}

TEST(ZIPPackagesWrite, ACancelledWriteRaisesAndLeavesNoArchive) {
  TempDir T;
  WriteFileText(T.File("big"), Bytes(4 << 20, 3));
  TArchiveMaker M;
  ASSERT_TRUE(M.Z.OpenArchive(W(T.File("c.zip")), u"", caPkzipClassic));
  M.Z.AbortPoll = [] { return true; };
  M.Z.BeginUpdate();
  ASSERT_TRUE(M.Add(T.File("big"), "big"));
  try {
    M.Z.CloseArchive(false, true);
    FAIL() << "no exception";
  } catch (const SoftException& E) {
    EXPECT_EQ(E.Message(), u"Operation abgebrochen");
  }
  EXPECT_TRUE(M.Z.JustCanceled);
  EXPECT_FALSE(std::filesystem::exists(T.File("c.zip")));
}

// ---------------------------------------------------------------------------
// Archives of other tools, read here

TEST(ZIPPackagesRead, ArchivesOfInfoZipAndPythonExtractByteIdentical) {
  TempDir T;
  std::filesystem::create_directories(T.File("src/deep/er"));
  WriteFileText(T.File("src/a.bin"), Bytes(200000, 5));
  WriteFileText(T.File("src/deep/er/b.txt"), std::string(70000, 'q'));
  WriteFileText(T.File("src/deep/empty"), "");
  std::string Out;
  ASSERT_EQ(Sh("cd " + T.File("src") + " && zip -q -r -6 " + T.File("info.zip") + " ."), 0);
  ASSERT_EQ(
      Sh("cd " + T.File("src") + " && zip -q -r -P 'klassisch' " + T.File("classic.zip") + " ."),
      0);
  ASSERT_EQ(Py(T,
               "import zipfile,os\n"
               "os.chdir('" +
                   T.File("src") +
                   "')\n"
                   "with zipfile.ZipFile('" +
                   T.File("py.zip") +
                   "','w') as z:\n"
                   "  z.write('a.bin', compress_type=zipfile.ZIP_STORED)\n"
                   "  z.write('deep/er/b.txt', compress_type=zipfile.ZIP_DEFLATED)\n"
                   "  z.write('deep/empty')\n",
               &Out),
            0)
      << Out;
  for (const auto& [Archive, Password] : std::vector<std::pair<std::string, std::u16string>>{
           {"info.zip", u""}, {"classic.zip", u"klassisch"}, {"py.zip", u""}}) {
    SCOPED_TRACE(Archive);
    const std::string To = T.File("out-" + Archive);
    TdmZIPPackages Z;
    ASSERT_TRUE(Z.OpenArchive(W(T.File(Archive)), Password, caAES_256));
    Z.ExtractFilesRelativeTo(W(To));
    EXPECT_FALSE(Z.SourceFileSpecificErrorOccurred) << U8(Z.LastErrorMsg);
    Z.CloseArchive(true, true);
    ASSERT_EQ(Sh("diff -r " + T.File("src") + " " + To, &Out), 0) << Out;
  }
  // The flat form puts every file into one folder, under its own name or a
  // forced one.
  TdmZIPPackages Z;
  ASSERT_TRUE(Z.OpenArchive(W(T.File("py.zip")), u"", caAES_256));
  std::vector<UnicodeString> Names;
  Z.PutFilenamesIn = &Names;
  Z.ExtractFilesTo(W(T.File("flat")), u"");
  EXPECT_EQ(ReadFileText(T.File("flat/b.txt")), std::string(70000, 'q'));
  EXPECT_EQ(Names.size(), 3u);
}

TEST(ZIPPackagesRead, TestingFindsACorruptMember) {
  TempDir T;
  WriteFileText(T.File("a"), std::string(100000, 'a'));
  ASSERT_EQ(Sh("cd " + T.File("") + " && zip -q -0 s.zip a"), 0);
  // Flip one byte in the stored data: the CRC no longer matches.
  std::string Z = ReadFileText(T.File("s.zip"));
  Z[30 + 1 + 5000] ^= 0x55;
  WriteFileText(T.File("s.zip"), Z);
  TdmZIPPackages W2;
  ASSERT_TRUE(W2.OpenArchive(W(T.File("s.zip")), u"", caAES_256));
  W2.TestTheFiles();
  EXPECT_TRUE(W2.SourceFileSpecificErrorOccurred);
  EXPECT_EQ(W2.TotalSourceFileErrors, 1);
  // Extraction of the same member leaves nothing behind.
  W2.ExtractFilesTo(W(T.File("out")), u"");
  EXPECT_FALSE(std::filesystem::exists(T.File("out/a")));
  EXPECT_THROW(W2.CloseArchive(true, false), Exception);
}

// Names that would leave the target folder and links are refused; the safe
// members of the same archive still come out.
TEST(ZIPPackagesRead, ExtractionRefusesNamesAndLinksLeavingTheTarget) {
  TempDir T;
  std::filesystem::create_directories(T.File("target"));
  std::filesystem::create_directories(T.File("outside"));
  // A link already in the target that leads out must not be written through.
  ASSERT_EQ(symlink(T.File("outside").c_str(), T.File("target/pre").c_str()), 0);
  std::string Out;
  ASSERT_EQ(Py(T,
               "import zipfile\n"
               "def link(z,name,to):\n"
               "  i=zipfile.ZipInfo(name); i.create_system=3; i.external_attr=(0o120777<<16)\n"
               "  z.writestr(i,to)\n"
               "with zipfile.ZipFile('" +
                   T.File("evil.zip") +
                   "','w') as z:\n"
                   "  z.writestr('ok/fine.txt','fine')\n"
                   "  z.writestr('../escape1','x')\n"
                   "  z.writestr('a/../../escape2','x')\n"
                   "  z.writestr('/tmp/escape3','x')\n"
                   "  z.writestr('..\\\\escape4','x')\n"
                   "  z.writestr('C:/escape5','x')\n"
                   "  link(z,'up','../outside')\n"
                   "  link(z,'abs','" +
                   T.File("outside") +
                   "')\n"
                   "  link(z,'inside','ok/fine.txt')\n"
                   "  z.writestr('up/through','x')\n"
                   "  z.writestr('pre/through','x')\n"
                   "  z.writestr('pre','replaced')\n",
               &Out),
            0)
      << Out;
  TdmZIPPackages Z;
  ASSERT_TRUE(Z.OpenArchive(W(T.File("evil.zip")), u"", caAES_256));
  Z.ExtractFilesRelativeTo(W(T.File("target")));
  EXPECT_TRUE(Z.SourceFileSpecificErrorOccurred);
  EXPECT_EQ(ReadFileText(T.File("target/ok/fine.txt")), "fine");
  // No link comes out of an archive, not even one that stays inside.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(T.File("target/inside"))));
  EXPECT_FALSE(std::filesystem::exists(T.File("escape1")));
  EXPECT_FALSE(std::filesystem::exists(T.File("escape2")));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape3"));
  EXPECT_FALSE(std::filesystem::is_symlink(T.File("target/up")));
  EXPECT_FALSE(std::filesystem::is_symlink(T.File("target/abs")));
  EXPECT_TRUE(std::filesystem::is_empty(T.File("outside")));
  // "pre" itself is replaced by the member's file, not followed.
  EXPECT_FALSE(std::filesystem::is_symlink(T.File("target/pre")));
  EXPECT_EQ(ReadFileText(T.File("target/pre")), "replaced");
  // Nine refusals: five names, three links, one folder that was a link.
  EXPECT_GE(Z.TotalSourceFileErrors, 9);
  for (const auto& F : Z.FailedFileList)
    SCOPED_TRACE(U8(F.first));
  // The flat form refuses the same names.
  TdmZIPPackages F;
  ASSERT_TRUE(F.OpenArchive(W(T.File("evil.zip")), u"", caAES_256));
  F.ExtractFilesTo(W(T.File("flat")), u"");
  EXPECT_TRUE(std::filesystem::is_empty(T.File("outside")));
  EXPECT_FALSE(std::filesystem::exists(T.File("flat/escape1")));
  EXPECT_EQ(ReadFileText(T.File("flat/fine.txt")), "fine");
}

// The permission bits of unpacked members: through the umask and never
// open to writing by all, unless the profile copies permissions; then a
// user other than root gets them as stored, set-id bits too (root never
// does, nor a file writable by all). Run as root and as uid 65534.
TEST(ZIPPackagesRead, MemberModesFollowTheUmaskOrTheCopiedPermissions) {
  if (!Have("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string Nobody = NobodyFolder();
  TempDir T;
  const std::string Here = Nobody.empty() ? T.File("") : Nobody + "/modes";
  std::filesystem::remove_all(Here);
  std::filesystem::create_directories(Here);
  std::string Out;
  ASSERT_EQ(Py(T,
               "import zipfile\n"
               "with zipfile.ZipFile('" +
                   Here +
                   "/m.zip','w') as z:\n"
                   "  for n,m in (('wide',0o100777),('setid',0o106755),('plain',0o100640)):\n"
                   "    i=zipfile.ZipInfo(n); i.create_system=3; i.external_attr=m<<16\n"
                   "    z.writestr(i,n)\n",
               &Out),
            0)
      << Out;
  if (!Nobody.empty()) {
    ASSERT_EQ(chmod(Here.c_str(), 0777), 0);
  }
  const mode_t U = umask(022);
  umask(U);
  auto Check = [&](bool Root) -> std::string {
    std::string Failed;
    for (const bool Carry : {false, true}) {
      const std::string To = Here + (Root ? "/root-" : "/user-") + (Carry ? "carry" : "umask");
      TdmZIPPackages Z;
      Z.CarryMemberModes = Carry;
      if (!Z.OpenArchive(W(Here + "/m.zip"), u"", caAES_256)) return "cannot open";
      Z.ExtractFilesRelativeTo(W(To));
      const int Wide = Carry ? (Root ? 0775 : 0777) : 0777 & ~int(U) & ~2;
      const int SetId = Carry && !Root ? 06755 : 0755 & ~int(U);
      const int Plain = Carry ? 0640 : 0640 & ~int(U);
      for (const auto& [Name, Want] : std::vector<std::pair<std::string, int>>{
               {"wide", Wide}, {"setid", SetId}, {"plain", Plain}}) {
        struct stat St {};
        const int Got = stat((To + "/" + Name).c_str(), &St) == 0 ? int(St.st_mode & 07777) : -1;
        if (Got != Want) {
          char Line[128];
          snprintf(Line, sizeof Line, "%s %s: %o, not %o; ", To.c_str(), Name.c_str(),
                   unsigned(Got), unsigned(Want));
          Failed += Line;
        }
      }
    }
    return Failed;
  };
  EXPECT_EQ(Check(geteuid() == 0), "");
  if (!Nobody.empty()) {
    EXPECT_EQ(RunAsNobody([&] { return Check(false); }), "");
  }
  std::filesystem::remove_all(Here);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Split archives

UnicodeString Vol(const std::string& Zip, int N) {
  return ZipVolumeFileName(W(Zip), N);
}

// Writes the files into a split archive of 64 KiB volumes; the number of
// volumes besides the last.
int32_t WriteSplit(const TempDir& T, const std::string& Zip,
                   const std::vector<std::pair<std::string, std::string>>& Files) {
  TArchiveMaker M;
  M.Z.SpanningMode = smSplitting;
  M.Z.CustomVolumeSize = 65536;
  EXPECT_TRUE(M.Z.OpenArchive(W(Zip), u"", caPkzipClassic));
  for (const auto& [Name, Data] : Files) {
    WriteFileText(T.File(Name), Data);
    EXPECT_TRUE(M.Add(T.File(Name), Name));
  }
  M.Z.CloseArchive(true, true);
  for (int N = 1; N <= M.Z.VolumeNumber; ++N) {
    EXPECT_LE(std::filesystem::file_size(Native(Vol(Zip, N))), 65536u);
    EXPECT_EQ(ExtractFileNameAny(Vol(Zip, N)),
              ExtractFileNameAny(W(Zip)).substr(0, Zip.size() - Zip.rfind('/') - 4) + u"z0" +
                  UTF8Decode(std::to_string(N)));
  }
  EXPECT_FALSE(std::filesystem::exists(Native(Vol(Zip, M.Z.VolumeNumber + 1))));
  return M.Z.VolumeNumber;
}

// Reads the split archive back through a wrapper and compares every file.
// An archive only read is left as it was: its last volume byte for byte,
// and no joined copy beside it.
void ExpectReadsBack(const TempDir& T, const std::string& Zip,
                     const std::vector<std::pair<std::string, std::string>>& Files) {
  const std::string LastBefore = ReadFileText(Zip);
  TdmZIPPackages R;
  ASSERT_TRUE(R.OpenArchive(W(Zip), u"", caAES_256)) << U8(R.LastErrorMsg);
  R.ExtractFilesTo(W(T.File("out")), u"");
  EXPECT_FALSE(R.SourceFileSpecificErrorOccurred) << U8(R.LastErrorMsg);
  for (const auto& [Name, Data] : Files)
    EXPECT_EQ(ReadFileText(T.File("out/" + Name)), Data);
  R.CloseArchive(true, true);
  EXPECT_FALSE(std::filesystem::exists(Zip + ".$joined$"));
  EXPECT_TRUE(ReadFileText(Zip) == LastBefore);
}

TEST(ZIPPackagesSplit, VolumesJoinWithInfoZipAndReadBackHere) {
  TempDir T;
  const std::vector<std::pair<std::string, std::string>> Files = {
      {"a.bin", Bytes(100000, 7)}, {"b.bin", Bytes(40000, 8)}, {"c.txt", std::string(5000, 'c')}};
  const std::string Zip = T.File("split.zip");
  EXPECT_EQ(WriteSplit(T, Zip, Files), 3);
  std::string Out;
  ASSERT_EQ(Sh("zip -q -s 0 " + Zip + " --out " + T.File("joined.zip"), &Out), 0) << Out;
  ASSERT_EQ(Sh("unzip -tq " + T.File("joined.zip"), &Out), 0) << Out;
  ASSERT_EQ(Py(T,
               "import zipfile\n"
               "z=zipfile.ZipFile('" +
                   T.File("joined.zip") +
                   "')\n"
                   "assert z.testzip() is None\n"
                   "assert z.read('a.bin')==open('" +
                   T.File("a.bin") + "','rb').read()\n",
               &Out),
            0)
      << Out;
  if (Have("7z")) {
    EXPECT_EQ(Sh("7z t " + Zip, &Out), 0) << Out;
  }
  ExpectReadsBack(T, Zip, Files);
}

// One member over many volumes. Info-ZIP 3.0's "zip -s 0" corrupts a member
// that runs over more than two volumes, also in archives zip split itself,
// so 7z checks this one.
TEST(ZIPPackagesSplit, AMemberOverManyVolumesReadsBack) {
  TempDir T;
  const std::vector<std::pair<std::string, std::string>> Files = {{"a.bin", Bytes(300000, 9)},
                                                                  {"b.bin", Bytes(1000, 10)}};
  const std::string Zip = T.File("many.zip");
  EXPECT_EQ(WriteSplit(T, Zip, Files), 5);
  std::string Out;
  if (Have("7z")) {
    EXPECT_EQ(Sh("7z t " + Zip, &Out), 0) << Out;
  }
  ExpectReadsBack(T, Zip, Files);
}

// A split archive that is extended is written whole over its last volume
// and split again: with volumes, the new set (more volumes, none stale);
// without, one archive and the old volumes gone. Info-ZIP joins the new set
// into an archive that tests clean.
TEST(ZIPPackagesSplit, AnExtendedSplitArchiveIsSplitAgain) {
  for (const bool Split : {true, false}) {
    SCOPED_TRACE(Split ? "split again" : "one archive");
    TempDir T;
    std::vector<std::pair<std::string, std::string>> Files = {{"a.bin", Bytes(100000, 7)},
                                                              {"b.bin", Bytes(40000, 8)}};
    const std::string Zip = T.File("grow.zip");
    const int32_t Before = WriteSplit(T, Zip, Files);
    ASSERT_EQ(Before, 3);
    Files.emplace_back("c.bin", Bytes(90000, 11));
    WriteFileText(T.File("c.bin"), Files.back().second);
    {
      TArchiveMaker M;
      M.Z.SpanningMode = Split ? smSplitting : smNone;
      M.Z.CustomVolumeSize = 65536;
      ASSERT_TRUE(M.Z.OpenArchive(W(Zip), u"", caPkzipClassic)) << U8(M.Z.LastErrorMsg);
      EXPECT_EQ(M.Z.VolumeNumber, Before);
      ASSERT_TRUE(M.Add(T.File("c.bin"), "c.bin")) << U8(M.Z.LastErrorMsg);
      M.Z.CloseArchive(true, true);
      EXPECT_EQ(M.Z.VolumeNumber, Split ? 4 : 0);
    }
    EXPECT_FALSE(std::filesystem::exists(Zip + ".$joined$"));
    for (int N = 1; N <= 5; ++N)
      EXPECT_EQ(std::filesystem::exists(Native(Vol(Zip, N))), Split && N <= 4) << N;
    std::string Out;
    if (Split) {
      ASSERT_EQ(Sh("zip -q -s 0 " + Zip + " --out " + T.File("joined.zip"), &Out), 0) << Out;
      EXPECT_EQ(Sh("unzip -tq " + T.File("joined.zip"), &Out), 0) << Out;
    } else {
      EXPECT_EQ(Sh("unzip -tq " + Zip, &Out), 0) << Out;
    }
    ExpectReadsBack(T, Zip, Files);
    // A set that is replaced goes with all its volumes.
    EXPECT_TRUE(TdmZIPPackages::DeleteArchiveFile(W(Zip)));
    for (int N = 0; N <= 5; ++N)
      EXPECT_FALSE(std::filesystem::exists(Native(Vol(Zip, N)))) << N;
  }
}

TEST(ZIPPackagesSplit, MissingVolumesAreAskedForAndAFailedRequestIsAnError) {
  TempDir T;
  WriteFileText(T.File("a.bin"), Bytes(200000, 9));
  const std::string Zip = T.File("s.zip");
  ASSERT_EQ(Sh("cd " + T.File("") + " && zip -q -s 64k s.zip a.bin"), 0);
  ASSERT_TRUE(std::filesystem::exists(Native(Vol(Zip, 3))));
  std::filesystem::create_directories(T.File("remote"));
  std::filesystem::rename(Native(Vol(Zip, 2)), T.File("remote/s.z02"));
  std::vector<int32_t> Asked;
  {
    TdmZIPPackages R;
    R.OnRequestVolume = [&](int32_t N, const UnicodeString& File) {
      Asked.push_back(N);
      return std::filesystem::copy_file(T.File("remote/s.z0" + std::to_string(N)), Native(File));
    };
    ASSERT_TRUE(R.OpenArchive(W(Zip), u"", caAES_256)) << U8(R.LastErrorMsg);
    R.ExtractFilesTo(W(T.File("out")), u"");
    EXPECT_FALSE(R.SourceFileSpecificErrorOccurred) << U8(R.LastErrorMsg);
    R.CloseArchive(true, true);
  }
  EXPECT_EQ(Asked, std::vector<int32_t>{2});
  EXPECT_EQ(ReadFileText(T.File("out/a.bin")), Bytes(200000, 9));

  unlink(Native(Vol(Zip, 1)).c_str());
  TdmZIPPackages R;
  R.OnRequestVolume = [](int32_t, const UnicodeString&) { return false; };
  EXPECT_FALSE(R.OpenArchive(W(Zip), u"", caAES_256));
  EXPECT_TRUE(R.GeneralZIPErrorOccurred);
  EXPECT_EQ(R.LastErrorMsg, u"First ZIP Part not found: " + Vol(Zip, 1));
  EXPECT_THROW(R.CloseArchive(false, false), Exception);
}

} // namespace
