#include "ZipSplit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "UniqueFd.h"
#include "ZipFolder.h"

namespace {

constexpr uint32_t SigSplit = 0x08074b50, SigLocal = 0x04034b50, SigCentral = 0x02014b50,
                   SigEnd = 0x06054b50, SigEnd64 = 0x06064b50, SigLocator64 = 0x07064b50;

uint64_t Get(const std::string& B, size_t At, int Width) {
  uint64_t V = 0;
  for (int I = Width - 1; I >= 0; --I)
    V = (V << 8) | uint8_t(B[At + size_t(I)]);
  return V;
}

void Put(std::string& B, size_t At, int Width, uint64_t V) {
  for (int I = 0; I < Width; ++I, V >>= 8)
    B[At + size_t(I)] = char(V & 0xFF);
}

std::string Errno(const std::string& What, const std::string& Path) {
  return What + " " + Path + ": " + strerror(errno);
}

bool ReadAt(int Fd, uint64_t At, size_t N, std::string& Out) {
  Out.resize(N);
  size_t Done = 0;
  while (Done < N) {
    const ssize_t R = pread(Fd, Out.data() + Done, N - Done, off_t(At + Done));
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) return false;
    Done += size_t(R);
  }
  return true;
}

bool WriteAll(int Fd, const char* P, size_t N) {
  while (N > 0) {
    const ssize_t W = write(Fd, P, N);
    if (W < 0 && errno == EINTR) continue;
    if (W <= 0) return false;
    P += W;
    N -= size_t(W);
  }
  return true;
}

// Copies N bytes of In from At to the end of Out.
bool CopyRange(int In, uint64_t At, uint64_t N, int Out) {
  std::vector<char> Buf(1 << 20);
  while (N > 0) {
    const size_t Want = size_t(std::min<uint64_t>(N, Buf.size()));
    const ssize_t R = pread(In, Buf.data(), Want, off_t(At));
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) {
      if (R == 0) errno = EIO;
      return false;
    }
    if (!WriteAll(Out, Buf.data(), size_t(R))) return false;
    At += uint64_t(R);
    N -= uint64_t(R);
  }
  return true;
}

// The end records of an archive file.
struct TEnd {
  uint64_t Size = 0;    // of the file
  uint64_t EndAt = 0;   // end record
  uint64_t End64At = 0; // zip64 end record, 0 when none
  bool Zip64 = false;
  uint64_t ThisDisk = 0, CdDisk = 0, Entries = 0, CdSize = 0, CdOffset = 0;
  std::string Comment;
};

bool ReadEnd(int Fd, TEnd& E, std::string& Err) {
  struct stat St {};
  if (fstat(Fd, &St) != 0) {
    Err = strerror(errno);
    return false;
  }
  E.Size = uint64_t(St.st_size);
  const uint64_t Tail = std::min<uint64_t>(E.Size, 22 + 65535);
  std::string B;
  if (Tail < 22 || !ReadAt(Fd, E.Size - Tail, size_t(Tail), B)) {
    Err = "no zip end record";
    return false;
  }
  size_t P = std::string::npos;
  for (size_t I = B.size() - 22 + 1; I-- > 0;)
    if (Get(B, I, 4) == SigEnd && I + 22 + Get(B, I + 20, 2) == B.size()) {
      P = I;
      break;
    }
  if (P == std::string::npos) {
    Err = "no zip end record";
    return false;
  }
  E.EndAt = E.Size - Tail + P;
  E.ThisDisk = Get(B, P + 4, 2);
  E.CdDisk = Get(B, P + 6, 2);
  E.Entries = Get(B, P + 10, 2);
  E.CdSize = Get(B, P + 12, 4);
  E.CdOffset = Get(B, P + 16, 4);
  E.Comment = B.substr(P + 22);
  if (E.EndAt >= 20) {
    std::string L;
    if (ReadAt(Fd, E.EndAt - 20, 20, L) && Get(L, 0, 4) == SigLocator64) {
      std::string R;
      E.End64At = Get(L, 8, 8);
      if (!ReadAt(Fd, E.End64At, 56, R) || Get(R, 0, 4) != SigEnd64) {
        Err = "bad zip64 end record";
        return false;
      }
      E.Zip64 = true;
      E.ThisDisk = Get(R, 16, 4);
      E.CdDisk = Get(R, 20, 4);
      E.Entries = Get(R, 32, 8);
      E.CdSize = Get(R, 40, 8);
      E.CdOffset = Get(R, 48, 8);
    }
  }
  return true;
}

