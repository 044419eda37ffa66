#include "UploadRecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "QVGlobal.h"
#include "RemotePaths.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// Tabs, line ends and "%" of a key as "%XX": one field on one line.
std::string Field(const AnsiString& S) {
  return PercentEncodeWhere(
      S, [](unsigned char C) { return C == '%' || C == '\t' || C == '\n' || C == '\r'; });
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

AnsiString Unfield(const std::string& S) {
  AnsiString R;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%' && I + 2 < S.size() && HexValue(S[I + 1]) >= 0 && HexValue(S[I + 2]) >= 0) {
      R += char(HexValue(S[I + 1]) * 16 + HexValue(S[I + 2]));
      I += 2;
    } else {
      R += S[I];
    }
  }
  return R;
}

bool Running(long Pid) {
  if (Pid <= 0) return false;
  return ::kill(pid_t(Pid), 0) == 0 || errno == EPERM;
}

// The file, opened and locked against the other processes of the bucket.
struct TLockedFile {
  int Fd = -1;
  TLockedFile(const std::string& Path, int Flags) {
    Fd = ::open(Path.c_str(), Flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd >= 0 && ::flock(Fd, LOCK_EX) != 0) {
      ::close(Fd);
      Fd = -1;
    }
  }
  ~TLockedFile() {
    if (Fd >= 0) ::close(Fd);
  }
};

} // namespace

TUploadRecord::~TUploadRecord() {
  if (FFd >= 0) ::close(FFd);
}

void TUploadRecord::Append(const std::string& Whole) {
  if (Whole.empty()) return;
  std::lock_guard<std::mutex> G(FAppendLock);
  const auto Fail = [&](int Error) {
    // Opened again next time: what failed here may be the file itself.
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    throw EQVFTPError("Cannot write the record of uploads " + FPath + ": " + std::strerror(Error));
  };
  // Kept open between lines: a run notes two lines a file it sends.
  struct stat St {};
  for (int Opened = 0;; ++Opened) {
    if (FFd < 0)
      FFd = ::open(FPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FFd < 0) Fail(errno);
    // Locked against a process that rewrites the record in place.
    while (::flock(FFd, LOCK_EX) != 0)
      if (errno != EINTR) Fail(errno);
    if (::fstat(FFd, &St) != 0) Fail(errno);
    // A record removed or replaced since it was opened: a line written
    // there would be read by nobody.
    if (St.st_nlink > 0 || Opened > 0) break;
    ::close(FFd);
    FFd = -1;
  }
  // A line a kill cut short (its write never returned, so nothing of its
  // upload began or its end is looked for again) goes: this one must not
  // become its end.
  char Last = '\n';
  if (St.st_size > 0 && ::pread(FFd, &Last, 1, St.st_size - 1) == 1 && Last != '\n') {
    off_t Keep = St.st_size - 1;
    while (Keep > 0 && ::pread(FFd, &Last, 1, Keep - 1) == 1 && Last != '\n')
      --Keep;
    if (::ftruncate(FFd, Keep) != 0) Fail(errno);
  }
  errno = 0;
  if (::write(FFd, Whole.data(), Whole.size()) != ssize_t(Whole.size())) Fail(errno ? errno : EIO);
  (void)::flock(FFd, LOCK_UN);
}

void TUploadRecord::Begin(const AnsiString& Key, const AnsiString& UploadID) {
  BeginMany({{Key, UploadID}});
}

void TUploadRecord::End(const AnsiString& UploadID) {
  EndMany({UploadID});
}

void TUploadRecord::BeginMany(const std::vector<std::pair<AnsiString, AnsiString>>& KeysAndIDs) {
  const std::string Pid = std::to_string(::getpid());
  std::string Lines;
  for (const auto& [Key, UploadID] : KeysAndIDs)
    Lines += "begin\t" + Pid + "\t" + Field(UploadID) + "\t" + Field(Key) + "\n";
  Append(Lines);
}

void TUploadRecord::EndMany(const std::vector<AnsiString>& UploadIDs) {
  const std::string Pid = std::to_string(::getpid());
  std::string Lines;
  for (const AnsiString& UploadID : UploadIDs)
    Lines += "end\t" + Pid + "\t" + Field(UploadID) + "\n";
  Append(Lines);
}

