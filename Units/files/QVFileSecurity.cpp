// Owner, group, mode and POSIX ACLs of files and folders (libacl), their
// binary and text forms, comparison and account translation.
#include "QVFileSecurity.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "Basics.h"
#include "Beneath.h"
#include "BasicsPaths.h"
#include "Hex.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "WinErrors.h"

// One list per thread, null until set. MappedAccountName looks names up in it, and its mere
// presence makes TranslateSecurityForTarget translate even between paths of one computer. Nothing
// here frees it.
thread_local TStringList* ThreadSIDMappingList = nullptr;

namespace {

const UnicodeString Dashes(65, u'-');

bool LogOpen() {
  return ThreadRunLogOpen();
}

void LogLine(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadRunLog().Writeln(Line);
}

// Gates the long listings: LogSecurity must be on and the thread's log open. LogLine needs just
// the open log, so error lines appear without the switch.
bool Detailed() {
  return LogSecurity && ThreadRunLogOpen();
}

UnicodeString BoolText(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

// Folds only A to Z, so the result does not depend on the locale: "SRV1" equals "srv1", while
// accented letters of different case stay different.
bool SameTextAscii(const UnicodeString& A, const UnicodeString& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char16_t a = A[i], b = B[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// An empty name stands for this computer, so callers without a computer name can pass an empty
// string and still have ids looked up in the local account database.
bool IsLocalComputer(const UnicodeString& Computer) {
  return Computer.empty() || SameTextAscii(Computer, ComputerName);
}

// Looks an id up in the local account database with the reentrant calls, whose strings live in buf
// and are therefore decoded before the return. Name is left as it was when the id is unknown or
// its record does not fit into 16384 bytes.
bool NameOfId(bool IsGroup, uint32_t Id, UnicodeString& Name) {
  std::vector<char> buf(16384);
  if (IsGroup) {
    group gr{};
    group* r = nullptr;
    if (getgrgid_r(static_cast<gid_t>(Id), &gr, buf.data(), buf.size(), &r) == 0 && r) {
      Name = UTF8Decode(r->gr_name);
      return true;
    }
    return false;
  }
  passwd pw{};
  passwd* r = nullptr;
  if (getpwuid_r(static_cast<uid_t>(Id), &pw, buf.data(), buf.size(), &r) == 0 && r) {
    Name = UTF8Decode(r->pw_name);
    return true;
  }
  return false;
}

// Builds a SID even for an id without an account: Name then stays empty and the number alone
// identifies it, which EqualSid and AccountNameOfSID allow for.
TAccountSID SidOf(bool IsGroup, uint32_t Id) {
  TAccountSID s;
  s.IsGroup = IsGroup;
  s.Id = Id;
  NameOfId(IsGroup, Id, s.Name);
  return s;
}

// A drive, share, server or file-system root: the Linux "/" and the
// Windows-form texts the file layer may still meet.
bool IsRootPathText(const UnicodeString& Path) {
  if (Path.empty()) return false;
  UnicodeString p = Path;
  if (p == u"/") return true;
  // A drive counts with or without its delimiter, as in "C:" and "C:\"; a path such as "C:\a" has
  // four characters and fails the size test.
  if (p.size() <= 3 && p.size() >= 2 && p[1] == u':' &&
      (p.size() == 2 || p[2] == u'\\' || p[2] == u'/'))
    return true;
  if (p.size() > 2 && p[0] == u'\\' && p[1] == u'\\') {
    while (!p.empty() && p.back() == u'\\')
      p.pop_back();
    // Counts the separators after the leading two: "\\srv" has none and "\\srv\share" has one, so
    // both are roots, while "\\srv\share\dir" has two and is not.
    size_t n = std::count(p.begin() + 2, p.end(), u'\\');
    return n <= 1;
  }
  return false;
}

// Leaves out "/" and drives, which IsRootPathText accepts as well; WriteToPath makes entries
// explicit and protected for the "\\" forms alone.
bool IsShareOrServerRoot(const UnicodeString& Path) {
  return Path.size() > 2 && Path[0] == u'\\' && Path[1] == u'\\' && IsRootPathText(Path);
}

// Shows only the three low bits, so mask 5 gives "r-x". ParsePerms reads the same three places
// back.
UnicodeString PermText(uint32_t Mask) {
  UnicodeString s = u"---";
  if (Mask & ACE_PERM_READ) s[0] = u'r';
  if (Mask & ACE_PERM_WRITE) s[1] = u'w';
  if (Mask & ACE_PERM_EXECUTE) s[2] = u'x';
  return s;
}

// Seven digits hold a whole st_mode: a regular file with rw-r--r-- is octal 100644 and prints as
// "0100644", which SecurityFromText parses back in base 8.
UnicodeString OctText(uint32_t V) {
  char buf[16];
  snprintf(buf, sizeof buf, "%07o", V);
  return UTF8Decode(buf);
}

bool SameTrusteeTag(const TQVAce& A, const TQVAce& B) {
  return A.Tag == B.Tag;
}

// Same account entry by id (or the same tag for the entries without an
// account).
bool SameSidOfAce(const TQVAce& A, const TQVAce& B) {
  if (A.Tag != B.Tag) return false;
  // Owner, owning group, mask and other entries name no account, so an equal tag already makes
  // them the same.
  if (!A.HasAccountSid()) return true;
  return EqualSid(A.Sid, B.Sid);
}

// ---- libacl ----

uint32_t PermsOfEntry(acl_entry_t E) {
  acl_permset_t ps;
  if (acl_get_permset(E, &ps) != 0) return 0;
  uint32_t m = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) m |= ACE_PERM_READ;
  if (acl_get_perm(ps, ACL_WRITE) == 1) m |= ACE_PERM_WRITE;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) m |= ACE_PERM_EXECUTE;
  return m;
}

// Appends the entries of one POSIX ACL; errno kept on failure.
bool AppendAclEntries(acl_t Acl, uint8_t Flags, std::vector<TQVAce>& Out) {
  acl_entry_t e;
  for (int r = acl_get_entry(Acl, ACL_FIRST_ENTRY, &e); r == 1;
       r = acl_get_entry(Acl, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) return false;
    TQVAce a;
    a.AceType = ACCESS_ALLOWED_ACE_TYPE;
    a.AceFlags = Flags;
    a.Tag = static_cast<uint16_t>(tag);
    a.Mask = PermsOfEntry(e);
    // Only named users and groups carry a qualifier, a pointer to their id. acl_get_qualifier
    // returns allocated memory, which is freed here once the id has been copied out.
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(e);
      if (!q) return false;
      uint32_t id = tag == ACL_USER ? static_cast<uint32_t>(*static_cast<uid_t*>(q))
                                    : static_cast<uint32_t>(*static_cast<gid_t*>(q));
      acl_free(q);
      a.Sid = SidOf(tag == ACL_GROUP, id);
    }
    Out.push_back(std::move(a));
  }
  return true;
}

// Expresses a plain mode as the three mandatory ACL entries: 0750 gives the owner mask 7, the
// owning group mask 5 and others mask 0. ReadPosixAcls uses it where the file system has no ACLs,
// and TakeOwnershipTemporarily starts from it with mode 0.
void MinimalEntriesFromMode(mode_t Mode, std::vector<TQVAce>& Out) {
  TQVAce u, g, o;
  u.Tag = ACE_TAG_USER_OBJ;
  u.Mask = (Mode >> 6) & 7;
  g.Tag = ACE_TAG_GROUP_OBJ;
  g.Mask = (Mode >> 3) & 7;
  o.Tag = ACE_TAG_OTHER;
  o.Mask = Mode & 7;
  Out.push_back(u);
  Out.push_back(g);
  Out.push_back(o);
}

// The access ACL and, for a folder, the default ACL; 0 or a Windows error.
uint32_t ReadPosixAcls(const std::string& P, const struct stat& St, TQVAcl& Out) {
  acl_t a = acl_get_file(P.c_str(), ACL_TYPE_ACCESS);
  if (!a) {
    // Only a file system without ACL support falls back to the mode; other errors, such as a
    // missing file or denied access, are reported.
    if (errno != ENOTSUP && errno != ENOSYS) return WinErrorFromErrno(errno);
    MinimalEntriesFromMode(St.st_mode, Out.Entries); // no ACLs on this file system
    return 0;
  }
  bool ok = AppendAclEntries(a, 0, Out.Entries);
  // errno is taken before acl_free, which may change it. Should it be 0 after a failed read,
  // EINVAL takes its place so that the failure is not passed on as error 0.
  int err = errno;
  acl_free(a);
  if (!ok) return WinErrorFromErrno(err ? err : EINVAL);
  // Only folders have a default ACL, the entries that new items inside them start with. They join
  // the same list, told apart by the flags passed here, and BuildPosixAcl separates the two kinds
  // again when writing.
  if (S_ISDIR(St.st_mode)) {
    acl_t d = acl_get_file(P.c_str(), ACL_TYPE_DEFAULT);
    if (d) {
      ok = AppendAclEntries(d, DEFAULT_ACL_ENTRY_FLAGS, Out.Entries);
      err = errno;
      acl_free(d);
      if (!ok) return WinErrorFromErrno(err ? err : EINVAL);
    } else if (errno != ENOTSUP && errno != ENOSYS && errno != ENODATA) {
      return WinErrorFromErrno(errno);
    }
  }
  return 0;
}

// A libacl list of the entries that are (or are not) default entries;
// nullptr with errno on failure.
acl_t BuildPosixAcl(const TQVAcl& Src, bool Default) {
  int n = 0;
  for (const TQVAce& a : Src.Entries)
    if (a.IsDefault() == Default) ++n;
  acl_t acl = acl_init(n > 0 ? n : 1);
  if (!acl) return nullptr;
  for (const TQVAce& a : Src.Entries) {
    if (a.IsDefault() != Default) continue;
    if (a.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      acl_free(acl);
      errno = ENOTSUP; // POSIX ACLs only grant
      return nullptr;
    }
    acl_entry_t e;
    // acl_create_entry may move the list to new memory, which is why it takes the address of acl;
    // a copy of the pointer made earlier could be stale afterwards.
    if (acl_create_entry(&acl, &e) != 0 ||
        acl_set_tag_type(e, static_cast<acl_tag_t>(a.Tag)) != 0) {
      // The error is saved around acl_free, since the callers turn errno into their result.
      int err = errno;
      acl_free(acl);
      errno = err;
      return nullptr;
    }
    if (a.HasAccountSid()) {
      // uid_t and gid_t are both 32-bit unsigned numbers on Linux, so one variable serves named
      // users and named groups.
      uid_t id = static_cast<uid_t>(a.Sid.Id);
      if (acl_set_qualifier(e, &id) != 0) {
        int err = errno;
        acl_free(acl);
        errno = err;
        return nullptr;
      }
    }
    acl_permset_t ps;
    acl_get_permset(e, &ps);
    acl_clear_perms(ps);
    if (a.Mask & ACE_PERM_READ) acl_add_perm(ps, ACL_READ);
    if (a.Mask & ACE_PERM_WRITE) acl_add_perm(ps, ACL_WRITE);
    if (a.Mask & ACE_PERM_EXECUTE) acl_add_perm(ps, ACL_EXECUTE);
    acl_set_permset(e, ps);
  }
  // acl_valid demands one entry each for owner, owning group and others, a mask as soon as a named
  // entry exists, and no account twice. A list that breaks this ends here as EINVAL, before it
  // reaches a file.
  if (acl_valid(acl) != 0) {
    acl_free(acl);
    errno = EINVAL;
    return nullptr;
  }
  return acl;
}

// True when the mode bits can express the whole access list. WritePosixAcls asks this before it
// falls back to chmod, because named entries and a mask would be lost there. Default entries are
// not looked at.
bool IsMinimalAccessList(const TQVAcl& Src) {
  for (const TQVAce& a : Src.Entries)
    if (!a.IsDefault() &&
        (a.Tag == ACE_TAG_USER || a.Tag == ACE_TAG_GROUP || a.Tag == ACE_TAG_MASK))
      return false;
  return true;
}

// Access ACL, the default ACL of a folder (removed when the list has none)
// and the setuid, setgid and sticky bits of Mode (0: unknown, left).
uint32_t WritePosixAcls(const std::string& Path, const TQVAcl& Src, uint32_t Mode) {
  // The entry itself, reached without following links below a side's base;
  // every change below goes to that inode through its /proc name.
  const TUniqueFd Entry(BeneathOpen(Path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!Entry.Valid()) return WinErrorFromErrno(errno);
  struct stat st {};
  if (fstat(Entry.Get(), &st) != 0) return WinErrorFromErrno(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_NOT_SUPPORTED; // a link has no permissions of its own
  // An O_PATH descriptor only names the file and cannot serve fchmod or reading and writing, so
  // the path under /proc/self/fd leads the calls below to the same inode, even if Path is renamed
  // meanwhile.
  const std::string P = "/proc/self/fd/" + std::to_string(Entry.Get());
  // The access list is built before anything changes, so entries that POSIX cannot hold leave the
  // file untouched.
  acl_t a = BuildPosixAcl(Src, false);
  if (!a) return WinErrorFromErrno(errno);
  int r = acl_set_file(P.c_str(), ACL_TYPE_ACCESS, a);
  int err = errno;
  acl_free(a);
  if (r != 0) {
    // Goes on to chmod only when the file system lacks ACLs and the list fits into a mode; with a
    // named entry the error is returned instead of dropping that entry silently.
    if ((err != ENOTSUP && err != ENOSYS) || !IsMinimalAccessList(Src))
      return WinErrorFromErrno(err);
    // No ACLs on this file system: the three entries are the mode.
    mode_t m = st.st_mode & 07000;
    // Adds the masks to the kept setuid, setgid and sticky bits: masks 6, 4 and 0 on a file of
    // mode 02755 give 02000 | 0600 | 0040 = 02640.
    for (const TQVAce& e : Src.Entries) {
      if (e.IsDefault()) continue;
      if (e.Tag == ACE_TAG_USER_OBJ) m |= (e.Mask & 7) << 6;
      if (e.Tag == ACE_TAG_GROUP_OBJ) m |= (e.Mask & 7) << 3;
      if (e.Tag == ACE_TAG_OTHER) m |= e.Mask & 7;
    }
    if (chmod(P.c_str(), m) != 0) return WinErrorFromErrno(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    bool hasDefault = std::any_of(Src.Entries.begin(), Src.Entries.end(),
                                  [](const TQVAce& e) { return e.IsDefault(); });
    if (hasDefault) {
      acl_t d = BuildPosixAcl(Src, true);
      if (!d) return WinErrorFromErrno(errno);
      r = acl_set_file(P.c_str(), ACL_TYPE_DEFAULT, d);
      err = errno;
      acl_free(d);
      if (r != 0) return WinErrorFromErrno(err);
    } else if (acl_delete_def_file(P.c_str()) != 0 && errno != ENOTSUP && errno != ENOSYS &&
               errno != ENODATA) {
      return WinErrorFromErrno(errno);
    }
  }
  if (Mode != 0) {
    // The mode is read again because setting the ACL may have changed its low nine bits. Those
    // stay, and only the special bits come from Mode: 0750 now and 0102755 in Mode give 0750 |
    // 02000 = 02750.
    struct stat now {};
    if (stat(P.c_str(), &now) != 0) return WinErrorFromErrno(errno);
    if ((now.st_mode & 07000) != (Mode & 07000) &&
        chmod(P.c_str(), (now.st_mode & 0777) | (Mode & 07000)) != 0)
      return WinErrorFromErrno(errno);
  }
  return 0;
}

// ---- binary payload ----

constexpr uint32_t PayloadMagic = 0x314C5651; // "QVL1"
// Magic and mode, four bytes each. The first part of a record therefore starts at 8 at the
// earliest, which the loader checks.
constexpr size_t PayloadHeaderSize = 8;
// Kind, a zero byte, a two-byte name length and a four-byte id; the name follows in UTF-8 without
// a terminator.
constexpr size_t SidHeaderSize = 8;
// Revision 1 and a zero byte, then total size, entry count and a zero word of two bytes each.
constexpr size_t AclHeaderSize = 8;
// Type, flags, two-byte size, four-byte mask, two-byte tag and a zero word. A SID record follows
// each, so the smallest entry takes 12 + 8 = 20 bytes.
constexpr size_t AceHeaderSize = 12;
// Writer and reader share this limit and the next one; raising them on one side alone would
// produce payloads that the other side refuses.
constexpr size_t MaxNameBytes = 1024;
constexpr size_t MaxAclEntries = 1024;

void Put8(TBytes& B, uint8_t V) {
  B.push_back(V);
}
void Put16(TBytes& B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
// Least significant byte first, whatever the processor: 0x01020304 is stored as 04 03 02 01, and
// Get32 puts it together the same way.
void Put32(TBytes& B, uint32_t V) {
  for (int i = 0; i < 4; ++i)
    B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
// Overwrites two bytes that already stand in B. A size is known only after the contents are
// appended, so PutAcl writes 0 first and patches it through here.
void Set16(TBytes& B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}
uint16_t Get16(const uint8_t* P) {
  return static_cast<uint16_t>(P[0] | (P[1] << 8));
}
uint32_t Get32(const uint8_t* P) {
  // Each byte is widened before the shift; a byte of 0x80 or more shifted by 24 as a signed int
  // would not fit.
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}

// Appends one SID record, or nothing when the name is refused. A null Sid gives the empty record
// of kind 0, with id 0 and no name, that ReadSid expects for entries without an account.
bool PutSid(TBytes& B, uint8_t Kind, const TAccountSID* Sid) {
  std::string name = Sid ? UTF8Encode(Sid->Name) : std::string();
  if (name.size() > MaxNameBytes) return false;
  // A name the reader refuses would make a record that never loads again.
  if (!name.empty() &&
      (!IsValidUTF8(name.data(), name.size()) || name.find('\0') != std::string::npos))
    return false;
  Put8(B, Kind);
  Put8(B, 0);
  Put16(B, static_cast<uint16_t>(name.size()));
  Put32(B, Sid ? Sid->Id : 0);
  B.insert(B.end(), name.begin(), name.end());
  return true;
}

// Appends the ACL after what B already holds. On failure a part of it may stand in B, so the
// caller must discard the buffer, as MakeSecurityRecTransportable does.
bool PutAcl(TBytes& B, const TQVAcl& Acl) {
  if (Acl.Entries.size() > MaxAclEntries) return false;
  const size_t start = B.size();
  Put8(B, 1);
  Put8(B, 0);
  Put16(B, 0); // size, set below
  Put16(B, static_cast<uint16_t>(Acl.Entries.size()));
  Put16(B, 0);
  for (const TQVAce& a : Acl.Entries) {
    // The same bounds as in ReadAcl: grants only, the five low flag bits and the three permission
    // bits. Anything else could be written but not loaded again.
    if (a.AceType != ACCESS_ALLOWED_ACE_TYPE || (a.AceFlags & ~0x1F) || a.Mask > 7) return false;
    const size_t at = B.size();
    Put8(B, a.AceType);
    Put8(B, a.AceFlags);
    Put16(B, 0);
    Put32(B, a.Mask);
    Put16(B, a.Tag);
    Put16(B, 0);
    // The kind must agree with the tag, since ReadAcl refuses a mismatch: 1 for a named user, 2
    // for a named group, 0 for the rest.
    uint8_t kind = a.Tag == ACE_TAG_USER ? 1 : a.Tag == ACE_TAG_GROUP ? 2 : 0;
    if (!PutSid(B, kind, kind ? &a.Sid : nullptr)) return false;
    Set16(B, at + 2, static_cast<uint16_t>(B.size() - at));
  }
  // The size field has two bytes, so long names can exhaust it well below the entry limit: an
  // entry with a 1024-byte name takes 1044 bytes, 62 of them and the header make 64736, and a 63rd
  // no longer fits.
  if (B.size() - start > 0xFFFF) return false;
  Set16(B, start + 2, static_cast<uint16_t>(B.size() - start));
  return true;
}

// Every read is checked against End; Why names the first fault.
struct TPayloadReader {
  const uint8_t* Data;
  size_t Size;
  const char* Why = "";

  bool Fail(const char* W) {
    Why = W;
    return false;
  }

  // Reads the record at At, which must end by End. The bounds are tested by subtraction after At >
  // End is ruled out, so a huge offset cannot wrap around. Used returns the full length of the
  // record, with which ReadAcl checks the size of the entry.
  bool ReadSid(size_t At, size_t End, uint8_t& Kind, TAccountSID& Sid, size_t& Used) {
    if (At > End || End - At < SidHeaderSize) return Fail("SID outside the data");
    Kind = Data[At];
    if (Kind > 2) return Fail("unknown SID kind");
    if (Data[At + 1] != 0) return Fail("SID reserved byte set");
    const size_t n = Get16(Data + At + 2);
    if (n > MaxNameBytes) return Fail("account name too long");
    if (End - At - SidHeaderSize < n) return Fail("account name outside the data");
    const char* name = reinterpret_cast<const char*>(Data + At + SidHeaderSize);
    if (n > 0 && (!IsValidUTF8(name, n) || memchr(name, 0, n)))
      return Fail("account name is not UTF-8");
    Sid.IsGroup = Kind == 2;
    Sid.Id = Get32(Data + At + 4);
    Sid.Name = n ? UTF8Decode(std::string(name, n)) : UnicodeString();
    // An entry without an account thus has exactly one encoding, all zero.
    if (Kind == 0 && (Sid.Id != 0 || n != 0)) return Fail("empty SID with contents");
    Used = SidHeaderSize + n;
    return true;
  }

  // Walks the entries with pos never beyond end, which keeps end - pos from wrapping. Sizes must
  // fit exactly, each SID filling its entry and the entries filling the ACL, so stray bytes are
  // refused. Entries read before a failure remain in Acl; the caller must drop the list then.
  bool ReadAcl(size_t At, TQVAcl& Acl) {
    if (At > Size || Size - At < AclHeaderSize) return Fail("ACL outside the data");
    if (Data[At] != 1 || Data[At + 1] != 0) return Fail("unknown ACL revision");
    const size_t aclSize = Get16(Data + At + 2);
    const size_t count = Get16(Data + At + 4);
    if (aclSize < AclHeaderSize || aclSize > Size - At) return Fail("ACL size outside the data");
    if (count > MaxAclEntries) return Fail("too many entries");
    const size_t end = At + aclSize;
    size_t pos = At + AclHeaderSize;
    for (size_t i = 0; i < count; ++i) {
      if (end - pos < AceHeaderSize + SidHeaderSize) return Fail("entry outside the ACL");
      TQVAce a;
      a.AceType = Data[pos];
      a.AceFlags = Data[pos + 1];
      const size_t aceSize = Get16(Data + pos + 2);
      a.Mask = Get32(Data + pos + 4);
      a.Tag = Get16(Data + pos + 8);
      // An entry has at least 20 bytes, so pos moves forward in each round, and the second test
      // keeps it from passing end.
      if (aceSize < AceHeaderSize + SidHeaderSize || aceSize > end - pos)
        return Fail("entry size outside the ACL");
      if (a.AceType != ACCESS_ALLOWED_ACE_TYPE) return Fail("entry type not carried");
      if (a.AceFlags & ~0x1F) return Fail("unknown entry flags");
      if (a.Mask > 7) return Fail("unknown permission bits");
      if (a.Tag != ACE_TAG_USER_OBJ && a.Tag != ACE_TAG_USER && a.Tag != ACE_TAG_GROUP_OBJ &&
          a.Tag != ACE_TAG_GROUP && a.Tag != ACE_TAG_MASK && a.Tag != ACE_TAG_OTHER)
        return Fail("unknown entry tag");
      uint8_t kind = 0;
      size_t used = 0;
      if (!ReadSid(pos + AceHeaderSize, pos + aceSize, kind, a.Sid, used)) return false;
      if (AceHeaderSize + used != aceSize) return Fail("entry size does not match its SID");
      const uint8_t want = a.Tag == ACE_TAG_USER ? 1 : a.Tag == ACE_TAG_GROUP ? 2 : 0;
      if (kind != want) return Fail("entry SID kind does not match its tag");
      if (!a.HasAccountSid()) a.Sid = TAccountSID{};
      Acl.Entries.push_back(std::move(a));
      pos += aceSize;
    }
    if (pos != end) return Fail("ACL size does not match its entries");
    return true;
  }
};

bool OffsetAbsent(int32_t Ofs) {
  return Ofs == -1;
}

// ---- text form helpers ----

UnicodeString EscapeName(const UnicodeString& N) {
  UnicodeString r;
  for (char16_t c : N) {
    // These characters have a meaning in the text form: ':' parts fields, '=' stands before the id
    // and line ends part entries. '%' must be escaped too, or the result could not be read back.
    // All are below 0x80, so one byte holds each: "a:b" becomes "a%3Ab".
    if (c == u'%' || c == u':' || c == u'=' || c == u'\n' || c == u'\r') {
      r += u'%';
      r += ByteToHexText(static_cast<uint8_t>(c));
    } else {
      r += c;
    }
  }
  return r;
}

// Reverses EscapeName and refuses a '%' without two hex digits after it. In "a%3Ab" the digits
// give 3 * 16 + 10 = 58, the colon. When false is returned, Out may hold the start of the name.
bool UnescapeName(const UnicodeString& S, UnicodeString& Out) {
  Out.clear();
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] != u'%') {
      Out += S[i];
      continue;
    }
    // The index test comes first, so a '%' in one of the last two places reads nothing beyond the
    // text.
    const int h = i + 2 < S.size() ? HexDigitValue(S[i + 1]) : -1;
    const int l = h >= 0 ? HexDigitValue(S[i + 2]) : -1;
    if (l < 0) return false;
    Out += static_cast<char16_t>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Parses digits in a base up to 16 and refuses values beyond 32 bits. The longest value that fits
// is octal 37777777777 with 11 digits. The range test inside the loop stops long before the 64-bit
// sum could overflow. An empty text, a sign or a space fails.
bool ParseUInt(const UnicodeString& S, uint32_t Base, uint32_t& V) {
  if (S.empty() || S.size() > 11) return false;
  uint64_t v = 0;
  for (char16_t c : S) {
    const int d = HexDigitValue(c);
    if (d < 0 || static_cast<uint32_t>(d) >= Base) return false;
    v = v * Base + static_cast<uint32_t>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  V = static_cast<uint32_t>(v);
  return true;
}

// "name=id" (name may be empty).
bool ParseSidText(const UnicodeString& S, bool IsGroup, TAccountSID& Sid) {
  // EscapeName turns a '=' inside a name into %3D, so the last '=' is the one before the id;
  // "=1001" is an id without a name.
  size_t eq = S.rfind(u'=');
  if (eq == UnicodeString::npos) return false;
  Sid.IsGroup = IsGroup;
  return UnescapeName(S.substr(0, eq), Sid.Name) && ParseUInt(S.substr(eq + 1), 10, Sid.Id);
}

UnicodeString SidTextForm(const TAccountSID& Sid) {
  return EscapeName(Sid.Name) + u"=" + UIntToStr(Sid.Id);
}

// Keeps empty fields, because they carry meaning: "user::rwx" gives "user", an empty field and
// "rwx", and the empty one marks the owner entry. Colons inside names arrive escaped and do not
// split.
std::vector<UnicodeString> SplitColon(const UnicodeString& S) {
  std::vector<UnicodeString> r(1);
  for (char16_t c : S) {
    if (c == u':')
      r.emplace_back();
    else
      r.back() += c;
  }
  return r;
}

// Strict about place and letter: "r-x" gives read and execute, while "rx-" and "RWX" fail. M may
// be partly filled after a failure.
bool ParsePerms(const UnicodeString& S, uint32_t& M) {
  if (S.size() != 3) return false;
  M = 0;
  if (S[0] == u'r')
    M |= ACE_PERM_READ;
  else if (S[0] != u'-')
    return false;
  if (S[1] == u'w')
    M |= ACE_PERM_WRITE;
  else if (S[1] != u'-')
    return false;
  if (S[2] == u'x')
    M |= ACE_PERM_EXECUTE;
  else if (S[2] != u'-')
    return false;
  return true;
}

// Named and unnamed entries share a word; the account field of the text tells them apart. Null for
// an unknown tag, for which SecurityToText writes the number instead.
const char16_t* TagWord(uint16_t Tag) {
  switch (Tag) {
  case ACE_TAG_USER_OBJ:
  case ACE_TAG_USER:
    return u"user";
  case ACE_TAG_GROUP_OBJ:
  case ACE_TAG_GROUP:
    return u"group";
  case ACE_TAG_MASK:
    return u"mask";
  case ACE_TAG_OTHER:
    return u"other";
  }
  return nullptr;
}

void RemoveAt(TQVAcl& Acl, size_t I) {
  Acl.Entries.erase(Acl.Entries.begin() + static_cast<std::ptrdiff_t>(I));
}

// Strips the trailing delimiters but keeps roots whole: "/a/b//" becomes "/a/b", while "/" and
// "C:\" stay as they are.
UnicodeString ExcludeTrailingDelim(const UnicodeString& P) {
  UnicodeString r = P;
  while (r.size() > 1 && (r.back() == u'/' || r.back() == u'\\') &&
         !(r.size() == 3 && r[1] == u':'))
    r.pop_back();
  return r;
}

// The parent folder, or empty when Folder is its own parent.
UnicodeString ParentFolderOf(const UnicodeString& Folder) {
  UnicodeString parent = ExcludeTrailingDelim(ExtractFilePathAny(Folder));
  // The empty result tells MakeFolderPermissionsWriteable to climb no further; returning Folder
  // itself would make it call itself on the same path again.
  if (parent.empty() || parent == Folder) return UnicodeString();
  return parent;
}

} // namespace

// ===========================================================================
// Names and texts

bool EqualSid(const TAccountSID& A, const TAccountSID& B) {
  // Ids are numbered per computer: two SIDs that carry different names are
  // different accounts even under one id.
  return A.IsGroup == B.IsGroup && A.Id == B.Id &&
         (A.Name.empty() || B.Name.empty() || A.Name == B.Name);
}

// Returns the account's name, or an empty one with LastAccountLookupError set when neither the
// local database nor the SID has it. A SID with id 1001 and name "old", whose local account is now
// called "new", gives "new" for this computer and "old" for another.
UnicodeString AccountNameOfSID(const TAccountSID* Sid, const UnicodeString& Computer,
                               UnicodeString& Domain) {
  if (!Sid) return u"(nil)";
  // Linux accounts carry no domain: names match across computers. Here the
  // account database names the id (an account may have been renamed since
  // the SID was read); elsewhere the SID's own name stands for it.
  UnicodeString name;
  if (IsLocalComputer(Computer) && NameOfId(Sid->IsGroup, Sid->Id, name)) {
    Domain.clear();
    return name;
  }
  if (!Sid->Name.empty()) {
    Domain.clear();
    return Sid->Name;
  }
  LastAccountLookupError = ERROR_NONE_MAPPED;
  return UnicodeString();
}

// Without a known name the result is a single backslash, which CompareOwner and CompareGroup do
// not accept as proof of equality. The long form adds the size of the SID's payload record: the
// name "bob" makes 8 + 3 = 11 bytes.
UnicodeString SIDText(const TAccountSID* Sid, const UnicodeString& Computer, bool Long) {
  if (!Sid) return Long ? UnicodeString(u"\\(nil) (nil)") : UnicodeString(u"\\(nil)");
  UnicodeString domain;
  UnicodeString name = AccountNameOfSID(Sid, Computer, domain);
  UnicodeString r = name.empty() ? UnicodeString(u"\\") : domain + u"\\" + name;
  if (Long)
    r += u"  (valid=1, length=" + UIntToStr(SidHeaderSize + UTF8Encode(Sid->Name).size()) + u")";
  return r;
}

// Entries without an account get fixed texts that do not depend on the computer, so the keys of
// ACEKeyText match for them across computers.
UnicodeString ACESIDText(const TQVAce& Ace, const UnicodeString& Computer, bool Long) {
  if (Ace.HasAccountSid()) return SIDText(&Ace.Sid, Computer, Long);
  UnicodeString r;
  switch (Ace.Tag) {
  case ACE_TAG_USER_OBJ:
    r = u"\\OWNER@";
    break;
  case ACE_TAG_GROUP_OBJ:
    r = u"\\GROUP@";
    break;
  case ACE_TAG_MASK:
    r = u"\\MASK@";
    break;
  case ACE_TAG_OTHER:
    r = u"\\EVERYONE@";
    break;
  default:
    r = u"\\";
  }
  if (Long) r += u"  (valid=1, length=" + UIntToStr(SidHeaderSize) + u")";
  return r;
}

// Makes the text by which the set and text comparisons recognise an entry: type, trustee, mask
// and, if asked, flags. The inherited bit is taken out of the flags, so an inherited entry and the
// same explicit one share a key. Accounts appear by name, so their ids may differ between
// computers.
UnicodeString ACEKeyText(const TQVAce& Ace, const UnicodeString& Computer, bool WithFlags) {
  UnicodeString r;
  bool known = Ace.AceType == ACCESS_ALLOWED_ACE_TYPE || Ace.AceType == ACCESS_DENIED_ACE_TYPE;
  if (known)
    r = (Ace.AceType == ACCESS_ALLOWED_ACE_TYPE ? u"ALL:" : u"DEN:") +
        ACESIDText(Ace, Computer, false);
  else
    r = u"UNKNOWN ACE TYPE " + IntToStr(Ace.AceType);
  r += u",M" + LongToHexText(known ? Ace.Mask : 0);
  if (WithFlags) r += u",F" + ByteToHexText(static_cast<uint8_t>(Ace.AceFlags & ~INHERITED_ACE));
  return r;
}

// The prefix is ten characters wide either way, so the entries of a listing line up. Unlike
// ACEKeyText this is for the log only and shows the flags in full.
UnicodeString ACEText(const TQVAce& Ace, const UnicodeString& Computer) {
  UnicodeString r =
      (Ace.AceFlags & INHERITED_ACE) ? UnicodeString(u"INHERITED ") : UnicodeString(10, u' ');
  bool known = Ace.AceType == ACCESS_ALLOWED_ACE_TYPE || Ace.AceType == ACCESS_DENIED_ACE_TYPE;
  if (known)
    r += (Ace.AceType == ACCESS_ALLOWED_ACE_TYPE ? u"ALLOW " : u"DENY ") +
         ACESIDText(Ace, Computer, true);
  else
    r += u"UNKNOWN ACE TYPE " + IntToStr(Ace.AceType);
  r += u" Access Mask: " + LongToHexText(known ? Ace.Mask : 0) + u" ACE Flags: " +
       ByteToHexText(Ace.AceFlags);
  return r;
}

// ===========================================================================
// Lists

uint32_t ACLEntryCount(const TQVAcl* Acl) {
  // The last error separates the two meanings of a returned 0: it stays 0 for an empty list and
  // becomes ERROR_INVALID_PARAMETER for a null one. RemoveInvalidACEs relies on that.
  SetLastError(0);
  if (!Acl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<uint32_t>(Acl->Entries.size());
}

namespace {

// Whether the entry's account exists in this computer's account database, so
// that the entry can be written here. A SID that carries a name is known by
// that name (of its own kind), and then stands for the id the name has here;
// the id it had elsewhere would name another account or none. A SID without
// a name is known by its id.
bool KnownHere(TQVAce& Ace) {
  TAccountSID& Sid = Ace.Sid;
  if (Sid.Name.empty()) {
    UnicodeString name;
    return NameOfId(Sid.IsGroup, Sid.Id, name);
  }
  const std::optional<TAccountSID> found =
      SIDOfAccountNameOfKind(UnicodeString(), Sid.Name, UnicodeString(), Sid.IsGroup);
  if (!found) return false;
  // The entry itself is changed here: a SID "web" that had id 1001 elsewhere gets 1005 if that is
  // the id of "web" on this computer.
  Sid.Id = found->Id;
  return true;
}

} // namespace

// Removes account entries that cannot be written on this computer. Entries are judged only when
// CheckSIDs is set, and those that stay may get a new id through KnownHere. A null list is caught
// by the last-error test.
void RemoveInvalidACEs(TQVAcl* Acl, const UnicodeString& Computer, bool CheckSIDs) {
  uint32_t n = ACLEntryCount(Acl);
  if (GetLastError() != 0) return;
  int removed = 0;
  // Runs from the end, so that erasing an entry shifts only those already checked.
  for (size_t i = n; i-- > 0;) {
    const TQVAce& a = Acl->Entries[i];
    bool typed = a.AceType == ACCESS_ALLOWED_ACE_TYPE || a.AceType == ACCESS_DENIED_ACE_TYPE;
    bool invalid = false;
    if (typed && CheckSIDs && a.HasAccountSid()) {
      UnicodeString domain;
      // The name is resolved first; KnownHere, which may change the id, runs only when that
      // succeeded.
      invalid = AccountNameOfSID(&a.Sid, Computer, domain).empty() || !KnownHere(Acl->Entries[i]);
    }
    if (invalid) {
      RemoveAt(*Acl, i);
      ++removed;
    }
  }
  if (removed > 0) LogLine(u"Number of invalid entries removed from ACL: " + IntToStr(removed));
}

void LogACL(const TQVAcl* Acl, const UnicodeString& Computer, const UnicodeString& Title) {
  if (!Detailed()) return;
  LogLine(u"");
  LogLine(Dashes);
  LogLine(u"ACL Listing: " + Title + u" computer name: " + Computer);
  if (!Acl) {
    LogLine(u"ACL is nil.");
    LogLine(Dashes);
    return;
  }
  uint32_t n = ACLEntryCount(Acl);
  for (uint32_t i = 0; i < n; ++i)
    LogLine(IntToStr(i) + u": " + ACEText(Acl->Entries[i], Computer));
  LogLine(Dashes);
  LogLine(u"");
  LogLine(u"");
}

// For each entry of Reference, keeps one equal entry of Target and deletes the others. The scan
// from the end keeps the last: with Target x, y, x and Reference x, index 2 stays, index 0 goes
// and 1 is returned. Repeated entries that Reference lacks stay, and lists of more than 1000
// entries are left alone.
int RemoveDuplicateACEs(TQVAcl* Target, const TQVAcl* Reference) {
  if (!Target || !Reference || Target->Entries.empty() || Reference->Entries.empty() ||
      Target->Entries.size() > 1000 || Reference->Entries.size() > 1000)
    return 0;
  // Flags other than "default entry" are not compared; the default bit is,
  // since it says which POSIX list the entry belongs to.
  auto equal = [](const TQVAce& A, const TQVAce& B) {
    if (A.AceType != B.AceType) return false;
    if (A.IsDefault() != B.IsDefault()) return false;
    return SameSidOfAce(A, B) && A.Mask == B.Mask;
  };
  int removed = 0;
  for (const TQVAce& ref : Reference->Entries) {
    bool kept = false;
    for (size_t i = Target->Entries.size(); i-- > 0;) {
      if (!equal(Target->Entries[i], ref)) continue;
      if (!kept) {
        kept = true;
      } else {
        RemoveAt(*Target, i);
        ++removed;
      }
    }
  }
  return removed;
}

// ===========================================================================
// The object

void QVFileSecurityObject::Init() {
  *this = QVFileSecurityObject();
}

void QVFileSecurityObject::Clear() {
  Init();
}

// Reads through stat, which follows a link. After a failure, descriptor is false and no part is
// present, while path, computer and lastError are set. The ACL goes into a local list first, so a
// half-read one never reaches dacl.
bool QVFileSecurityObject::ReadFromPath(const UnicodeString& Path, uint32_t Parts,
                                        bool LogOnError) {
  path = Path;
  owner.reset();
  group.reset();
  dacl.reset();
  sacl.reset();
  descriptor = false;
  partsRead = 0;
  mode = 0;
  control = 0;
  const std::string p = Native(Path);
  struct stat st {};
  uint32_t err = 0;
  TQVAcl list;
  if (stat(p.c_str(), &st) != 0)
    err = WinErrorFromErrno(errno);
  else if (Parts & DACL_SECURITY_INFORMATION)
    err = ReadPosixAcls(p, st, list);
  lastError = err;
  if (err != 0) {
    if (LogOnError) {
      // This one entry keeps its CR LF between its two lines.
      LogLine(u"Unable to read security information for item " + Path + sCRLF + u"Error Code = " +
              UIntToStr(err) + u" Message = " + ErrorMessageText(err));
    }
  } else {
    // No system access list on Linux: a read holds at most owner, group and DACL.
    partsRead = Parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                         DACL_SECURITY_INFORMATION);
    // WriteToPath and MakeSecurityRecTransportable refuse an object without this mark.
    descriptor = true;
    // The whole st_mode, file type included; WritePosixAcls and CompareDACL use only the bits
    // 07000 of it.
    mode = static_cast<uint32_t>(st.st_mode);
    control = SE_SELF_RELATIVE;
    if (Parts & OWNER_SECURITY_INFORMATION) owner = SidOf(false, st.st_uid);
    if (Parts & GROUP_SECURITY_INFORMATION) group = SidOf(true, st.st_gid);
    if (Parts & DACL_SECURITY_INFORMATION) {
      dacl = std::move(list);
      control |= SE_DACL_PRESENT;
    }
  }
  computer = GetComputerOfPath(Path);
  if (err == 0) RemoveInvalidEntries(false);
  return err == 0;
}

// Asks for all four parts quietly and, if that fails, for owner, group and DACL (1 + 2 + 4 = 7)
// with logging, so one unreadable item leaves one log entry.
bool QVFileSecurityObject::LoadFromPath(const UnicodeString& Path) {
  if (ReadFromPath(Path, 15, false)) return true;
  return ReadFromPath(Path, 7, true);
}

// Clears the inherited mark, so that the entries count as the item's own. With Protect, control
// also records that the lists are cut off from the parent's, which WriteToPath turns into its
// protection flags.
void QVFileSecurityObject::MakeEntriesExplicit(bool Protect) {
  if (dacl) {
    for (TQVAce& a : dacl->Entries)
      a.AceFlags &= static_cast<uint8_t>(~INHERITED_ACE);
    if (Protect) control |= SE_DACL_PROTECTED;
  }
  if (sacl) {
    for (TQVAce& a : sacl->Entries)
      a.AceFlags &= static_cast<uint8_t>(~INHERITED_ACE);
    if (Protect) control |= SE_SACL_PROTECTED;
  }
}

void QVFileSecurityObject::RemoveInvalidEntries(bool CheckSIDs) {
  if (dacl && (partsRead & DACL_SECURITY_INFORMATION))
    RemoveInvalidACEs(Dacl(), computer, CheckSIDs);
}

namespace {

// One write attempt: parts whose value is missing are dropped; owner and
// group with one chown first (a chown by root clears setuid and setgid),
// then the ACLs and mode bits. 0 or the Windows error of the first failure.
uint32_t WriteAttempt(const QVFileSecurityObject& O, const UnicodeString& Path, uint32_t Flags,
                      bool WithLog) {
  // A part without a value must be dropped before the code below reads it, since owner, group and
  // dacl may be empty.
  if (!O.dacl) Flags &= ~DACL_SECURITY_INFORMATION;
  if (!O.sacl) Flags &= ~SACL_SECURITY_INFORMATION;
  if (!O.owner) Flags &= ~OWNER_SECURITY_INFORMATION;
  if (!O.group) Flags &= ~GROUP_SECURITY_INFORMATION;
  const std::string p = Native(Path);
  uint32_t err = 0;
  if (Flags & SACL_SECURITY_INFORMATION) err = ERROR_NOT_SUPPORTED; // no SACL on Linux
  if (!err && (Flags & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))) {
    // An id of -1 tells chown to leave that part alone, so one call serves owner, group or both.
    uid_t u = (Flags & OWNER_SECURITY_INFORMATION) ? static_cast<uid_t>(O.owner->Id)
                                                   : static_cast<uid_t>(-1);
    gid_t g = (Flags & GROUP_SECURITY_INFORMATION) ? static_cast<gid_t>(O.group->Id)
                                                   : static_cast<gid_t>(-1);
    if (BeneathChown(p, u, g) != 0) err = WinErrorFromErrno(errno);
  }
  if (!err && (Flags & DACL_SECURITY_INFORMATION)) err = WritePosixAcls(p, *O.dacl, O.mode);
  if (WithLog && Detailed())
    LogLine(u"Wrote security to " + Path +
            (err ? u": " + UIntToStr(err) + u" " + ErrorMessageText(err) : UnicodeString()));
  return err;
}

// Errors that ownership may cure; they make WriteToPath take ownership and, failing that, write
// the parts one by one.
bool IsDeniedError(uint32_t E) {
  return E == ERROR_PRIVILEGE_NOT_HELD || E == 1307 || E == ERROR_ACCESS_DENIED;
}

} // namespace

// Round 0 writes all wanted parts together. If access is denied and TakeOwnershipTemporarily
// succeeds, round 1 repeats the write with owner, group and DACL. If it is still denied, each part
// is tried alone, so that whatever is permitted gets applied. Entries made explicit or removed on
// the way stay so in this object.
bool QVFileSecurityObject::WriteToPath(const UnicodeString& Path, uint32_t Parts,
                                       bool RemoveInvalidSIDs,
                                       bool CopyInheritedAsExplicitIfNecessary) {
  UnicodeString target = Path;
  if (!descriptor) {
    LogLine(u"ERROR writing security to " + target);
    LogLine(u"No security descriptor loaded.");
    lastError = ERROR_INVALID_SECURITY_DESCR;
    return false;
  }
  if (IsShareOrServerRoot(target)) MakeEntriesExplicit(true);
  if (RemoveInvalidSIDs) RemoveInvalidEntries(true);
  uint32_t parts = Parts;
  uint32_t flags = 0;
  for (int round = 0;; ++round) {
    if (Detailed()) LogACL(Dacl(), computer, u"Trying to write security to " + target);
    // With none of the four parts asked for, the call succeeds without touching the target.
    if ((parts & 15) == 0) return true;
    // Built anew in each round, because parts may have grown after ownership was taken.
    flags = parts;
    if ((parts & DACL_SECURITY_INFORMATION) && (control & SE_DACL_PROTECTED))
      flags |= PROTECTED_DACL_SECURITY_INFORMATION;
    else
      flags |= UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (parts & SACL_SECURITY_INFORMATION) {
      if (sacl)
        flags |= (control & SE_SACL_PROTECTED) ? PROTECTED_SACL_SECURITY_INFORMATION
                                               : UNPROTECTED_SACL_SECURITY_INFORMATION;
      else
        flags &= ~SACL_SECURITY_INFORMATION;
    }
    lastError = WriteAttempt(*this, target, flags, true);
    // Drive letters mapped to shares do not exist on Linux: no retry over a
    // UNC form.
    if (!IsDeniedError(lastError)) break;
    if (round == 0 && TakeOwnershipTemporarily(target, nullptr, nullptr)) {
      // Taking ownership replaced the owner and the access list, so the next round must write them
      // back even if the caller asked for less, for example just the group: 2 | 7 = 7.
      parts |= 7;
      continue;
    }
    struct TPart {
      uint32_t Bit;
      const char16_t* Done;
      const char16_t* Failed;
    };
    static const TPart Each[] = {
        {DACL_SECURITY_INFORMATION, u"Wrote DACL to ", u"Could not write DACL to "},
        {SACL_SECURITY_INFORMATION, u"Wrote SACL to ", u"Could not write SACL to "},
        {GROUP_SECURITY_INFORMATION, u"Wrote group setting to ",
         u"Could not write group setting to "},
        {OWNER_SECURITY_INFORMATION, u"Wrote owner setting to ",
         u"Could not write owner setting to "},
    };
    for (const TPart& e : Each) {
      if (!(flags & e.Bit)) continue;
      // Keeps the protection flags in the top four bits and adds a single part.
      uint32_t one = (flags & 0xF0000000u) | e.Bit;
      lastError = WriteAttempt(*this, target, one, false);
      if (lastError == 0)
        LogLine(e.Done + target);
      else
        LogLine(e.Failed + target + u": " + ErrorMessageText(lastError));
    }
    break;
  }
  bool result = lastError == 0;
  if (!result) {
    LogLine(u"FEHLER beim Schreiben der Sicherheitseinstellungen auf " + target);
    LogLine(u"Fehlernummer " + UIntToStr(lastError) + u" Meldung = " + ErrorMessageText(lastError));
  }
  if (CopyInheritedAsExplicitIfNecessary)
    result = WriteMissingInheritedAsExplicit(target, parts, RemoveInvalidSIDs);
  if (result && Detailed()) LogSecurityOfPath(target, u"Wrote security settings to " + target);
  if (result && removeDuplicatesAfterWrite && dacl && (flags & DACL_SECURITY_INFORMATION))
    RemoveDuplicatesAtPath(target, parts);
  return result;
}

// Reads the target back and looks for inherited entries of this object that are absent there, as
// happens when the new parent does not hand them down. They are marked explicit and everything is
// written once more. The keys leave flags out, so an entry that arrived as an explicit one counts
// as present.
bool QVFileSecurityObject::WriteMissingInheritedAsExplicit(const UnicodeString& Path,
                                                           uint32_t Parts, bool RemoveInvalidSIDs) {
  QVFileSecurityObject now;
  now.LoadFromPath(Path);
  if (Detailed())
    LogACL(now.Dacl(), now.computer, u"Checking to make missing inherited ACLs explicit");
  std::set<UnicodeString> keys;
  if (now.dacl)
    for (const TQVAce& a : now.dacl->Entries)
      keys.insert(ACEKeyText(a, UnicodeString(), false));
  int changed = 0;
  if (dacl) {
    // Entries are only changed, not erased, so the set of keys read from the target stays valid
    // for the whole walk.
    for (size_t i = dacl->Entries.size(); i-- > 0;) {
      TQVAce& a = dacl->Entries[i];
      if (!(a.AceFlags & INHERITED_ACE) || keys.count(ACEKeyText(a, computer, false))) continue;
      a.AceFlags &= static_cast<uint8_t>(~INHERITED_ACE);
      LogLine(u"Made explicit: " + ACEText(a, computer));
      ++changed;
    }
  }
  if (changed == 0) return true;
  LogLine(u"Writing to " + Path + u" again after making an ACL entry explicit.");
  // The last argument is false, so the second write does not come back here and the recursion ends
  // after one level.
  return WriteToPath(Path, Parts, RemoveInvalidSIDs, false);
}

// Looks at what the target holds now, with this object's list as the reference, and rewrites it
// only if one of these entries stands there more than once.
void QVFileSecurityObject::RemoveDuplicatesAtPath(const UnicodeString& Path, uint32_t Parts) {
  QVFileSecurityObject at;
  if (!at.LoadFromPath(Path)) return;
  if (RemoveDuplicateACEs(at.Dacl(), Dacl()) > 0) at.WriteToPath(Path, Parts, false, false);
}

void LogSecurityOfPath(const UnicodeString& Path, const UnicodeString& Title) {
  QVFileSecurityObject o;
  o.LoadFromPath(Path);
  LogACL(o.Dacl(), o.computer, Title);
}

// ===========================================================================
// Transportable form

bool MakeSecurityRecTransportable(const QVFileSecurityObject& Object,
                                  TTransportableSecurityRec& Rec, TBytes& Data) {
  // Offset -1 marks an absent part; the record starts with all four absent and each part written
  // fills in its own.
  Rec = TTransportableSecurityRec{-1, -1, -1, -1, 0, 0, 0, 0};
  Data.clear();
  // Every failure leaves empty data and a record without parts, so a half-built payload cannot be
  // passed on.
  auto fail = [&] {
    Data.clear();
    Rec = TTransportableSecurityRec{-1, -1, -1, -1, 0, 0, 0, 0};
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  };
  // The payload has no place for a SACL, so an object that holds one is refused rather than
  // shortened.
  if (!Object.descriptor || Object.sacl) return fail();
  Put32(Data, PayloadMagic);
  Put32(Data, Object.mode);
  if (Object.owner) {
    // Parts follow each other without padding: the owner record starts at 8, and with the name
    // "bob" it takes 8 + 3 = 11 bytes, so the group record starts at 19.
    Rec.ofs_sidOwner = static_cast<int32_t>(Data.size());
    if (!PutSid(Data, 1, &*Object.owner) || Object.owner->IsGroup) return fail();
  }
  if (Object.group) {
    Rec.ofs_sidGroup = static_cast<int32_t>(Data.size());
    if (!PutSid(Data, 2, &*Object.group) || !Object.group->IsGroup) return fail();
  }
  if (Object.dacl) {
    Rec.ofs_Dacl = static_cast<int32_t>(Data.size());
    if (!PutAcl(Data, *Object.dacl)) return fail();
  }
  Rec.SecurityDescriptorControl = Object.control;
  Rec.DataSize = static_cast<uint32_t>(Data.size());
  return true;
}

// Reads the parts into o, which replaces Object only after every check has passed; after a failure
// Object is empty except for path and lastError. Available is the number of bytes really there,
// Rec.DataSize the number claimed.
bool LoadSecurityFromTransportable(QVFileSecurityObject& Object,
                                   const TTransportableSecurityRec& Rec, const uint8_t* Data,
                                   size_t Available, const UnicodeString& Path) {
  Object.Init();
  Object.path = Path;
  TPayloadReader r{Data, Rec.DataSize};
  auto bad = [&](const char* Why) {
    Object.Init();
    Object.path = Path;
    Object.lastError = ERROR_INVALID_SECURITY_DESCR;
    LogLine(u"Invalid security data for " + Path + u": " + UTF8Decode(Why));
    return false;
  };
  const size_t size = Rec.DataSize;
  // Must come before the first read, because the reader r was set up with the claimed size and
  // checks against that alone.
  if (!Data || size > Available) return bad("data shorter than its size");
  if (size < PayloadHeaderSize || Get32(Data) != PayloadMagic) return bad("not a security payload");
  // Accepts -1 or a start from 8 up to size - 1; other negative numbers fail. Whether a part also
  // ends within the data is checked by ReadSid and ReadAcl.
  auto offsetOk = [&](int32_t Ofs) {
    return OffsetAbsent(Ofs) ||
           (Ofs >= static_cast<int32_t>(PayloadHeaderSize) && static_cast<size_t>(Ofs) < size);
  };
  if (!offsetOk(Rec.ofs_sidOwner) || !offsetOk(Rec.ofs_sidGroup) || !offsetOk(Rec.ofs_Dacl))
    return bad("offset outside the data");
  if (!OffsetAbsent(Rec.ofs_Sacl)) return bad("system access list not carried");
  QVFileSecurityObject o;
  o.path = Path;
  o.mode = Get32(Data + 4);
  o.control = Rec.SecurityDescriptorControl;
  size_t used = 0;
  uint8_t kind = 0;
  if (!OffsetAbsent(Rec.ofs_sidOwner)) {
    TAccountSID s;
    if (!r.ReadSid(static_cast<size_t>(Rec.ofs_sidOwner), size, kind, s, used)) return bad(r.Why);
    // The record's own kind must confirm its role, or the number of a group could end up as the
    // owner's user id.
    if (kind != 1) return bad("owner is not a user");
    o.owner = s;
    o.partsRead |= OWNER_SECURITY_INFORMATION;
  }
  if (!OffsetAbsent(Rec.ofs_sidGroup)) {
    TAccountSID s;
    if (!r.ReadSid(static_cast<size_t>(Rec.ofs_sidGroup), size, kind, s, used)) return bad(r.Why);
    if (kind != 2) return bad("group is not a group");
    o.group = s;
    o.partsRead |= GROUP_SECURITY_INFORMATION;
  }
  if (!OffsetAbsent(Rec.ofs_Dacl)) {
    TQVAcl acl;
    if (!r.ReadAcl(static_cast<size_t>(Rec.ofs_Dacl), acl)) return bad(r.Why);
    o.dacl = std::move(acl);
    o.partsRead |= DACL_SECURITY_INFORMATION;
  }
  o.descriptor = true;
  Object = std::move(o);
  if (Detailed())
    LogLine(u"Using security info from portable format for " + Path + u" gotwhat=" +
            UIntToStr(Object.partsRead));
  return true;
}

bool LoadSecurityFromTransportable(QVFileSecurityObject& Object,
                                   const TTransportableSecurityRecWithData& Rec,
                                   const UnicodeString& Path) {
  return LoadSecurityFromTransportable(Object, Rec.Meta, Rec.Data.data(), Rec.Data.size(), Path);
}

// ===========================================================================
// Text form

UnicodeString SecurityToText(const QVFileSecurityObject& Object) {
  // SecurityFromText requires this line and compares it with the parts it actually finds.
  UnicodeString t = u"# parts: " + UIntToStr(Object.partsRead) + u"\n";
  if (Object.owner) t += u"# owner: " + SidTextForm(*Object.owner) + u"\n";
  if (Object.group) t += u"# group: " + SidTextForm(*Object.group) + u"\n";
  t += u"# mode: " + OctText(Object.mode) + u"\n";
  t += u"# control: " + WordToHexText(Object.control) + u"\n";
  if (Object.dacl) {
    t += u"# dacl\n";
    // One line per entry: an optional type, an optional "default", the word, the account, the
    // permissions and optional flags. A default entry for the group staff with id 50 reads
    // "default:group:staff=50:r-x", the owner's entry "user::rwx".
    for (const TQVAce& a : Object.dacl->Entries) {
      const char16_t* w = TagWord(a.Tag);
      UnicodeString line;
      if (a.AceType != ACCESS_ALLOWED_ACE_TYPE) line += u"type" + IntToStr(a.AceType) + u":";
      if (a.IsDefault()) line += u"default:";
      line += w ? UnicodeString(w) : u"tag" + IntToStr(a.Tag);
      line += u":";
      if (a.HasAccountSid()) line += SidTextForm(a.Sid);
      line += u":" + PermText(a.Mask);
      const uint8_t plain = a.IsDefault() ? DEFAULT_ACL_ENTRY_FLAGS : 0;
      // Flags are written only when the words before do not imply them: 0 for an access entry,
      // DEFAULT_ACL_ENTRY_FLAGS for a default one. An inherited access entry gets the extra field
      // this way.
      if (a.AceFlags != plain || a.Mask > 7) line += u":F" + ByteToHexText(a.AceFlags);
      t += line + u"\n";
    }
  }
  return t;
}

// Reads the form of SecurityToText line by line into o and hands it to Object only when every line
// was valid; after a failure Object holds just path and lastError.
bool SecurityFromText(QVFileSecurityObject& Object, const UnicodeString& Text,
                      const UnicodeString& Path) {
  QVFileSecurityObject o;
  o.path = Path;
  bool hasParts = false;
  auto bad = [&] {
    Object.Init();
    Object.path = Path;
    Object.lastError = ERROR_INVALID_SECURITY_DESCR;
    return false;
  };
  size_t start = 0;
  // The last line may lack its line end: start then becomes Text.size() + 1, which ends the loop.
  // Empty lines are passed over.
  while (start <= Text.size()) {
    size_t nl = Text.find(u'\n', start);
    UnicodeString line =
        Text.substr(start, nl == UnicodeString::npos ? UnicodeString::npos : nl - start);
    start = nl == UnicodeString::npos ? Text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    if (line.empty()) continue;
    auto value = [&](const char16_t* Key, UnicodeString& V) {
      UnicodeString k = Key;
      if (line.compare(0, k.size(), k) != 0) return false;
      V = line.substr(k.size());
      return true;
    };
    UnicodeString v;
    if (value(u"# parts: ", v)) {
      if (!ParseUInt(v, 10, o.partsRead) || o.partsRead > 15) return bad();
      hasParts = true;
    } else if (value(u"# owner: ", v)) {
      TAccountSID s;
      if (!ParseSidText(v, false, s)) return bad();
      o.owner = s;
    } else if (value(u"# group: ", v)) {
      TAccountSID s;
      if (!ParseSidText(v, true, s)) return bad();
      o.group = s;
    } else if (value(u"# mode: ", v)) {
      if (!ParseUInt(v, 8, o.mode)) return bad();
    } else if (value(u"# control: ", v)) {
      uint32_t c = 0;
      if (!ParseUInt(v, 16, c) || c > 0xFFFF) return bad();
      o.control = static_cast<uint16_t>(c);
    } else if (line == u"# dacl") {
      o.dacl.emplace();
    } else if (line[0] == u'#') {
      // An unknown heading fails the whole text, so its contents are not dropped without notice.
      return bad();
    } else {
      // Entries belong to the list that a "# dacl" line opened; one that stands before it is an
      // error. The line alone, without entries, gives an empty list, which differs from no list.
      if (!o.dacl) return bad();
      std::vector<UnicodeString> f = SplitColon(line);
      TQVAce a;
      size_t i = 0;
      if (i < f.size() && f[i].rfind(u"type", 0) == 0) {
        uint32_t t = 0;
        if (!ParseUInt(f[i].substr(4), 10, t) || t > 255) return bad();
        a.AceType = static_cast<uint8_t>(t);
        ++i;
      }
      if (i < f.size() && f[i] == u"default") {
        a.AceFlags = DEFAULT_ACL_ENTRY_FLAGS;
        ++i;
      }
      // Word, account and permissions must remain, with the flags as an optional fourth.
      // "default:group:staff=50:r-x" splits into four fields, "default" moves i to 1, and 4 - 1 =
      // 3 remain.
      if (f.size() - i != 3 && f.size() - i != 4) return bad();
      const UnicodeString& w = f[i];
      // An empty account field means the file's own user or group: "user::rwx" becomes
      // ACE_TAG_USER_OBJ, "user:bob=1001:rwx" ACE_TAG_USER.
      const bool named = !f[i + 1].empty();
      if (w == u"user")
        a.Tag = named ? ACE_TAG_USER : ACE_TAG_USER_OBJ;
      else if (w == u"group")
        a.Tag = named ? ACE_TAG_GROUP : ACE_TAG_GROUP_OBJ;
      else if (w == u"mask" && !named)
        a.Tag = ACE_TAG_MASK;
      else if (w == u"other" && !named)
        a.Tag = ACE_TAG_OTHER;
      else
        return bad();
      if (named && !ParseSidText(f[i + 1], a.Tag == ACE_TAG_GROUP, a.Sid)) return bad();
      if (!ParsePerms(f[i + 2], a.Mask)) return bad();
      if (f.size() - i == 4) {
        uint32_t fl = 0;
        if (f[i + 3].size() != 3 || f[i + 3][0] != u'F' || !ParseUInt(f[i + 3].substr(1), 16, fl))
          return bad();
        // Replaces the flags set for "default", so the field has to carry the full flag byte. Its
        // two hex digits cannot exceed 255, so the cast loses nothing.
        a.AceFlags = static_cast<uint8_t>(fl);
      }
      o.dacl->Entries.push_back(std::move(a));
    }
  }
  if (!hasParts) return bad();
  // The parts named must be the parts present.
  if (((o.partsRead & OWNER_SECURITY_INFORMATION) != 0) != o.owner.has_value() ||
      ((o.partsRead & GROUP_SECURITY_INFORMATION) != 0) != o.group.has_value() ||
      ((o.partsRead & DACL_SECURITY_INFORMATION) != 0) != o.dacl.has_value() ||
      (o.partsRead & SACL_SECURITY_INFORMATION))
    return bad();
  o.descriptor = true;
  Object = std::move(o);
  return true;
}

// ===========================================================================
// Descriptor-level operations

bool CleanDescriptorDACL(TTransportableSecurityRecWithData* Descriptor) {
  // Unpacks the descriptor, removes the entries of accounts unknown on this computer and packs it
  // again. Descriptor is replaced only at the end, so on false it keeps its old contents; one
  // without a DACL also gives false.
  if (!Descriptor) return false;
  QVFileSecurityObject o;
  if (!LoadSecurityFromTransportable(o, *Descriptor, UnicodeString()) || !o.dacl) return false;
  LogACL(o.Dacl(), UnicodeString(), u"ACL to clean:");
  RemoveInvalidACEs(o.Dacl(), UnicodeString(), true);
  TTransportableSecurityRecWithData out;
  if (!MakeSecurityRecTransportable(o, out.Meta, out.Data)) return false;
  *Descriptor = std::move(out);
  LogACL(o.Dacl(), UnicodeString(), u"Cleaned ACL");
  return true;
}

// Makes root the owner and grants the root group full access on top of BaseACL, or on top of empty
// permissions when that is null. The former state is not remembered here, so the caller must
// already hold the security it wants to write afterwards. Roots, URL paths and entries of SkipList
// are refused.
bool TakeOwnershipTemporarily(const UnicodeString& Path, TStrings* SkipList,
                              const TQVAcl* BaseACL) {
  if (IsRootPathText(Path) || IsURLPath(Path)) return false;
  if (SkipList && SkipList->IndexOf(Path) >= 0) return false;
  // The administrators here: the user root owns the item, the group root
  // (gid 0) gets full rights.
  TQVAcl acl;
  if (BaseACL) {
    acl = *BaseACL;
  } else {
    MinimalEntriesFromMode(0, acl.Entries);
  }
  TQVAce admins;
  admins.Tag = ACE_TAG_GROUP;
  admins.Mask = 7;
  admins.Sid = SidOf(true, 0);
  bool set = false;
  for (TQVAce& a : acl.Entries)
    if (!a.IsDefault() && a.Tag == ACE_TAG_GROUP && a.Sid.Id == 0) {
      // An existing entry for gid 0 is replaced in place, since acl_valid refuses two access
      // entries for one group.
      a = admins;
      set = true;
    }
  if (!set) acl.Entries.insert(acl.Entries.begin(), admins);
  // The mask covers the group class, as setfacl computes it.
  uint32_t maskBits = 0;
  // The mask limits named users and all groups, so a narrower one would cut the rights of the new
  // entry. With a named user at 4, the owning group at 5 and the root group at 7 it becomes 4 | 5
  // | 7 = 7. A list with named entries must have a mask, hence the one added when none is found.
  bool hasMask = false;
  for (const TQVAce& a : acl.Entries)
    if (!a.IsDefault()) {
      if (a.Tag == ACE_TAG_USER || a.Tag == ACE_TAG_GROUP || a.Tag == ACE_TAG_GROUP_OBJ)
        maskBits |= a.Mask;
      if (a.Tag == ACE_TAG_MASK) hasMask = true;
    }
  for (TQVAce& a : acl.Entries)
    if (!a.IsDefault() && a.Tag == ACE_TAG_MASK) a.Mask = maskBits;
  if (!hasMask) {
    TQVAce m;
    m.Tag = ACE_TAG_MASK;
    m.Mask = maskBits;
    acl.Entries.push_back(m);
  }
  LogACL(&acl, UnicodeString(), u"Temporarily adjusting permissions for " + Path + u":");
  const std::string p = Native(Path);
  // Ownership comes first, because changing an ACL takes the owner or a privileged process; -1
  // leaves the group as it is.
  if (BeneathChown(p, 0, static_cast<gid_t>(-1)) != 0) {
    uint32_t e = WinErrorFromErrno(errno);
    SetLastError(e);
    LogLine(u"Could not take ownership of " + Path + u": error " + UIntToStr(e));
    return false;
  }
  // Mode 0 keeps WritePosixAcls from touching setuid, setgid and sticky.
  uint32_t e = WritePosixAcls(p, acl, 0);
  if (e == 0) {
    LogLine(u"Successfully took ownership of " + Path);
    return true;
  }
  SetLastError(e);
  LogLine(u"Could not take ownership of " + Path + u": error " + UIntToStr(e));
  return false;
}

// Tries the folder itself, and when that fails opens up the parent and tries once more with
// Recursive off. A folder in FailedList is not tried again; the list is created at the first
// failure and handed to the caller through the reference. Each folder changed goes into
// ChangedList together with its former security.
bool MakeFolderPermissionsWriteable(const UnicodeString& FolderIn, TStringList* ChangedList,
                                    TThreadsafeStringList*& FailedList, bool Recursive) {
  if (IsRootPathText(FolderIn)) return false;
  UnicodeString folder = ExcludeTrailingDelim(FolderIn);
  if (FailedList && FailedList->IndexOf(folder) >= 0) return false;
  const UnicodeString parent = ParentFolderOf(folder);
  // A missing folder is created once its parent is writable; parents that are missing too are
  // created by the same recursion, from the top down.
  if (!DirectoryExistsLong(folder)) {
    if (!parent.empty() && !MakeFolderPermissionsWriteable(parent, ChangedList, FailedList, true))
      return false;
    return CreateDirectoryLong(folder);
  }
  bool result = false;
  QVFileSecurityObject working;
  bool read = working.LoadFromPath(folder);
  // The folder may be unreadable because of rights missing above it, so the parent is opened up
  // before the second read.
  if (!read && !parent.empty() &&
      MakeFolderPermissionsWriteable(parent, ChangedList, FailedList, true))
    read = working.LoadFromPath(folder);
  if (read) {
    // The security is read before this folder is changed, so that the caller can restore it from
    // ChangedList. release() hands the holder over to that list; in all other cases the unique_ptr
    // frees it.
    auto saved = std::make_unique<TQVFileSecurityHolder>();
    if (saved->Security.LoadFromPath(folder)) {
      result = TakeOwnershipTemporarily(folder, FailedList, working.Dacl());
      if (result) {
        if (ChangedList) ChangedList->AddObject(folder, saved.release());
      } else if (Recursive && !parent.empty() &&
                 MakeFolderPermissionsWriteable(parent, ChangedList, FailedList, true)) {
        // Recursive is false here, so a second failure ends the attempt instead of climbing to the
        // parent again.
        result = MakeFolderPermissionsWriteable(folder, ChangedList, FailedList, false);
      }
    }
  }
  if (!result) {
    if (!FailedList) FailedList = new TThreadsafeStringList();
    FailedList->Add(folder);
  }
  LogLine((result ? u"Successfully MadeFolderPermissionsWriteable of "
                  : u"Could not MakeFolderPermissionsWriteable of ") +
          folder);
  return result;
}

// ===========================================================================
// Comparison

bool QVFileSecurityObject::CompareOwner(const QVFileSecurityObject& Other, bool Strict) const {
  const bool a = partsRead & OWNER_SECURITY_INFORMATION,
             b = Other.partsRead & OWNER_SECURITY_INFORMATION;
  bool result = true;
  // Without Strict, an owner read on only one side counts as equal, as there is nothing to
  // compare.
  if (Strict && a != b) {
    result = false;
  } else if (a && b) {
    const TAccountSID* sa = owner ? &*owner : nullptr;
    const TAccountSID* sb = Other.owner ? &*Other.owner : nullptr;
    // When the SIDs differ, the resolved names decide, since one account may have id 1001 on one
    // computer and 1005 on the other. Two missing owners both read as "\(nil)" and match.
    if (!(sa && sb && EqualSid(*sa, *sb))) {
      UnicodeString ta = SIDText(sa, computer, false), tb = SIDText(sb, Other.computer, false);
      // Two accounts without names are not the same account.
      result = ta == tb && ta != u"\\";
    }
  }
  if (Detailed()) {
    LogLine(u"Owner comparison for " + path + u":");
    LogLine(SIDText(owner ? &*owner : nullptr, computer, true) + u" / " +
            SIDText(Other.owner ? &*Other.owner : nullptr, Other.computer, true) + u" = " +
            BoolText(result));
    LogLine(u"");
  }
  return result;
}

bool QVFileSecurityObject::CompareGroup(const QVFileSecurityObject& Other, bool Strict) const {
  const bool a = partsRead & GROUP_SECURITY_INFORMATION,
             b = Other.partsRead & GROUP_SECURITY_INFORMATION;
  bool result = true;
  if (Strict && a != b) {
    result = false;
  } else if (a && b) {
    if (!group || !Other.group) {
      LogLine(u"Group comparison for " + path + u": at least one item is missing a group.");
      // Decided here because the code below dereferences both groups. Unlike in CompareOwner, two
      // missing groups are equal only without Strict.
      return !Strict;
    }
    if (!EqualSid(*group, *Other.group)) {
      UnicodeString ta = SIDText(&*group, computer, false),
                    tb = SIDText(&*Other.group, Other.computer, false);
      result = ta == tb && ta != u"\\";
    }
  }
  if (Detailed()) {
    LogLine(u"Group comparison for " + path + u":");
    LogLine(SIDText(group ? &*group : nullptr, computer, true) + u" / " +
            SIDText(Other.group ? &*Other.group : nullptr, Other.computer, true) + u" = " +
            BoolText(result));
    LogLine(u"");
  }
  return result;
}

// Other is not const because the text comparison may delete ignored inherited entries from either
// list, so the objects may hold less afterwards. Detail describes the DACL alone and stays 0 when
// one side did not read it.
bool QVFileSecurityObject::CompareDACL(QVFileSecurityObject& Other, bool IsContainer, bool Strict,
                                       bool TextCompare, bool StripUnknownA, bool StripUnknownB,
                                       bool IgnoreExtraInheritedOfA, bool IgnoreExtraInheritedOfB,
                                       uint8_t* Detail) {
  if (Detail) *Detail = 0;
  if (Strict && ((partsRead == 0) != (Other.partsRead == 0))) return false;
  const bool both =
      (partsRead & DACL_SECURITY_INFORMATION) && (Other.partsRead & DACL_SECURITY_INFORMATION);
  bool daclEqual = true;
  if (both)
    daclEqual = CompareACLs(Dacl(), Other.Dacl(), path, IsContainer, computer, Other.computer,
                            TextCompare, StripUnknownA, StripUnknownB, IgnoreExtraInheritedOfA,
                            IgnoreExtraInheritedOfB, Detail);
  // Being cut off from the parent counts only when the inherited entries are left out of the
  // comparison; the text comparison looks at those entries themselves.
  if (daclEqual && !TextCompare && ((control ^ Other.control) & SE_DACL_PROTECTED)) {
    daclEqual = false;
    LogLine(u"Inheritance flag different for " + path + u":");
    LogLine(LongToHexText(control) + u"<>" + LongToHexText(Other.control));
    LogLine(u"");
  }
  // setuid, setgid and sticky go with the permissions.
  if (daclEqual && both && mode && Other.mode && ((mode ^ Other.mode) & 07000)) {
    // A mode of 0 means unknown and is not compared. Modes 0104755 and 0100755 differ in 04000,
    // the setuid bit, so the items differ even when their entries are equal.
    daclEqual = false;
    LogLine(u"Special mode bits different for " + path + u":");
    LogLine(OctText(mode & 07000) + u"<>" + OctText(Other.mode & 07000));
    LogLine(u"");
  }
  bool saclEqual = true;
  if ((partsRead & SACL_SECURITY_INFORMATION) && (Other.partsRead & SACL_SECURITY_INFORMATION))
    saclEqual = CompareACLs(Sacl(), Other.Sacl(), path, IsContainer, computer, Other.computer,
                            TextCompare, StripUnknownA, StripUnknownB, IgnoreExtraInheritedOfA,
                            IgnoreExtraInheritedOfB, nullptr);
  const bool result = daclEqual && saclEqual;
  if (Detailed()) {
    if (result)
      LogLine(UnicodeString(TextCompare ? u"All" : u"Non-inherited") +
              u" entries in ACLs are identical for " + path);
    else
      LogLine(u"ACLs different for " + path);
    LogACL(Dacl(), computer, path);
    LogACL(Other.Dacl(), Other.computer, Other.path);
  }
  return result;
}

// By text, all entries are compared in their order; otherwise only those not inherited, in any
// order. The second way sets Detail to 1 for equal and 2 for different, and the text comparison
// has further values.
bool CompareACLs(TQVAcl* AclA, TQVAcl* AclB, const UnicodeString& Path, bool IsContainer,
                 const UnicodeString& ComputerA, const UnicodeString& ComputerB, bool TextCompare,
                 bool StripUnknownA, bool StripUnknownB, bool IgnoreExtraInheritedOfA,
                 bool IgnoreExtraInheritedOfB, uint8_t* Detail) {
  if (TextCompare)
    return CompareACLsByText(AclA, AclB, ComputerA, ComputerB, Detail, IgnoreExtraInheritedOfA,
                             IgnoreExtraInheritedOfB);
  bool r = CompareExplicitEntries(AclA, AclB, Path, IsContainer, ComputerA, ComputerB,
                                  StripUnknownA, StripUnknownB);
  if (Detail) *Detail = r ? 1 : 2;
  return r;
}

namespace {

// Deletes the inherited entries of From whose key is not among Other's.
void DropExtraInherited(TQVAcl& From, const UnicodeString& CFrom, const TQVAcl& Other,
                        const UnicodeString& COther) {
  std::set<UnicodeString> keys;
  for (const TQVAce& a : Other.Entries)
    keys.insert(ACEKeyText(a, COther, false));
  // Goes from the end, so that erasing does not move entries still to be checked. An inherited
  // entry stays when the other list holds the same key, be it inherited or explicit there.
  for (size_t i = From.Entries.size(); i-- > 0;) {
    const TQVAce& a = From.Entries[i];
    if (!(a.AceFlags & INHERITED_ACE) || keys.count(ACEKeyText(a, CFrom, false))) continue;
    LogLine(u"Ignoring extra inherited ACL from dest: " + ACEText(a, CFrom));
    RemoveAt(From, i);
  }
}

} // namespace

// Compares the lists position by position through their keys, so order matters. Detail gets 0 when
// a list is missing, 1 when no pair differs, 2 when the difference lies outside the inherited
// entries and 3 when the inherited ones differ. What IgnoreA or IgnoreB leaves out is really
// deleted from the list, and IgnoreA goes before IgnoreB.
bool CompareACLsByText(TQVAcl* A, TQVAcl* B, const UnicodeString& ComputerA,
                       const UnicodeString& ComputerB, uint8_t* Detail, bool IgnoreA,
                       bool IgnoreB) {
  if (!A || !B) {
    if (Detail) *Detail = 0;
    return true;
  }
  if (IgnoreA)
    DropExtraInherited(*A, ComputerA, *B, ComputerB);
  else if (IgnoreB)
    DropExtraInherited(*B, ComputerB, *A, ComputerA);
  const size_t nA = A->Entries.size(), nB = B->Entries.size();
  if (nA != nB && !Detail) return false;
  if (nA == 0) {
    if (Detail) *Detail = 1;
    return true;
  }
  bool result = true;
  size_t iA = SIZE_MAX, iB = SIZE_MAX;
  for (size_t i = 0; i < nA && i < nB; ++i) {
    if (ACEKeyText(A->Entries[i], ComputerA, true) == ACEKeyText(B->Entries[i], ComputerB, true))
      continue;
    result = false;
    if (!Detail) break;
    // Notes where each list has its first inherited entry in a differing pair. With Detail the
    // loop therefore goes on after the first difference until both places are known.
    if (iA == SIZE_MAX && (A->Entries[i].AceFlags & INHERITED_ACE)) iA = i;
    if (iB == SIZE_MAX && (B->Entries[i].AceFlags & INHERITED_ACE)) iB = i;
    if (iA != SIZE_MAX && iB != SIZE_MAX) break;
  }
  if (Detail) {
    if (result) {
      *Detail = 1;
    } else {
      // Compares the inherited tails. Let A hold e1, i1, i2 and B hold e1, e2, i1, i2, where i
      // means inherited: pair 1 sets iA = 1, pair 2 sets iB = 2, both tails have 2 entries with
      // equal keys, so only the added e2 differs and Detail becomes 2.
      const size_t restA = iA == SIZE_MAX ? 0 : nA - iA, restB = iB == SIZE_MAX ? 0 : nB - iB;
      if (restA != restB) {
        *Detail = 3;
      } else {
        *Detail = 2;
        if (iA != SIZE_MAX && iB != SIZE_MAX)
          for (size_t k = 0; k < restA; ++k)
            if (ACEKeyText(A->Entries[iA + k], ComputerA, true) !=
                ACEKeyText(B->Entries[iB + k], ComputerB, true)) {
              *Detail = 3;
              break;
            }
      }
    }
  }
  // Once extras are ignored, position and flags stop counting: it is enough that B holds every
  // entry of A.
  if (!result && (IgnoreA || IgnoreB)) result = ACLEntriesContained(A, B, ComputerA, ComputerB);
  return result;
}

// Tests one direction only, A within B, and as a set: flags, order and repeated entries do not
// count, and B may hold more. A missing list counts as contained.
bool ACLEntriesContained(const TQVAcl* A, const TQVAcl* B, const UnicodeString& ComputerA,
                         const UnicodeString& ComputerB) {
  if (!A || !B) return true;
  std::set<UnicodeString> keys;
  for (const TQVAce& b : B->Entries)
    keys.insert(ACEKeyText(b, ComputerB, false));
  for (const TQVAce& a : A->Entries)
    if (!keys.count(ACEKeyText(a, ComputerA, false))) return false;
  return true;
}

namespace {

uint32_t AccessModeOf(const TQVAce& A) {
  return A.AceType == ACCESS_DENIED_ACE_TYPE ? DENY_ACCESS : GRANT_ACCESS;
}

bool TrusteesMatch(const TQVAce& A, const UnicodeString& CA, const TQVAce& B,
                   const UnicodeString& CB) {
  if (!SameTrusteeTag(A, B)) return false;
  if (!A.HasAccountSid()) return true;
  // Equal SIDs need no lookup. Different ones still match when the names that each computer gives
  // them compare equal; an account without a known name matches nothing more.
  if (EqualSid(A.Sid, B.Sid)) return true;
  UnicodeString da, db;
  UnicodeString na = AccountNameOfSID(&A.Sid, CA, da), nb = AccountNameOfSID(&B.Sid, CB, db);
  return !na.empty() && CompareTextLocale(na, nb) == 0;
}

UnicodeString TrusteeText(const TQVAce& A, const UnicodeString& C) {
  return ACESIDText(A, C, true);
}

} // namespace

// Pairs entries by trustee rather than by position. ia and ib hold the positions of the entries
// that are not inherited, and only ib is rearranged, so the lists themselves stay as they are. A
// missing list counts as equal.
bool CompareExplicitEntries(const TQVAcl* A, const TQVAcl* B, const UnicodeString& Path,
                            bool IsContainer, const UnicodeString& ComputerA,
                            const UnicodeString& ComputerB, bool StripUnknownA,
                            bool StripUnknownB) {
  if (!A || !B) return true;
  std::vector<size_t> ia, ib;
  for (size_t i = 0; i < A->Entries.size(); ++i)
    if (!(A->Entries[i].AceFlags & INHERITED_ACE)) ia.push_back(i);
  for (size_t i = 0; i < B->Entries.size(); ++i)
    if (!(B->Entries[i].AceFlags & INHERITED_ACE)) ib.push_back(i);
  auto keepKnown = [](const TQVAcl& L, std::vector<size_t>& Idx, const UnicodeString& C) {
    std::vector<size_t> kept;
    for (size_t i : Idx) {
      const TQVAce& e = L.Entries[i];
      UnicodeString d;
      if (!e.HasAccountSid() || !AccountNameOfSID(&e.Sid, C, d).empty()) kept.push_back(i);
    }
    Idx.swap(kept);
  };
  // Accounts without a known name are left out only when the counts differ, since they may explain
  // the difference; with equal counts they are compared like the others. Entries without an
  // account stay in either case.
  if (ia.size() != ib.size()) {
    if (StripUnknownA) keepKnown(*A, ia, ComputerA);
    if (StripUnknownB) keepKnown(*B, ib, ComputerB);
  }
  if (ia.size() != ib.size()) {
    LogLine(u"Access Control List Different for " + Path + u": " + UIntToStr(ia.size()) + u"<>" +
            UIntToStr(ib.size()) + u" ACL entries.");
    LogACL(A, ComputerA, u"ACL A, " + Path);
    LogACL(B, ComputerB, u"ACL B, " + Path);
    return false;
  }
  bool result = true;
  bool headed = false;
  const size_t n = std::min<size_t>(ia.size(), 10000);
  for (size_t i = 0; i < n; ++i) {
    const TQVAce& a = A->Entries[ia[i]];
    // A trustee often stands twice in a folder's list (access and default
    // entry): the entry of the same kind is looked for first.
    size_t found = SIZE_MAX;
    // Searches from i on, because the places before it are already paired. Pass 0 wants the same
    // default mark, pass 1 takes any entry of the trustee.
    for (int pass = 0; pass < 2 && found == SIZE_MAX; ++pass)
      for (size_t j = i; j < ib.size(); ++j) {
        const TQVAce& b = B->Entries[ib[j]];
        if (TrusteesMatch(a, ComputerA, b, ComputerB) &&
            (pass == 1 || a.IsDefault() == b.IsDefault())) {
          found = j;
          break;
        }
      }
    // The swap brings the partner to place i: with trustees u, g in A and g, u in B, round 0 finds
    // j = 1 and ib turns from 0, 1 into 1, 0. Without a partner, the entry already at i stands in,
    // just for the log.
    if (found != SIZE_MAX && found != i) std::swap(ib[i], ib[found]);
    const TQVAce& b = B->Entries[ib[i]];
    const uint8_t inhA = a.AceFlags & ~INHERITED_ACE, inhB = b.AceFlags & ~INHERITED_ACE;
    // Inheritance flags count for folders alone, since a file hands nothing down.
    const bool differ = found == SIZE_MAX || a.Mask != b.Mask ||
                        AccessModeOf(a) != AccessModeOf(b) || (IsContainer && inhA != inhB);
    if (!differ) continue;
    result = false;
    // The answer is already certain; further rounds only serve the log and are skipped when it is
    // closed.
    if (!LogOpen()) break;
    if (!headed) {
      LogLine(u"Access Control List Different for " + Path + u":");
      headed = true;
    }
    LogLine(u"Entry " + UIntToStr(i + 1) + u" A: " + UIntToStr(a.Mask) + u"/" +
            UIntToStr(AccessModeOf(a)) + u"/" + UIntToStr(inhA) + u" for " +
            TrusteeText(a, ComputerA));
    LogLine(u"        B: " + UIntToStr(b.Mask) + u"/" + UIntToStr(AccessModeOf(b)) + u"/" +
            UIntToStr(inhB) + u" for " + TrusteeText(b, ComputerB));
    LogLine(u"");
  }
  return result;
}

// Compares two packed descriptors by their DACLs; owner and group play no part. True can also mean
// that nothing was compared, as with a missing descriptor, data that does not load or an absent
// DACL. The lists are unpacked copies, so entries deleted by the text comparison remain in the
// descriptors.
bool CompareDescriptorDACLs(const TTransportableSecurityRecWithData* DescriptorA,
                            const TTransportableSecurityRecWithData* DescriptorB,
                            const UnicodeString& Path, const UnicodeString& PathA,
                            const UnicodeString& PathB, bool IsContainer, bool ForceComputerNames,
                            bool TextCompare, bool StripUnknownA, bool StripUnknownB,
                            bool IgnoreExtraInheritedOfA, bool IgnoreExtraInheritedOfB) {
  if (!DescriptorA || !DescriptorB) return true;
  QVFileSecurityObject a, b;
  if (!LoadSecurityFromTransportable(a, *DescriptorA, PathA) || !a.dacl) return true;
  if (!LoadSecurityFromTransportable(b, *DescriptorB, PathB) || !b.dacl) return true;
  UnicodeString ca, cb;
  // Otherwise both names stay empty, and the ids of both sides are resolved in the local account
  // database first.
  if (ForceComputerNames || LogSecurity) {
    ca = GetComputerOfPath(PathA);
    cb = GetComputerOfPath(PathB);
  }
  LogACL(a.Dacl(), ca, u"Left ACL for " + Path);
  LogACL(b.Dacl(), cb, u"Right untranslated ACL for " + Path);
  bool r = CompareACLs(a.Dacl(), b.Dacl(), Path, IsContainer, ca, cb, TextCompare, StripUnknownA,
                       StripUnknownB, IgnoreExtraInheritedOfA, IgnoreExtraInheritedOfB, nullptr);
  if (Detailed()) {
    LogLine(u"Comparison Result: " + BoolText(r));
    LogLine(u"");
  }
  return r;
}

// ===========================================================================
// Translation

std::unique_ptr<TStringList> LoadSIDMappingList(const UnicodeString& FileName) {
  auto list = std::make_unique<TStringList>(true);
  list->SetCaseSensitive(false);
  list->SetDuplicates(dupIgnore);
  list->SetSorted(true);
  std::ifstream f(Native(FileName), std::ios::binary);
  std::string raw;
  // Each line is a name, a comma and its replacement, split at the first comma, so the replacement
  // may contain more. Lines without a comma or a name are skipped, and a file that cannot be
  // opened gives an empty list.
  while (std::getline(f, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    UnicodeString line = UTF8DecodeLenient(raw);
    size_t comma = line.find(u',');
    if (comma == UnicodeString::npos || comma == 0) continue;
    UnicodeString name = line.substr(0, comma);
    int idx = 0;
    // The first line for a name wins, whatever the case of its letters. Checking first also avoids
    // creating an object for an entry that the list would ignore.
    if (list->Find(name, idx)) continue;
    list->AddObject(name, new TUnicodeStringObject(line.substr(comma + 1)));
  }
  return list;
}

// Returns the name itself when there is no list, no entry or no text attached to it, so the caller
// recognises a mapping by the changed name.
UnicodeString MappedAccountName(const UnicodeString& Name) {
  TStringList* l = ThreadSIDMappingList;
  int idx = 0;
  if (!l) return Name;
  // Find needs a sorted list, so one that is not sorted is searched with IndexOf instead.
  if (l->Sorted() ? !l->Find(Name, idx) : (idx = l->IndexOf(Name)) < 0) return Name;
  auto* o = dynamic_cast<TUnicodeStringObject*>(l->Objects(idx));
  return o ? o->Data : Name;
}

// Goes from the id to the name on the source computer, through the thread's mapping, and from that
// name to the id on the target. With "web" as 1001 there and 1005 here, the id becomes 1005. When
// either lookup fails the SID stays unchanged and only the log tells.
void TranslateSID(TAccountSID& Sid, const UnicodeString& FromComputer,
                  const UnicodeString& ToComputer, const UnicodeString& TargetDomain) {
  UnicodeString domain;
  UnicodeString name = AccountNameOfSID(&Sid, FromComputer, domain);
  if (name.empty()) {
    LogLine(u"Not translated SID for unknown account name " + SIDText(&Sid, FromComputer, true) +
            u" for PC " + ToComputer + u", from domain " + domain + u" to domain " + TargetDomain);
    LogLine(ErrorMessageText(LastAccountLookupError));
    return;
  }
  UnicodeString mapped = MappedAccountName(name);
  if (mapped != name) {
    LogLine(u"Mapped " + name + u" to " + mapped);
    name = mapped;
  }
  // Looks for an account of the same kind only, because a user and a group may share a name.
  std::optional<TAccountSID> found =
      SIDOfAccountNameOfKind(TargetDomain, name, ToComputer, Sid.IsGroup);
  if (!found) {
    LogLine(u"Not translated SID " + SIDText(&Sid, FromComputer, true) + u" for PC " + ToComputer +
            u", from domain " + domain + u" to domain " + TargetDomain);
    LogLine(ErrorMessageText(LastAccountLookupError));
    return;
  }
  if (Detailed())
    LogLine(u"Translated SID " + name + u" from " + FromComputer + u" to " + ToComputer + u": " +
            SIDText(&Sid, FromComputer, true) + u" to " + SIDText(&*found, ToComputer, true) +
            u", equal=" + BoolText(EqualSid(Sid, *found)));
  Sid = *found;
}

void TranslateACESID(TQVAce& Ace, const UnicodeString& FromComputer,
                     const UnicodeString& ToComputer, const UnicodeString& TargetDomain) {
  if (Ace.AceType != ACCESS_ALLOWED_ACE_TYPE && Ace.AceType != ACCESS_DENIED_ACE_TYPE) return;
  // Owner, owning group, mask and other entries mean the same on every computer and need no
  // translation.
  if (!Ace.HasAccountSid()) return;
  TranslateSID(Ace.Sid, FromComputer, ToComputer, TargetDomain);
}

bool TranslateSecurityForTarget(QVFileSecurityObject& Object, const UnicodeString& TargetPath,
                                const UnicodeString& TargetDomain) {
  const UnicodeString target = GetComputerOfPath(TargetPath);
  // Within one computer, with neither a domain nor a mapping list, the ids already fit and no
  // account is looked up.
  if (target != Object.computer || !TargetDomain.empty() || ThreadSIDMappingList) {
    if (Object.owner && (Object.partsRead & OWNER_SECURITY_INFORMATION))
      TranslateSID(*Object.owner, Object.computer, target, TargetDomain);
    if (Object.group && (Object.partsRead & GROUP_SECURITY_INFORMATION))
      TranslateSID(*Object.group, Object.computer, target, TargetDomain);
    if (Object.dacl && (Object.partsRead & DACL_SECURITY_INFORMATION))
      for (TQVAce& a : Object.dacl->Entries)
        TranslateACESID(a, Object.computer, target, TargetDomain);
  }
  // True in all cases: an account without a counterpart is logged by TranslateSID and keeps its
  // id.
  return true;
}

// Translates the DACL entries inside a packed descriptor; owner and group are carried over as they
// are. The result is packed into out and takes the place of Descriptor only when that worked, so
// false leaves the descriptor unchanged.
bool TranslateDescriptorDACL(TTransportableSecurityRecWithData* Descriptor,
                             const UnicodeString& Path, const UnicodeString& FromComputer,
                             const UnicodeString& ToComputer, const UnicodeString& Domain) {
  if (!Descriptor) return false;
  QVFileSecurityObject o;
  if (!LoadSecurityFromTransportable(o, *Descriptor, Path) || !o.dacl) return false;
  LogACL(o.Dacl(), FromComputer, u"ACL to translate for " + Path);
  // An entry that cannot be translated stays in the list with its old id, so the number of entries
  // does not change here.
  for (TQVAce& a : o.dacl->Entries)
    TranslateACESID(a, FromComputer, ToComputer, Domain);
  TTransportableSecurityRecWithData out;
  if (!MakeSecurityRecTransportable(o, out.Meta, out.Data)) return false;
  *Descriptor = std::move(out);
  LogACL(o.Dacl(), ToComputer, u"Translated ACL for " + Path);
  return true;
}
