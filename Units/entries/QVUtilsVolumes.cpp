// Volumes and disks: roots, labels and serials, disk space, the volume-name
// hash and the errors that make a location unusable.
#include "QVUtils.h"
#include "QVUtilsSystem.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QVFileShares.h"
#include "QVWideStrings.h"
#include "WinErrors.h"

thread_local uint32_t LastVolumeSerial = 0;
thread_local uint32_t LastVolumeFileSystemFlags = 0;

namespace {

// Nearest existing entry of a POSIX path, as the system resolves it.
bool ResolveExisting(const std::string& Path, std::string& Real) {
  std::string p = Path;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) {
      Real = buf;
      return true;
    }
    if (p == "/" || p.empty()) return false;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return false;
    p.resize(slash == 0 ? 1 : slash);
  }
}

// The mount point of the file system holding a POSIX path: the highest
// folder above it on the same device.
bool MountPointOf(const std::string& Path, std::string& MountPoint) {
  std::string p;
  if (!ResolveExisting(Path, p)) return false;
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return false;
  const dev_t dev = st.st_dev;
  while (p != "/") {
    size_t slash = p.find_last_of('/');
    std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    struct stat ps {};
    if (stat(parent.c_str(), &ps) != 0 || ps.st_dev != dev) break;
    p = parent;
  }
  MountPoint = p;
  return true;
}

// The mounted network share whose UNC form starts the UNC text (compared
// without case, as servers and shares are named), with the local path it
// stands for.
bool LocalPathOfUNC(const UnicodeString& UNC, std::string& Local) {
  UnicodeString u = UNC;
  while (u.size() > 2 && u.back() == u'\\')
    u.pop_back();
  const UnicodeString U = UpperCaseW(u);
  const std::vector<TNetworkMount> mounts = CurrentNetworkMounts();
  const TNetworkMount* best = nullptr;
  for (const TNetworkMount& m : mounts) {
    const UnicodeString mu = UpperCaseW(m.UNC);
    if (U.size() >= mu.size() && U.compare(0, mu.size(), mu) == 0 &&
        (U.size() == mu.size() || U[mu.size()] == u'\\') &&
        (!best || m.UNC.size() > best->UNC.size()))
      best = &m;
  }
  if (!best) return false;
  UnicodeString rest = u.substr(best->UNC.size());
  for (char16_t& c : rest)
    if (c == u'\\') c = u'/';
  Local = Native(best->MountPoint + rest);
  return true;
}

// The local path a volume text stands for: a POSIX path as it is, a UNC
// text by its network mount; drive texts name nothing here.
bool LocalPathOfVolumeText(const UnicodeString& Text, std::string& Local, uint32_t& Error) {
  if (!Text.empty() && Text[0] == u'/') {
    Local = Native(Text);
    return true;
  }
  if (Text.size() >= 2 && Text[0] == u'\\' && Text[1] == u'\\') {
    if (LocalPathOfUNC(Text, Local)) return true;
    Error = ERROR_BAD_NETPATH;
    return false;
  }
  Error = Text.size() >= 2 && Text[1] == u':' ? 15 /* invalid drive */ : ERROR_INVALID_NAME;
  return false;
}

std::mutex GBlkidLock;

// An answer is kept this long for a disk that is still the same one: the
// lookups of one run ask the same device several times, and a label changed
// in place (no new medium or image) shows in a long-running process too.
constexpr int64_t kDeviceTagsKeptMs = 60'000;
std::atomic<int64_t> GDeviceTagsInstantMs{0};