// Rewrites the disk and offset of every central record through Map, which
// gets the record's (disk, offset) and returns the new ones; it also gets
// the member's compressed size.
bool MapCentral(std::string& Cd, uint64_t Entries,
                const std::function<bool(uint64_t&, uint64_t&, uint64_t)>& Map, std::string& Err) {
  size_t P = 0;
  for (uint64_t N = 0; N < Entries; ++N) {
    if (P + 46 > Cd.size() || Get(Cd, P, 4) != SigCentral) {
      Err = "bad central directory";
      return false;
    }
    const size_t NameLen = Get(Cd, P + 28, 2), ExtraLen = Get(Cd, P + 30, 2),
                 CommentLen = Get(Cd, P + 32, 2);
    const size_t Next = P + 46 + NameLen + ExtraLen + CommentLen;
    if (Next > Cd.size()) {
      Err = "bad central directory";
      return false;
    }
    const bool BigUsize = Get(Cd, P + 24, 4) == 0xFFFFFFFF,
               BigCsize = Get(Cd, P + 20, 4) == 0xFFFFFFFF;
    const bool BigOff = Get(Cd, P + 42, 4) == 0xFFFFFFFF, BigDisk = Get(Cd, P + 34, 2) == 0xFFFF;
    // Where the zip64 extra field keeps the sizes, the offset and the disk.
    size_t OffAt = P + 42, DiskAt = P + 34, CsizeAt = P + 20;
    int OffW = 4, DiskW = 2, CsizeW = 4;
    if (BigOff || BigDisk || BigCsize) {
      size_t X = P + 46 + NameLen;
      const size_t XEnd = X + ExtraLen;
      bool Found = false;
      while (X + 4 <= XEnd) {
        const size_t Id = Get(Cd, X, 2), Len = Get(Cd, X + 2, 2);
        if (Id == 1) {
          size_t F = X + 4 + (BigUsize ? 8 : 0);
          if (BigCsize) CsizeAt = F, CsizeW = 8, F += 8;
          if (BigOff) OffAt = F, OffW = 8, F += 8;
          if (BigDisk) DiskAt = F, DiskW = 4;
          Found = F + (BigDisk ? 4 : 0) <= X + 4 + Len;
          break;
        }
        X += 4 + Len;
      }
      if (!Found) {
        Err = "bad zip64 extra field";
        return false;
      }
    }
    uint64_t Disk = Get(Cd, DiskAt, DiskW), Off = Get(Cd, OffAt, OffW);
    if (!Map(Disk, Off, Get(Cd, CsizeAt, CsizeW))) {
      Err = "archive too large for its volumes";
      return false;
    }
    if ((DiskW == 2 && Disk >= 0xFFFF) || (OffW == 4 && Off >= 0xFFFFFFFF)) {
      Err = "archive too large for its volumes";
      return false;
    }
    Put(Cd, DiskAt, DiskW, Disk);
    Put(Cd, OffAt, OffW, Off);
    P = Next;
  }
  return true;
}

// The central directory, its end records and the comment, for an archive
// whose directory starts at CdOffset on disk Disk (the last one).
std::string Tail(const std::string& Cd, const TEnd& E, uint64_t Disk, uint64_t CdOffset,
                 uint64_t Before) {
  std::string T = Cd;
  if (E.Zip64 || CdOffset >= 0xFFFFFFFF || Cd.size() >= 0xFFFFFFFF || E.Entries >= 0xFFFF) {
    std::string R(56, '\0');
    Put(R, 0, 4, SigEnd64);
    Put(R, 4, 8, 44);
    Put(R, 12, 2, 45);
    Put(R, 14, 2, 45);
    Put(R, 16, 4, Disk);
    Put(R, 20, 4, Disk);
    Put(R, 24, 8, E.Entries);
    Put(R, 32, 8, E.Entries);
    Put(R, 40, 8, Cd.size());
    Put(R, 48, 8, CdOffset);
    std::string L(20, '\0');
    Put(L, 0, 4, SigLocator64);
    Put(L, 4, 4, Disk);
    Put(L, 8, 8, Before + Cd.size());
    Put(L, 16, 4, Disk + 1);
    T += R + L;
  }
  std::string End(22, '\0');
  Put(End, 0, 4, SigEnd);
  Put(End, 4, 2, std::min<uint64_t>(Disk, 0xFFFF));
  Put(End, 6, 2, std::min<uint64_t>(Disk, 0xFFFF));
  Put(End, 8, 2, std::min<uint64_t>(E.Entries, 0xFFFF));
  Put(End, 10, 2, std::min<uint64_t>(E.Entries, 0xFFFF));
  Put(End, 12, 4, std::min<uint64_t>(Cd.size(), 0xFFFFFFFF));
  Put(End, 16, 4, std::min<uint64_t>(CdOffset, 0xFFFFFFFF));
  Put(End, 20, 2, E.Comment.size());
  return T + End + E.Comment;
}