std::map<AnsiString, TUploadRecord::TOpen> TUploadRecord::OpenIn(const std::string& Text) {
  std::map<AnsiString, TOpen> Open;
  size_t Order = 0;
  for (size_t From = 0; From < Text.size();) {
    size_t To = Text.find('\n', From);
    // A line cut short by a kill has no end: passed over.
    if (To == std::string::npos) break;
    const std::vector<std::string> L = SplitAtTabs(Text.substr(From, To - From));
    From = To + 1;
    if (L[0] == "begin" && L.size() >= 4)
      Open[Unfield(L[2])] = {std::strtol(L[1].c_str(), nullptr, 10), Unfield(L[3]), ++Order};
    else if (L[0] == "end" && L.size() >= 3)
      Open.erase(Unfield(L[2]));
  }
  return Open;
}

namespace {

// The whole text of the file open on Fd.
std::string ReadAll(int Fd, const std::string& Path) {
  std::string Text;
  char Buf[65536];
  for (ssize_t N; (N = ::read(Fd, Buf, sizeof Buf)) != 0;) {
    if (N < 0) {
      if (errno == EINTR) continue;
      throw EQVFTPError("Cannot read the record of uploads " + Path + ": " + std::strerror(errno));
    }
    Text.append(Buf, size_t(N));
  }
  return Text;
}

} // namespace

std::set<AnsiString> TUploadRecord::PendingKeys() const {
  TLockedFile F(FPath, O_RDONLY);
  if (F.Fd < 0) {
    if (errno == ENOENT) return {};
    throw EQVFTPError("Cannot read the record of uploads " + FPath + ": " + std::strerror(errno));
  }
  std::set<AnsiString> Keys;
  for (const auto& [Id, U] : OpenIn(ReadAll(F.Fd, FPath)))
    Keys.insert(U.Key);
  return Keys;
}

namespace {

// The record's text with only the uploads still open, in their order.
std::string OpenLines(const std::map<AnsiString, TUploadRecord::TOpen>& Open) {
  std::vector<std::pair<size_t, std::string>> Rest;
  for (const auto& [Id, U] : Open)
    Rest.emplace_back(U.Order, "begin\t" + std::to_string(U.Pid) + "\t" + Field(Id) + "\t" +
                                   Field(U.Key) + "\n");
  std::sort(Rest.begin(), Rest.end());
  std::string Kept;
  for (const auto& R : Rest)
    Kept += R.second;
  return Kept;
}

// In place, under the lock: a process waiting to append writes after it.
void Rewrite(int Fd, const std::string& Path, const std::string& Kept) {
  if (::ftruncate(Fd, 0) != 0 || ::lseek(Fd, 0, SEEK_SET) != 0 ||
      ::write(Fd, Kept.data(), Kept.size()) != ssize_t(Kept.size()))
    throw EQVFTPError("Cannot write the record of uploads " + Path + ": " + std::strerror(errno));
}

} // namespace

std::vector<std::pair<AnsiString, AnsiString>> TUploadRecord::Abandoned() const {
  TLockedFile F(FPath, O_RDWR);
  if (F.Fd < 0) {
    if (errno == ENOENT) return {};
    throw EQVFTPError("Cannot read the record of uploads " + FPath + ": " + std::strerror(errno));
  }
  const std::string Text = ReadAll(F.Fd, FPath);
  const std::map<AnsiString, TOpen> Open = OpenIn(Text);
  // Uploads that ended are dropped here: otherwise every upload ever made
  // stays a pair of lines that each run reads again.
  const std::string Kept = OpenLines(Open);
  if (Kept != Text) Rewrite(F.Fd, FPath, Kept);
  std::vector<std::pair<AnsiString, AnsiString>> Gone;
  for (const auto& [Id, U] : Open)
    if (!Running(U.Pid)) Gone.emplace_back(Id, U.Key);
  return Gone;
}

int TUploadRecord::Settle(
    const std::function<bool(const AnsiString& Key, const AnsiString& UploadID)>& Abort) {
  TLockedFile F(FPath, O_RDWR);
  if (F.Fd < 0) {
    if (errno == ENOENT) return 0;
    throw EQVFTPError("Cannot read the record of uploads " + FPath + ": " + std::strerror(errno));
  }
  const std::string Text = ReadAll(F.Fd, FPath);
  const std::map<AnsiString, TOpen> Open = OpenIn(Text);
  int Settled = 0;
  std::map<AnsiString, TOpen> Rest;
  for (const auto& [Id, U] : Open) {
    if (!Running(U.Pid) && Abort(U.Key, Id)) {
      ++Settled;
      continue;
    }
    Rest.emplace(Id, U);
  }
  const std::string Kept = OpenLines(Rest);
  if (Kept == Text) return Settled;
  Rewrite(F.Fd, FPath, Kept);
  return Settled;
}