int64_t DeviceTagsNowMs() {
  if (const int64_t t = GDeviceTagsInstantMs.load()) return t;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What tells one disk behind a device number from the next: the kernel's
// sequence number of the medium (a new image or medium in the same device
// gets a new one; 0 where the kernel keeps none) and the device node.
struct TDiskIdentity {
  uint64_t Seq = 0;
  ino_t Node = 0;
  int64_t NodeChangeNs = 0;
  bool operator==(const TDiskIdentity&) const = default;
};

TDiskIdentity DiskIdentityOf(dev_t Dev, const char* DevName) {
  TDiskIdentity id;
  struct stat st {};
  if (stat(DevName, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == Dev) {
    id.Node = st.st_ino;
    id.NodeChangeNs = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  const std::string sys =
      "/sys/dev/block/" + std::to_string(major(Dev)) + ":" + std::to_string(minor(Dev));
  // A partition has no number of its own: its disk's counts.
  for (const char* rel : {"/diskseq", "/../diskseq"}) {
    if (FILE* f = fopen((sys + rel).c_str(), "re")) {
      unsigned long long seq = 0;
      const bool got = fscanf(f, "%llu", &seq) == 1;
      fclose(f);
      if (got) {
        id.Seq = seq;
        break;
      }
    }
  }
  return id;
}

// The file system's label and UUID as read from the device itself; the
// library's shared cache file is neither needed nor rewritten. Without the
// rights to open the device, what that cache file holds from an earlier
// reader (read only). False when neither could be asked.
bool ProbeDeviceTags(const char* DevName, std::string& Label, std::string& UUID) {
  const int fd = open(DevName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    if (blkid_probe pr = blkid_new_probe()) {
      // The same probe as the library's check of a cached device.
      if (blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                  BLKID_SUBLKS_TYPE | BLKID_SUBLKS_SECTYPE);
        blkid_probe_enable_partitions(pr, 1);
        blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
        if (blkid_do_safeprobe(pr) == 0) {
          const char* v = nullptr;
          if (blkid_probe_lookup_value(pr, "LABEL", &v, nullptr) == 0 && v) Label = v;
          if (blkid_probe_lookup_value(pr, "UUID", &v, nullptr) == 0 && v) UUID = v;
        }
      }
      blkid_free_probe(pr);
    }
    close(fd);
    return true;
  }
  if (errno != EPERM && errno != EACCES && errno != ENOENT) return false;
  blkid_cache cache = nullptr;
  if (blkid_get_cache(&cache, nullptr) != 0) return false;
  if (blkid_dev dev = blkid_get_dev(cache, DevName, BLKID_DEV_FIND)) {
    blkid_tag_iterate it = blkid_tag_iterate_begin(dev);
    const char *type = nullptr, *value = nullptr;
    while (it && blkid_tag_next(it, &type, &value) == 0) {
      if (std::strcmp(type, "LABEL") == 0) Label = value;
      if (std::strcmp(type, "UUID") == 0) UUID = value;
    }
    blkid_tag_iterate_end(it);
  }
  // Nothing was changed, so nothing is written back.
  blkid_put_cache(cache);
  return true;
}

// Without the rights to read the device, the links udev keeps tell.
void TagFromLinks(dev_t Dev, const char* Folder, std::string& Out) {
  if (!Out.empty()) return;
  DIR* d = opendir(Folder);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = std::string(Folder) + "/" + e->d_name;
    struct stat st {};
    if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == Dev) {
      // udev escapes blanks and slashes as \x20 and \x2f.
      std::string n = e->d_name, r;
      for (size_t i = 0; i < n.size(); ++i) {
        if (n[i] == '\\' && i + 3 < n.size() && n[i + 1] == 'x') {
          r += char(std::strtol(n.substr(i + 2, 2).c_str(), nullptr, 16));
          i += 3;
        } else {
          r += n[i];
        }
      }
      Out = r;
      break;
    }
  }
  closedir(d);
}

struct TDeviceTags {
  dev_t Dev = 0;
  TDiskIdentity Identity;
  int64_t TakenMs = 0;
  bool Ok = false;
  std::string Label, UUID;
};
std::vector<TDeviceTags> GDeviceTags; // under GBlkidLock

