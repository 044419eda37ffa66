#include "GlacierUploadJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <set>

#include "DozeRAR_AmazonGlacier.h"
#include "QVGlobal.h"
#include "RemotePaths.h"

namespace {

// Adapters of one run (the scan and each copier) share the cache database
// and so the file: one lock for all, and the entries still in flight, which
// no other adapter may settle.
std::mutex& JournalLock() {
  static std::mutex M;
  return M;
}
std::map<std::string, std::set<std::string>>& InFlight() {
  static std::map<std::string, std::set<std::string>> M;
  return M;
}

std::string Field(const AnsiString& Value) {
  return TDMGlacier::EncodeArchiveDescription(Value);
}

} // namespace

void TGlacierUploadJournal::Append(const std::string& Entry, const std::string& Line) {
  const std::string Whole = Entry + "\t" + Line + "\n";
  const int Fd =
      ::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ssize_t Written = -1;
  int Error = 0;
  if (Fd >= 0) {
    // One write of a whole line: lines of several adapters never mix.
    Written = ::write(Fd, Whole.data(), Whole.size());
    Error = errno;
    ::close(Fd);
  } else {
    Error = errno;
  }
  if (Written != static_cast<ssize_t>(Whole.size()))
    throw EQVFTPError("Cannot write the upload journal " + FPath + ": " + std::strerror(Error));
}

std::string TGlacierUploadJournal::Begin(const AnsiString& Key, int64_t Size, TFileTime Time,
                                         const AnsiString& OldArchiveID) {
  static std::atomic<uint64_t> Counter{0};
  const std::string Id = std::to_string(::getpid()) + "." + std::to_string(::time(nullptr)) + "." +
                         std::to_string(++Counter);
  std::lock_guard<std::mutex> L(JournalLock());
  Append(Id, "begin\t" + Field(Key) + "\t" + std::to_string(Size) + "\t" + std::to_string(Time) +
                 "\t" + Field(OldArchiveID));
  InFlight()[FPath].insert(Id);
  return Id;
}

void TGlacierUploadJournal::NoteMultipart(const std::string& Entry, const AnsiString& UploadID) {
  std::lock_guard<std::mutex> L(JournalLock());
  Append(Entry, "multipart\t" + Field(UploadID));
}

void TGlacierUploadJournal::NoteStored(const std::string& Entry, const AnsiString& ArchiveID,
                                       const AnsiString& TreeHash) {
  std::lock_guard<std::mutex> L(JournalLock());
  Append(Entry, "stored\t" + Field(ArchiveID) + "\t" + Field(TreeHash));
}

void TGlacierUploadJournal::NoteOldGone(const std::string& Entry) {
  std::lock_guard<std::mutex> L(JournalLock());
  Append(Entry, "oldgone");
}

void TGlacierUploadJournal::NoteFailed(const std::string& Entry) {
  std::lock_guard<std::mutex> L(JournalLock());
  Append(Entry, "failed");
}

void TGlacierUploadJournal::Finish(const std::string& Entry) {
  std::lock_guard<std::mutex> L(JournalLock());
  InFlight()[FPath].erase(Entry);
}

void TGlacierUploadJournal::NoteDeleted(const AnsiString& Key, const AnsiString& ArchiveID) {
  static std::atomic<uint64_t> Counter{0};
  const std::string Id = std::to_string(::getpid()) + "." + std::to_string(::time(nullptr)) + ".d" +
                         std::to_string(++Counter);
  std::lock_guard<std::mutex> L(JournalLock());
  Append(Id, "gone\t" + Field(Key) + "\t" + Field(ArchiveID));
}

void TGlacierUploadJournal::Settle(
    const std::function<std::vector<std::string>(const std::vector<TGlacierJournalEntry>&)>&
        Settle) {
  std::lock_guard<std::mutex> L(JournalLock());
  std::ifstream In(FPath, std::ios::binary);
  if (!In) return;
  const std::set<std::string>& Busy = InFlight()[FPath];
  std::vector<TGlacierJournalEntry> Entries;
  std::map<std::string, size_t> Index;
  // The lines of entries that stay in the file, in their order.
  std::map<std::string, std::vector<std::string>> Lines;
  std::vector<std::string> Order;
  for (std::string Line; std::getline(In, Line);) {
    const std::vector<std::string> F = SplitAtTabs(Line);
    // A line cut short lacks fields and is passed over.
    if (F.size() < 2 || F[0].empty()) continue;
    if (!Lines.count(F[0])) Order.push_back(F[0]);
    Lines[F[0]].push_back(Line);
    if (Busy.count(F[0])) continue;
    auto It = Index.find(F[0]);
    if (It == Index.end()) {
      It = Index.emplace(F[0], Entries.size()).first;
      Entries.emplace_back();
      Entries.back().Id = F[0];
    }
    TGlacierJournalEntry& E = Entries[It->second];
    const std::string& Kind = F[1];
    auto At = [&F](size_t I) { return I < F.size() ? DecodeByteEscapes(F[I]) : AnsiString(); };
    if (Kind == "begin" && F.size() >= 6) {
      E.Key = At(2);
      E.Size = std::strtoll(F[3].c_str(), nullptr, 10);
      E.Time = std::strtoll(F[4].c_str(), nullptr, 10);
      E.OldArchiveID = At(5);
    } else if (Kind == "multipart") {
      E.UploadID = At(2);
    } else if (Kind == "stored") {
      E.ArchiveID = At(2);
      E.TreeHash = At(3);
    } else if (Kind == "oldgone") {
      E.OldGone = true;
    } else if (Kind == "failed") {
      E.Failed = true;
    } else if (Kind == "gone") {
      E.Key = At(2);
      E.GoneID = At(3);
    }
  }
  In.close();
  if (Order.empty()) return;
  std::set<std::string> Keep(Busy.begin(), Busy.end());
  if (!Entries.empty())
    for (const std::string& Id : Settle(Entries))
      Keep.insert(Id);
  std::string Rest;
  for (const std::string& Id : Order)
    if (Keep.count(Id))
      for (const std::string& Line : Lines[Id])
        Rest += Line + "\n";
  // Written beside and moved over it: a kill now leaves the one or the other.
  const std::string Tmp = FPath + ".new";
  const int Fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool Written =
      Fd >= 0 && ::write(Fd, Rest.data(), Rest.size()) == static_cast<ssize_t>(Rest.size());
  if (Fd >= 0) ::close(Fd);
  if (!Written) throw EQVFTPError("Cannot write the upload journal " + Tmp);
  if (::rename(Tmp.c_str(), FPath.c_str()) != 0)
    throw EQVFTPError("Cannot replace the upload journal " + FPath + ": " + std::strerror(errno));
}
