// A compressed record reads only as much memory as its bytes can hold: a
// damaged length header of a few bytes must not make the reader ask for
// gigabytes before it finds the damage.
#include <gtest/gtest.h>
#include <snappy-c.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Classes.h"
#include "QVFileCopy.h"
#include "UnitsTestSupport.h"

namespace {

// Bytes of address space the process holds now.
size_t AddressSpaceNow() {
  const std::string S = ReadFileText("/proc/self/status");
  const size_t At = S.find("VmSize:");
  return At == std::string::npos ? 0
                                 : size_t(std::strtoull(S.c_str() + At + 7, nullptr, 10)) * 1024;
}

// Reads Record in a child whose address space may grow by 512 MB only:
// "refused" when the reader raised its own error, else what happened.
std::string ReadInSmallAddressSpace(const std::string& Record) {
  const pid_t Pid = fork();
  if (Pid == 0) {
    const rlim_t Limit = AddressSpaceNow() + (rlim_t(512) << 20);
    const rlimit L{Limit, Limit};
    if (setrlimit(RLIMIT_AS, &L) != 0) _exit(3);
    TMemoryStream In, Out;
    In.WriteBuffer(Record.data(), int32_t(Record.size()));
    In.SetPosition(0);
    try {
      ReadDecompressedFrom(&In, &Out);
    } catch (const std::bad_alloc&) {
      _exit(1);
    } catch (const Exception&) {
      _exit(Out.Size() == 0 ? 0 : 4);
    } catch (...) {
      _exit(2);
    }
    _exit(5);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status)) return "killed by signal " + std::to_string(WTERMSIG(Status));
  switch (WEXITSTATUS(Status)) {
  case 0:
    return "refused";
  case 1:
    return "ran out of memory";
  case 4:
    return "refused with a half-filled target";
  case 5:
    return "accepted";
  default:
    return "exit " + std::to_string(WEXITSTATUS(Status));
  }
}

// The varint header of 3,000,000,000 bytes.
const std::string ThreeGB("\x80\xbc\xc1\x96\x0b", 5);

std::string Compressed(const std::string& Plain) {
  size_t Len = snappy_max_compressed_length(Plain.size());
  std::string Out(Len, '\0');
  if (snappy_compress(Plain.data(), Plain.size(), Out.data(), &Len) != SNAPPY_OK) return {};
  Out.resize(Len);
  return Out;
}

TEST(QVFileCopyRecordSizes, ADamagedLengthIsRefusedBeforeTheMemoryIsTaken) {
  struct TCase {
    const char* What;
    std::string Record;
  };
  const TCase Cases[] = {
      {"outer layer of 10 bytes announcing 3 GB", ThreeGB + std::string("\x10garb", 5)},
      {"whole outer layer, inner layer announcing 3 GB",
       Compressed(ThreeGB + std::string("\x10garbage-garbage", 17))},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    ASSERT_FALSE(C.Record.empty());
    EXPECT_EQ(ReadInSmallAddressSpace(C.Record), "refused");
  }
  // A sound record of a few megabytes still reads in the same room.
  const std::string Plain(4 << 20, 'x');
  EXPECT_EQ(ReadInSmallAddressSpace(Compressed(Compressed(Plain))), "accepted");
}

} // namespace