// Label and UUID of the block device of a file system; false when it has
// no device (tmpfs, overlay, network file systems) or it cannot be read.
bool DeviceTags(dev_t Dev, std::string& Label, std::string& UUID) {
  Label.clear();
  UUID.clear();
  if (major(Dev) == 0) return false; // no block device behind it
  std::lock_guard<std::mutex> g(GBlkidLock);
  char* devName = blkid_devno_to_devname(Dev);
  if (!devName) return false;
  const TDiskIdentity identity = DiskIdentityOf(Dev, devName);
  const int64_t now = DeviceTagsNowMs();
  TDeviceTags* kept = nullptr;
  for (TDeviceTags& t : GDeviceTags)
    if (t.Dev == Dev) kept = &t;
  if (kept && kept->Identity == identity && now >= kept->TakenMs &&
      now - kept->TakenMs < kDeviceTagsKeptMs) {
    free(devName);
    Label = kept->Label;
    UUID = kept->UUID;
    return kept->Ok;
  }
  const bool ok = ProbeDeviceTags(devName, Label, UUID);
  TagFromLinks(Dev, "/dev/disk/by-label", Label);
  TagFromLinks(Dev, "/dev/disk/by-uuid", UUID);
  free(devName);
  if (!kept) kept = &GDeviceTags.emplace_back();
  *kept = TDeviceTags{Dev, identity, now, ok || !Label.empty() || !UUID.empty(), Label, UUID};
  return kept->Ok;
}

uint32_t FlagsOfFileSystem(const std::string& Path, const struct statvfs& Vfs) {
  uint32_t flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  struct statfs fs {};
  bool caseless = false;
  if (statfs(Path.c_str(), &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:     // vfat
    case 0x2011BAB0: // exfat
    case 0x5346544e: // ntfs (fuse and kernel)
    case 0x7366746e: // ntfs3
    case 0x65735546: // fuse (ntfs-3g shows as fuseblk)
      caseless = true;
      break;
    default:
      break;
    }
  }
  if (!caseless)
    flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS | FILE_SUPPORTS_REPARSE_POINTS |
             FILE_SUPPORTS_HARD_LINKS | FILE_NAMED_STREAMS;
  if (Vfs.f_flag & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;
  return flags;
}

// What the volume call answers for a root.
bool QueryVolume(const UnicodeString& Root, UnicodeString& Label, uint32_t& Serial, uint32_t& Flags,
                 uint32_t& Error) {
  std::string local;
  if (!LocalPathOfVolumeText(Root, local, Error)) return false;
  struct statvfs vfs {};
  struct stat st {};
  if (statvfs(local.c_str(), &vfs) != 0 || stat(local.c_str(), &st) != 0) {
    Error = WinErrorFromErrno(errno);
    return false;
  }
  std::string label, uuid;
  DeviceTags(st.st_dev, label, uuid);
  Label = UTF8DecodeLenient(label);
  const uint64_t fsid = uint64_t(vfs.f_fsid);
  Serial = uuid.empty() ? uint32_t(fsid ^ (fsid >> 32)) : FoldVolumeUUID(uuid);
  Flags = FlagsOfFileSystem(local, vfs);
  return true;
}

bool StatVolume(const UnicodeString& Path, struct statvfs& Vfs) {
  std::string local;
  uint32_t error = 0;
  if (!LocalPathOfVolumeText(RootPathPChar(Path), local, error)) return false;
  return statvfs(local.c_str(), &Vfs) == 0;
}

} // namespace

void SetVolumeLookupInstantForTests(int64_t SteadyMs) {
  GDeviceTagsInstantMs = SteadyMs;
}

UnicodeString VolumeRootOf(const UnicodeString& Path) {
  if (Path.size() == 2) {
    if (Path[1] == u':') return Path;
    throw QVUtilsException(u"Invalid path");
  }
  if (Path.size() >= 2 && Path[0] == u'\\' && Path[1] == u'\\') {
    // A text that already ends with its "\" keeps just that one.
    const UnicodeString withDelim = Path.back() == u'\\' ? Path : Path + u"\\";
    const UnicodeString rest = Path.substr(2);
    const size_t p = rest.find(u'\\');
    if (p == UnicodeString::npos) return withDelim;
    const UnicodeString rest2 = rest.substr(p + 1);
    const size_t q = rest2.find(u'\\');
    if (q == UnicodeString::npos) return withDelim;
    return Path.substr(0, 2 + p + 1 + q + 1);
  }
  if (!Path.empty() && Path[0] == u'/') {
    std::string mp;
    if (!MountPointOf(Native(Path), mp)) return UnicodeString();
    UnicodeString r = FromNative(mp);
    if (r.back() != u'/') r += u'/';
    return r;
  }
  const size_t p = Path.find(u'\\');
  return p == UnicodeString::npos ? UnicodeString() : Path.substr(0, p);
}

