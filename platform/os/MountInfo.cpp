/*
 * Parses the text of a mount table into entries and finds the entry that holds a path or a device.
 * ReadMountInfo loads the whole file, ParseMountInfo cuts it into lines and ParseMountInfoLine
 * takes each apart. An unreadable table and one without a valid line both give an empty vector.
 * The two lookups return pointers into the caller's vector, which must outlive them unchanged.
 */
#include "MountInfo.h"

#include <charconv>
#include <cstddef>
#include <fstream>
#include <iterator>

#include "SysUtils.h"

namespace {

// The number must fill the whole range: from_chars stops at the first character that does not fit,
// so "12a" fails on p == last. A minus sign, an empty range and a value too big for unsigned fail
// as well.
bool ParseNumber(const std::string& S, size_t Begin, size_t End, unsigned& Value) {
  if (Begin >= End) return false;
  const char* first = S.data() + Begin;
  const char* last = S.data() + End;
  const auto [p, ec] = std::from_chars(first, last, Value);
  return ec == std::errc() && p == last;
}

bool IsOctal(char C, char Highest) {
  return C >= '0' && C <= Highest;
}

} // namespace

std::string DecodeMountInfoField(const std::string& S) {
  std::string r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '\\' && i + 3 < S.size() && IsOctal(S[i + 1], '3') && IsOctal(S[i + 2], '7') &&
        IsOctal(S[i + 3], '7')) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. With a first digit of at most 3 the highest
      // value is 255, which fits one byte.
      r += static_cast<char>((S[i + 1] - '0') * 64 + (S[i + 2] - '0') * 8 + (S[i + 3] - '0'));
      i += 3;
    } else {
      r += S[i];
    }
  }
  return r;
}

bool ParseMountInfoLine(const std::string& Line, TMountInfoEntry& Entry) {
  const std::vector<std::string> f = SplitAtBlanks(Line);
  // The optional fields end at the first "-" after the six fixed ones.
  size_t dash = 0;
  // A line without optional fields has its "-" at index 6, so dash can use 0 for "not found". A
  // hit also proves that f[0] to f[5] exist.
  for (size_t k = 6; k < f.size(); ++k)
    if (f[k] == "-") {
      dash = k;
      break;
    }
  if (dash == 0 || dash + 1 >= f.size()) return false;
  // Filled apart from Entry, which therefore stays untouched when the line is refused.
  TMountInfoEntry e;
  const std::string& dev = f[2];
  const size_t colon = dev.find(':');
  if (!ParseNumber(f[0], 0, f[0].size(), e.MountId) ||
      !ParseNumber(f[1], 0, f[1].size(), e.ParentId) || colon == std::string::npos ||
      !ParseNumber(dev, 0, colon, e.Major) || !ParseNumber(dev, colon + 1, dev.size(), e.Minor))
    return false;
  e.Root = DecodeMountInfoField(f[3]);
  e.MountPoint = DecodeMountInfoField(f[4]);
  e.MountOptions = f[5];
  e.OptionalFields.assign(f.begin() + 6, f.begin() + static_cast<std::ptrdiff_t>(dash));
  e.FsType = f[dash + 1];
  if (dash + 2 < f.size()) e.Source = DecodeMountInfoField(f[dash + 2]);
  if (dash + 3 < f.size()) e.SuperOptions = f[dash + 3];
  Entry = std::move(e);
  return true;
}

std::vector<TMountInfoEntry> ParseMountInfo(const std::string& Text) {
  std::vector<TMountInfoEntry> r;
  size_t i = 0;
  while (i < Text.size()) {
    size_t j = Text.find('\n', i);
    // The last line may lack its line break.
    if (j == std::string::npos) j = Text.size();
    TMountInfoEntry e;
    if (ParseMountInfoLine(Text.substr(i, j - i), e)) r.push_back(std::move(e));
    i = j + 1;
  }
  return r;
}

std::vector<TMountInfoEntry> ReadMountInfo(const std::string& Path) {
  // Files under /proc report no size; read to the end.
  std::ifstream in(Path, std::ios::binary);
  if (!in) return {};
  return ParseMountInfo(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

bool IsNetworkFsType(const std::string& FsType) {
  return IsSmbFsType(FsType) || FsType == "nfs" || FsType == "nfs4" || FsType == "fuse.sshfs" ||
         FsType == "sshfs";
}

bool IsSmbFsType(const std::string& FsType) {
  return FsType == "cifs" || FsType == "smb3" || FsType == "smbfs";
}

const TMountInfoEntry* FindMountOfPath(const std::vector<TMountInfoEntry>& Mounts,
                                       const std::string& Path) {
  if (Path.empty() || Path[0] != '/') return nullptr;
  // Repeated and trailing slashes go, so "//a//b/" is compared as "/a/b".
  std::string p;
  for (char c : Path) {
    if (c == '/' && !p.empty() && p.back() == '/') continue;
    p += c;
  }
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  const TMountInfoEntry* best = nullptr;
  size_t bestSize = 0;
  for (const TMountInfoEntry& m : Mounts) {
    std::string mp = m.MountPoint;
    while (mp.size() > 1 && mp.back() == '/')
      mp.pop_back();
    if (mp.empty() || mp[0] != '/') continue;
    // The character after the prefix must be "/" or the end: "/mnt/a" holds "/mnt/a/x" but not
    // "/mnt/ab".
    const bool holds = mp == "/" || (p.compare(0, mp.size(), mp) == 0 &&
                                     (p.size() == mp.size() || p[mp.size()] == '/'));
    // With ">" instead of ">=", the first of several mounts on one point would win.
    if (holds && (!best || mp.size() >= bestSize)) {
      best = &m;
      bestSize = mp.size();
    }
  }
  return best;
}

const TMountInfoEntry* FindMountOfDevice(const std::vector<TMountInfoEntry>& Mounts, unsigned Major,
                                         unsigned Minor) {
  for (const TMountInfoEntry& m : Mounts)
    if (m.Major == Major && m.Minor == Minor) return &m;
  return nullptr;
}
