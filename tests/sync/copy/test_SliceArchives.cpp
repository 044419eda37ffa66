// The zip wrapper's slice-wise adding on its own, read back by an
// independent reader (fixtures/slice_archive_check.py, Python's zipfile):
// only the runs of slices that differ from the base go in, an unchanged file
// still gives its first slice, and the comment carries the chain.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QVMD5Utils.h"
#include "SyncPartialUpdateLogic.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "TestSupport.h"

namespace {

constexpr int64_t SliceLen = 2048;

std::string Output(const std::string& Cmd) {
  std::string R;
  FILE* P = popen((Cmd + " 2>&1").c_str(), "r");
  if (!P) return "cannot start " + Cmd;
  char Buf[512];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0)
    R.append(Buf, N);
  pclose(P);
  return R;
}

TEST(SliceArchives, OnlyChangedRunsOfSlicesGoInAndAnUnchangedFileGivesItsFirstSlice) {
  const std::string Base = RandomBytes(10000, 7); // five slices, the last one short
  struct Case {
    const char* What;
    std::vector<int64_t> Changed; // slices that differ from the base
    bool Complete;                // every slice differs: the version depends on nothing
  } Cases[] = {
      {"unchanged", {}, false},
      {"two runs", {1, 2, 4}, false},
      {"every slice", {0, 1, 2, 3, 4}, true},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    TempDir T;
    std::string New = Base;
    for (int64_t S : K.Changed) {
      const size_t Len = size_t(std::min<int64_t>(SliceLen, int64_t(New.size()) - S * SliceLen));
      New.replace(size_t(S * SliceLen), Len, RandomBytes(Len, uint32_t(S + 11)));
    }
    ASSERT_TRUE(WriteFileText(T.File("f.bin"), New));
    ASSERT_TRUE(WriteFileText(T.File("base"), Base));

    TPartialUpdateLogic PUD;
    PUD.Init(nullptr, nullptr);
    PUD.Reset(true);
    PUD.CreateMD5Data = PUD.UsePartial = true;
    PUD.MD5SliceSize = SliceLen;
    PUD.SequenceID = 77;
    PUD.SeqNum = 3;
    PUD.DependsOnSeqNum = 2;
    PUD.Kind = 0;
    PUD.DependsOnName = u"f.bin.i77.n2.o1.k0.s10000.zip";
    // The base's digests, as the database gives them.
    PUD.DstMD5->SetLength(16 * 5);
    for (int64_t S = 0; S < 5; ++S)
      CalcMD5(Base.data() + S * SliceLen,
              uint32_t(std::min<int64_t>(SliceLen, 10000 - S * SliceLen)),
              PUD.DstMD5->AccessData(16 * S, 16));
    PUD.DstMD5Valid = true;

    TdmZIPPackages Z;
    ASSERT_TRUE(Z.OpenArchive(UTF8Decode(T.File("a.zip")), u"", caPkzipClassic));
    ASSERT_TRUE(Z.AddFile(UTF8Decode(T.File("f.bin")), u"sub/f.bin", false, false, true, &PUD, 0,
                          10000, 10000, 0, nullptr, false, false, 0))
        << UTF8Encode(Z.LastErrorMsg);
    Z.CloseArchive(true, true);

    const std::string Here = __FILE__;
    EXPECT_EQ(Output("python3 " + Here.substr(0, Here.rfind('/')) +
                     "/fixtures/slice_archive_check.py " + T.File("a.zip") + " " + T.File("f.bin") +
                     " " + T.File("base") + " f.bin 77 3 2 f.bin.i77.n2.o1.k0.s10000.zip"),
              "OK\n");
    // The digests of the new version, for the next one to compare against.
    for (int64_t S = 0; S < 5; ++S) {
      uint8_t D[16];
      CalcMD5(New.data() + S * SliceLen,
              uint32_t(std::min<int64_t>(SliceLen, 10000 - S * SliceLen)), D);
      EXPECT_EQ(std::string((const char*)D, 16),
                std::string((const char*)PUD.SrcMD5->AccessData(16 * S, 16), 16))
          << "slice " << S;
    }
    EXPECT_EQ(PUD.Kind, K.Complete ? 6 : 0);
    EXPECT_EQ(PUD.DependsOnSeqNum, K.Complete ? -1 : 2);
    EXPECT_EQ(PUD.DependsOnName.empty(), K.Complete);
  }
}

} // namespace