// The folder of an archive and its volumes, opened once; every volume must
// lie in it.
bool OpenFolder(TZipFolder& F, const std::string& Path, std::string& Err) {
  if (F.OpenFor(Path)) return true;
  Err = Errno("cannot open the folder of", Path);
  return false;
}

bool NameIn(const TZipFolder& F, const std::string& Path, std::string& Name, std::string& Err) {
  Name = F.NameOf(Path);
  if (!Name.empty()) return true;
  errno = EXDEV;
  Err = Errno("volume not in the archive's folder:", Path);
  return false;
}

// Fills the file Name of F under a work name and renames it into place.
bool WriteFileAtomically(const TZipFolder& F, const std::string& Name,
                         const std::function<bool(int)>& Fill, std::string& Err) {
  const std::string Work = Name + ".$split$";
  const std::string Shown = F.Path() + "/" + Work;
  // A work file left by a killed writer goes first: an existing name is
  // never written through (it may be another's hard link).
  F.Unlink(Work);
  TUniqueFd Fd(F.Open(Work, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!Fd.Valid()) {
    Err = Errno("cannot create", Shown);
    return false;
  }
  if (!Fill(Fd.Get()) || fsync(Fd.Get()) != 0) {
    Err = Errno("cannot write", Shown);
    F.Unlink(Work);
    return false;
  }
  if (close(Fd.Release()) != 0 || F.Rename(Work, Name) != 0) {
    Err = Errno("cannot write", F.Path() + "/" + Name);
    F.Unlink(Work);
    return false;
  }
  return true;
}

} // namespace

bool SplitZipArchive(const std::string& Path, int64_t VolumeSize, const TZipVolumeName& Name,
                     int& Volumes, std::string& Err) {
  Volumes = 0;
  if (VolumeSize < 64 || VolumeSize >= int64_t(0xFFFFFFFF)) {
    Err = "volume size out of range";
    return false;
  }
  TZipFolder F;
  if (!OpenFolder(F, Path, Err)) return false;
  const std::string LastName = ZipNameOf(Path);
  TUniqueFd In(F.OpenRegular(LastName));
  if (!In.Valid()) {
    Err = Errno("cannot open", Path);
    return false;
  }
  TEnd E;
  if (!ReadEnd(In.Get(), E, Err)) return false;
  if (E.Size <= uint64_t(VolumeSize)) return true;
  std::vector<std::string> VolumeNames;
  if (E.ThisDisk != 0 || E.CdDisk != 0) {
    Err = "archive is split already";
    return false;
  }
  std::string Cd;
  if (!ReadAt(In.Get(), E.CdOffset, size_t(E.CdSize), Cd)) {
    Err = "bad central directory";
    return false;
  }
  const uint64_t V = uint64_t(VolumeSize);
  // The data with the split signature in front, cut into whole volumes; the
  // directory goes into a last volume of its own.
  const uint64_t Data = 4 + E.CdOffset;
  const uint64_t DataVolumes = (Data + V - 1) / V;
  if (DataVolumes >= 0xFFFF) {
    Err = "too many volumes";
    return false;
  }
  if (!MapCentral(
          Cd, E.Entries,
          [&](uint64_t& Disk, uint64_t& Off, uint64_t) {
            const uint64_t G = Off + 4;
            Disk = G / V;
            Off = G % V;
            return true;
          },
          Err))
    return false;
  const std::string Last = Tail(Cd, E, DataVolumes, 0, 0);
  if (Last.size() > V) {
    Err = "central directory larger than a volume";
    return false;
  }
  for (uint64_t D = 0; D < DataVolumes; ++D) {
    std::string N;
    if (!NameIn(F, Name(int(D + 1)), N, Err)) return false;
    VolumeNames.push_back(N);
  }
  auto DropVolumes = [&](uint64_t Count) {
    for (uint64_t K = 0; K < Count; ++K)
      F.Unlink(VolumeNames[K]);
  };
  for (uint64_t D = 0; D < DataVolumes; ++D) {
    const uint64_t From = D * V, To = std::min(Data, From + V);
    const bool Ok = WriteFileAtomically(
        F, VolumeNames[D],
        [&](int Out) {
          uint64_t At = From;
          if (At == 0) {
            std::string Sig(4, '\0');
            Put(Sig, 0, 4, SigSplit);
            if (!WriteAll(Out, Sig.data(), 4)) return false;
            At = 4;
          }
          return CopyRange(In.Get(), At - 4, To - At, Out);
        },
        Err);
    if (!Ok) {
      DropVolumes(D);
      return false;
    }
  }
  In.Reset();
  if (!WriteFileAtomically(
          F, LastName, [&](int Out) { return WriteAll(Out, Last.data(), Last.size()); }, Err)) {
    DropVolumes(DataVolumes);
    return false;
  }
  Volumes = int(DataVolumes);
  return true;
}

