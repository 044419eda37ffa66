#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "QVNiftyClasses.h"
#include "UnitsTestSupport.h"

namespace {

constexpr int64_t MB = 1048576;
constexpr int64_t Unit = DBAUnitSize;

bool Exists(const UnicodeString& Path) {
  struct stat st {};
  return ::stat(UTF8Encode(Path).c_str(), &st) == 0;
}

// Every test keeps its temporary files in its own folder.
class DBArrayTest : public ::testing::Test {
protected:
  TempDir dir{"qvdba"};
  TempFolderScope temp{UTF8Decode(dir.path())};

  size_t FilesInTemp() const {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir.path());
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

void ExpectMessage(const std::function<void()>& F, const UnicodeString& Message) {
  try {
    F();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Message);
  }
}

} // namespace

TEST_F(DBArrayTest, RandomAccessLargerThanTheWindowMatchesAMemoryCopy) {
  const int64_t total = 5 * MB + 12345;
  TDBByteArray a(u"Random");
  a.SetLength(total);
  std::vector<uint8_t> mirror(static_cast<size_t>(total), 0);
  std::mt19937_64 rnd(20240611);
  int64_t longest = 0;
  for (int step = 0; step < 400; ++step) {
    const int64_t len = static_cast<int64_t>(rnd() % (step % 7 == 0 ? 3 * MB : 5000)) + 1;
    longest = std::max(longest, len);
    const int64_t off = static_cast<int64_t>(rnd() % static_cast<uint64_t>(total - len + 1));
    uint8_t* p = a.AccessData(off, len);
    ASSERT_EQ(std::memcmp(p, mirror.data() + off, static_cast<size_t>(len)), 0)
        << "step " << step << " off " << off << " len " << len;
    if (step % 2 == 0) {
      const uint8_t v = static_cast<uint8_t>(rnd());
      std::memset(p, v, static_cast<size_t>(len));
      std::memset(mirror.data() + off, v, static_cast<size_t>(len));
    }
    // One window of whole units, only as large as the longest access needs.
    ASSERT_EQ(a.CurrentOffset() % Unit, 0);
    ASSERT_LE(a.CurrentLength(), std::max<int64_t>(MB, longest + 2 * Unit));
  }
  EXPECT_FALSE(a.TempFileName().empty());
  EXPECT_LE(a.FileSize(), total);

  TDBByteArray copy(u"Copy");
  a.CopyTo(copy);
  ASSERT_EQ(copy.Length(), total);
  for (int64_t pos = 0; pos < total; pos += MB) {
    const int64_t n = std::min(MB, total - pos);
    ASSERT_EQ(std::memcmp(copy.AccessData(pos, n), mirror.data() + pos, static_cast<size_t>(n)), 0)
        << pos;
  }
}

TEST_F(DBArrayTest, SmallArraysStayInMemory) {
  TDBByteArray small(u"Small");
  small.SetLength(MB - 1);
  small.AccessData(0, 10)[0] = 1;
  small.AccessData(MB - 11, 10)[9] = 2;
  EXPECT_EQ(small.CurrentLength(), MB - 1);
  EXPECT_TRUE(small.TempFileName().empty());
  EXPECT_EQ(FilesInTemp(), 0u);

  TDBByteArray large(u"Large");
  large.SetLength(MB);
  large.AccessData(0, 10)[0] = 1;
  EXPECT_TRUE(large.TempFileName().empty()); // first window: no file yet
  EXPECT_EQ(large.AccessData(0, 10)[0], 1);  // same window
  EXPECT_TRUE(large.TempFileName().empty());
  large.AccessData(MB - 10, 10); // inside the 1 MB window still
  EXPECT_TRUE(large.TempFileName().empty());
}

TEST_F(DBArrayTest, WindowMovesOverThreeMegabytes) {
  TDBByteArray a(u"Three");
  a.SetLength(3 * MB);
  uint8_t* p = a.AccessData(MB, 10);
  EXPECT_EQ(a.CurrentOffset(), MB);
  EXPECT_EQ(a.CurrentLength(), MB);
  std::memset(p, 0x5A, 10);
  a.AccessData(MB + Unit, 1)[0] = 0x77; // second unit of that window
  EXPECT_TRUE(a.TempFileName().empty());

  uint8_t* q = a.AccessData(600000, 10);
  EXPECT_EQ(a.CurrentOffset(), Unit);
  EXPECT_EQ(a.CurrentLength(), MB);
  EXPECT_FALSE(a.TempFileName().empty());
  EXPECT_TRUE(Exists(a.TempFileName()));
  EXPECT_EQ(a.FileSize(), 2 * MB);
  EXPECT_EQ(a.UnitState(1), tdbaZero);
  EXPECT_EQ(a.UnitState(2), tdbaUsed);
  EXPECT_EQ(a.UnitState(3), tdbaUsed);
  EXPECT_EQ(q[0], 0);                             // unit 1: zeros
  EXPECT_EQ(a.AccessData(MB, 1)[0], 0x5A);        // unit 2: from the file
  EXPECT_EQ(a.AccessData(MB + Unit, 1)[0], 0x77); // unit 3 after another move

  const UnicodeString file = a.TempFileName();
  a.SetLength(3 * MB);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(a.AccessData(MB, 1)[0], 0); // SetLength to the same length clears
}