UnicodeString GetVolumeNameSerial(const UnicodeString& Path, const UnicodeString& Fallback1,
                                  const UnicodeString& Fallback2, const UnicodeString& Fallback3,
                                  int32_t Depth) {
  UnicodeString root = VolumeRootOf(Trim(Path));
  const bool posix = !root.empty() && root[0] == u'/';
  if (root.size() < 2 && !posix) {
    LastVolumeSerial = 0;
    LastVolumeFileSystemFlags = 0;
    return UnicodeString();
  }
  if (root.size() >= 2 && root[1] == u':' && root.back() != u'\\') root += u'\\';
  UnicodeString label;
  uint32_t serial = 0, flags = 0, error = 0;
  if (QueryVolume(root, label, serial, flags, error)) {
    LastVolumeSerial = serial;
    LastVolumeFileSystemFlags = flags;
    return label;
  }
  if (error == ERROR_INVALID_NAME && Depth < 10) {
    UnicodeString f1 = Fallback1;
    if (f1.empty() && Depth == 0) f1 = u"C:\\";
    // The retry from another folder: the roots here are never relative, so
    // the process's current folder (shared by every thread) stays as it is.
    if (!f1.empty())
      return GetVolumeNameSerial(root, Fallback2, Fallback3, UnicodeString(), Depth + 1);
  }
  return UnicodeString();
}

UnicodeString RootPathPChar(const UnicodeString& Path) {
  if (Path.size() >= 2 && Path[0] == u'\\' && Path[1] == u'\\' && Path.back() != u'\\')
    return Path + u"\\";
  return Path;
}

int64_t DiskTotalSize(const UnicodeString& Path) {
  struct statvfs vfs {};
  if (!StatVolume(Path, vfs)) return 0;
  return int64_t(vfs.f_blocks) * int64_t(vfs.f_frsize);
}

int64_t DiskFreeSpace(const UnicodeString& Path) {
  struct statvfs vfs {};
  if (!StatVolume(Path, vfs)) return 0;
  return int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
}

UnicodeString FindDriveByVolumeName(const UnicodeString& Label) {
  const UnicodeString wanted = UpperCaseW(Label);
  const UnicodeString letters = u"CDEFGHIJKLMNOPQRSTUVWXYZB";
  for (char16_t l : letters) {
    const UnicodeString label =
        GetVolumeNameSerial(UnicodeString(1, l) + u":", u"C:\\", u"D:\\", u"E:\\", 0);
    if (UpperCaseW(label) == wanted) return UnicodeString(1, l);
  }
  return UnicodeString();
}

int32_t VolumeNameHash(const AnsiString& Text) {
  int64_t sum = 0;
  for (size_t k = 0; k < Text.size(); ++k) {
    const int64_t b = static_cast<uint8_t>(Text[k]);
    switch ((k + 1) % 4) {
    case 0:
      sum += b;
      break;
    case 1:
      sum += b * 256;
      break;
    case 2:
      sum += b * 65536;
      break;
    default:
      sum += static_cast<int32_t>(static_cast<uint32_t>(b) << 24);
      break;
    }
  }
  return static_cast<int32_t>(sum % 2147483648LL);
}

bool IsLocationErrorCode(uint64_t Code) {
  switch (Code) {
  case 2:
  case 3:
  case 5:
  case 15:
  case 20:
  case 21:
  case 23:
  case 25:
  case 26:
  case 27:
  case 29:
  case 30:
  case 31:
  case 39:
  case 53:
  case 55:
  case 59:
  case 67:
    return true;
  default:
    return false;
  }
}

uint32_t FoldVolumeUUID(const AnsiString& UUID) {
  std::string hex;
  for (char c : UUID)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  if (hex.empty()) return 0;
  if (hex.size() <= 8) return uint32_t(std::strtoul(hex.c_str(), nullptr, 16));
  if (hex.size() <= 16)
    return uint32_t(std::strtoul(hex.substr(hex.size() - 8).c_str(), nullptr, 16));
  uint32_t r = 0;
  // Whole 32-bit words from the left; a shorter last group counts as it is.
  for (size_t i = 0; i < hex.size(); i += 8)
    r ^= uint32_t(std::strtoul(hex.substr(i, 8).c_str(), nullptr, 16));
  return r;
}