int ZipVolumesNamed(const std::string& LastPath) {
  TZipFolder F;
  TUniqueFd In(F.OpenFor(LastPath) ? F.OpenRegular(ZipNameOf(LastPath)) : -1);
  TEnd E;
  std::string Err;
  if (!In.Valid() || !ReadEnd(In.Get(), E, Err)) return -1;
  return int(E.ThisDisk);
}

namespace {

// The volumes of a set read as the one stream they were cut from.
struct TJoinedVolumes {
  std::vector<TUniqueFd> Disks;
  std::vector<uint64_t> Base; // where each disk starts in the stream
  std::vector<std::string> Paths;
  uint64_t Total = 0;

  size_t DiskAt(uint64_t G) const {
    size_t D = Disks.size() - 1;
    while (D > 0 && Base[D] > G)
      --D;
    return D;
  }
  uint64_t SizeOf(size_t D) const { return (D + 1 < Base.size() ? Base[D + 1] : Total) - Base[D]; }
  // N bytes from G on, across volumes; false when the stream ends first.
  bool Read(uint64_t G, size_t N, std::string& Out) const {
    Out.clear();
    while (Out.size() < N) {
      if (G >= Total) return false;
      const size_t D = DiskAt(G);
      const size_t Want = size_t(std::min<uint64_t>(N - Out.size(), Base[D] + SizeOf(D) - G));
      std::string Piece;
      if (Want == 0 || !ReadAt(Disks[D].Get(), G - Base[D], Want, Piece)) return false;
      Out += Piece;
      G += Want;
    }
    return true;
  }
};

struct TMemberAt {
  uint64_t Disk, Off, Csize;
};

// Whether every member lies whole where the directory puts it, its data
// ending before the next member (or the directory) begins; otherwise the
// volume that is short or foreign goes to Bad (a disk index).
bool MembersFit(const TJoinedVolumes& J, std::vector<TMemberAt> Members, uint64_t CdAt,
                size_t& Bad) {
  auto At = [&J](const TMemberAt& M) { return J.Base[M.Disk] + M.Off; };
  std::sort(Members.begin(), Members.end(),
            [&](const TMemberAt& A, const TMemberAt& B) { return At(A) < At(B); });
  // A volume cut short shifts all that follows it: the member running
  // over it ends inside the next. The short one is the one below the full
  // size of the others (the last data volume may be shorter by right).
  uint64_t Full = 0;
  for (size_t D = 0; D + 1 < J.Disks.size(); ++D)
    Full = std::max(Full, J.SizeOf(D));
  auto ShortIn = [&](size_t From, size_t To) {
    for (size_t D = From; D < To; ++D)
      if (J.SizeOf(D) < Full) return D;
    return To;
  };
  for (size_t I = 0; I < Members.size(); ++I) {
    const TMemberAt& M = Members[I];
    const uint64_t G = At(M);
    std::string H;
    if (M.Off + 4 > J.SizeOf(M.Disk) || !J.Read(G, 30, H) || Get(H, 0, 4) != SigLocal) {
      // Offsets count from the start of their own volume: a header that is
      // not there is that volume's fault.
      Bad = M.Disk;
      return false;
    }
    const uint64_t End = G + 30 + Get(H, 26, 2) + Get(H, 28, 2) + M.Csize;
    const uint64_t Next = I + 1 < Members.size() ? At(Members[I + 1]) : CdAt;
    if (End > Next) {
      const size_t Last = J.DiskAt(std::min(Next, J.Total - 1));
      Bad = ShortIn(M.Disk, Last);
      return false;
    }
  }
  return true;
}

} // namespace