TEST_F(DBArrayTest, TemporaryFileGoesWithTheArray) {
  UnicodeString file;
  {
    TDBByteArray a(u"Gone");
    a.SetLength(4 * MB);
    a.AccessData(0, 1)[0] = 1;
    a.AccessData(3 * MB, 1)[0] = 1;
    file = a.TempFileName();
    ASSERT_TRUE(Exists(file));
    EXPECT_EQ(ExtractFileExtAny(file), u".$$$");
  }
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(FilesInTemp(), 0u);
}

TEST_F(DBArrayTest, RetainingKeepsContentAndForgetsWhatWasCut) {
  // Small array: the retained window's later changes survive a reload.
  TDBByteArray s(u"Retain");
  s.SetLength(100);
  std::memset(s.AccessData(0, 100), 'A', 100);
  s.SetLengthRetaining(200);
  EXPECT_FALSE(s.TempFileName().empty());
  s.AccessData(10, 1)[0] = 'B';
  EXPECT_EQ(s.AccessData(150, 10)[0], 0);
  EXPECT_EQ(s.AccessData(10, 1)[0], 'B');
  EXPECT_EQ(s.AccessData(99, 1)[0], 'A');

  // Bytes cut off by shrinking do not come back when the array grows again.
  TDBByteArray l(u"Shrink");
  l.SetLength(2 * MB);
  std::memset(l.AccessData(0, MB), 0xFF, static_cast<size_t>(MB));
  l.SetLengthRetaining(1000);
  EXPECT_EQ(l.UnitCount(), 1);
  l.SetLengthRetaining(2 * MB);
  const uint8_t* p = l.AccessData(0, 2000);
  EXPECT_EQ(p[999], 0xFF);
  EXPECT_EQ(p[1000], 0);
  EXPECT_EQ(p[1999], 0);
}

TEST_F(DBArrayTest, Errors) {
  TDBByteArray empty(u"Empty");
  ExpectMessage([&] { empty.AccessData(0, 0); }, u"TDBByteArray.AccessData is nil");
  TDBByteArray a(u"Err");
  a.SetLength(100);
  struct Case {
    int64_t Offset, Len;
  };
  for (const Case& c :
       {Case{-1, 1}, Case{0, 101}, Case{100, 1}, Case{50, -1}, Case{INT64_MAX, 2}}) {
    SCOPED_TRACE(c.Offset);
    ExpectMessage([&] { a.AccessData(c.Offset, c.Len); }, u"TDBByteArray offset/len error");
  }
  ExpectMessage([&] { a.SetLength(-1); }, u"TDBByteArray offset/len error");
  EXPECT_NE(a.AccessData(100, 0), nullptr); // the end itself, nothing to read
}

TEST_F(DBArrayTest, BooleanArray) {
  TDBBooleanArray b;
  EXPECT_EQ(b.Name(), u"BoolArray");
  b.SetBooleanLength(9);
  EXPECT_EQ(b.BooleanLength(), 9);
  EXPECT_EQ(b.Length(), 2);
  b.SetBooleanValue(8, true);
  b.SetBooleanValue(3, true);
  EXPECT_EQ(b.AccessData(1, 1)[0], 0x01);
  EXPECT_EQ(b.AccessData(0, 1)[0], 0x08);
  EXPECT_TRUE(b.GetBooleanValue(8));
  EXPECT_FALSE(b.GetBooleanValue(7));
  b.SetBooleanValue(3, false);
  EXPECT_FALSE(b.GetBooleanValue(3));
  EXPECT_THROW(b.GetBooleanValue(-1), Exception);
  EXPECT_THROW(b.GetBooleanValue(16), Exception);
  b.SetBooleanLength(9);
  EXPECT_FALSE(b.GetBooleanValue(8));

  // A large bit array through several windows.
  TDBBooleanArray big;
  const int64_t n = 8 * 3 * MB;
  big.SetBooleanLength(n);
  for (int64_t i = 0; i < n; i += 999983)
    big.SetBooleanValue(i, true);
  for (int64_t i = 0; i < n; i += 999983) {
    ASSERT_TRUE(big.GetBooleanValue(i)) << i;
    ASSERT_FALSE(big.GetBooleanValue(i + 1)) << i;
  }
}