bool JoinZipVolumes(const std::string& LastPath, int Volumes, const TZipVolumeName& Name,
                    const std::string& OutPath, std::string& Err, int* BadVolume) {
  if (BadVolume) *BadVolume = -1;
  TZipFolder F;
  std::string OutName;
  if (!OpenFolder(F, LastPath, Err) || !NameIn(F, OutPath, OutName, Err)) return false;
  TJoinedVolumes J;
  // Volume N of the set is disk N - 1; the last is disk Volumes.
  auto Blame = [&](size_t Disk, const std::string& Why) {
    if (BadVolume) *BadVolume = Disk < size_t(Volumes) ? int(Disk) + 1 : 0;
    Err = "damaged zip volume " + J.Paths[Disk] + ": " + Why;
    return false;
  };
  for (int N = 1; N <= Volumes + 1; ++N) {
    const std::string P = N <= Volumes ? Name(N) : LastPath;
    std::string InName;
    if (!NameIn(F, P, InName, Err)) return false;
    TUniqueFd Fd(F.OpenRegular(InName));
    struct stat St {};
    if (!Fd.Valid() || fstat(Fd.Get(), &St) != 0) {
      if (BadVolume) *BadVolume = N <= Volumes ? N : 0;
      Err = Errno("cannot open volume", P);
      return false;
    }
    J.Base.push_back(J.Total);
    J.Total += uint64_t(St.st_size);
    J.Disks.push_back(std::move(Fd));
    J.Paths.push_back(P);
  }
  TEnd E;
  if (!ReadEnd(J.Disks.back().Get(), E, Err)) return Blame(J.Disks.size() - 1, Err);
  if (E.ThisDisk != uint64_t(Volumes) || E.CdDisk > E.ThisDisk) {
    Err = "the volumes do not belong together: the last names " + std::to_string(E.ThisDisk) +
          " others";
    return false;
  }
  std::string Sig;
  const uint64_t Skip = J.Read(0, 4, Sig) && Get(Sig, 0, 4) == SigSplit ? 4 : 0;
  // The directory, which may itself run over volumes.
  const uint64_t CdAt = J.Base[E.CdDisk] + E.CdOffset;
  std::string Cd;
  if (!J.Read(CdAt, size_t(E.CdSize), Cd))
    return Blame(J.DiskAt(std::min(CdAt, J.Total - 1)), "bad central directory");
  std::vector<TMemberAt> Members;
  const bool Mapped = MapCentral(
      Cd, E.Entries,
      [&](uint64_t& Disk, uint64_t& Off, uint64_t Csize) {
        if (Disk >= J.Base.size()) return false;
        Members.push_back({Disk, Off, Csize});
        Off = J.Base[Disk] + Off - Skip;
        Disk = 0;
        return true;
      },
      Err);
  if (!Mapped) return Blame(J.DiskAt(std::min(CdAt, J.Total - 1)), Err);
  size_t Bad = 0;
  if (!MembersFit(J, Members, CdAt, Bad))
    return Blame(Bad, "shorter than the archive needs, or not of this archive");
  const uint64_t DataEnd = CdAt - Skip;
  const std::string Last = Tail(Cd, E, 0, DataEnd, DataEnd);
  return WriteFileAtomically(
      F, OutName,
      [&](int Out) {
        uint64_t G = Skip;
        for (size_t D = 0; D < J.Disks.size() && G < CdAt; ++D) {
          const uint64_t End = std::min(J.Base[D] + J.SizeOf(D), CdAt);
          if (G >= End) continue;
          if (!CopyRange(J.Disks[D].Get(), G - J.Base[D], End - G, Out)) return false;
          G = End;
        }
        return WriteAll(Out, Last.data(), Last.size());
      },
      Err);
}
