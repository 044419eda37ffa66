// Security of files and folders: owner, group and permissions, kept in a
// value object, written to other paths, carried in a position-independent
// binary form and in a text form, compared, and translated for another
// computer or domain.
//
// The Linux facts behind the Windows model:
//   owner / group    the file's uid and gid as account "SIDs" (TAccountSID,
//                    QVSecurityUtils.h), named through NSS.
//   DACL             the POSIX access ACL, followed (for folders) by the
//                    entries of the default ACL. Access entries have flags
//                    0; default entries carry DEFAULT_ACL_ENTRY_FLAGS
//                    (object inherit, container inherit, inherit only), the
//                    way an inheritable-only entry looks on Windows. POSIX
//                    entries only grant (type ACCESS_ALLOWED_ACE_TYPE); the
//                    mask is the rwx bits (4 read, 2 write, 1 execute).
//                    Entries are never inherited on Linux: a read never sets
//                    INHERITED_ACE.
//   mode             st_mode (type bits and 07777) goes with the DACL part:
//                    setuid, setgid and sticky travel with the permissions.
//   SACL             does not exist: a read never holds one (partsRead has
//                    at most the bits 1, 2 and 4).
//   control          SE_SELF_RELATIVE | SE_DACL_PRESENT from a read; the
//                    protection bits are carried and compared but Linux has
//                    no inheritance to protect from.
// Accounts are local (NSS): "another computer" cannot be asked, so a SID
// carries the name it had where it was read, and that name stands for it on
// other computers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Classes.h"
#include "QVNiftyClasses.h"
#include "QVSecurityUtils.h"
#include "SysUtils.h"

class TThreadsafeStringList;

// ---------------------------------------------------------------------------
// Constants

// Security-information bits: which parts an object holds or a write sets.
constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;
constexpr uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000u;
constexpr uint32_t PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000u;
constexpr uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000u;
constexpr uint32_t UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000u;

// Control word bits.
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

// Entry types and flags.
constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;
constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr uint8_t INHERIT_ONLY_ACE = 0x08;
constexpr uint8_t INHERITED_ACE = 0x10;
constexpr uint8_t DEFAULT_ACL_ENTRY_FLAGS =
    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

// POSIX entry tags (the values libacl uses).
constexpr uint16_t ACE_TAG_USER_OBJ = 0x01;
constexpr uint16_t ACE_TAG_USER = 0x02;
constexpr uint16_t ACE_TAG_GROUP_OBJ = 0x04;
constexpr uint16_t ACE_TAG_GROUP = 0x08;
constexpr uint16_t ACE_TAG_MASK = 0x10;
constexpr uint16_t ACE_TAG_OTHER = 0x20;

// Access mask bits of an entry.
constexpr uint32_t ACE_PERM_EXECUTE = 1;
constexpr uint32_t ACE_PERM_WRITE = 2;
constexpr uint32_t ACE_PERM_READ = 4;

// Bad security data (a stored or received record that does not parse).
constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;

// Access modes of an explicit entry (CompareExplicitEntries).
constexpr uint32_t GRANT_ACCESS = 1;
constexpr uint32_t SET_ACCESS = 2;
constexpr uint32_t DENY_ACCESS = 3;

// ---------------------------------------------------------------------------
// Entries and lists

struct TQVAce {
  uint8_t AceType = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t AceFlags = 0;
  uint32_t Mask = 0; // rwx bits
  uint16_t Tag = 0;  // ACE_TAG_*
  TAccountSID Sid;   // the qualifier of ACE_TAG_USER and ACE_TAG_GROUP entries
  bool IsDefault() const { return (AceFlags & INHERIT_ONLY_ACE) != 0; }
  // USER or GROUP: the entry names an account; the others stand for the
  // file's owner, its group, the mask or everyone else.
  bool HasAccountSid() const { return Tag == ACE_TAG_USER || Tag == ACE_TAG_GROUP; }
};

struct TQVAcl {
  std::vector<TQVAce> Entries;
};

// ---------------------------------------------------------------------------
// Transportable form
//
// TTransportableSecurityRec is the 30-byte wire header (little-endian); the
// DataSize bytes after it are the Linux security payload below. Offsets are
// counted from the start of the payload, -1 for an absent part.
//
// Payload (all integers little-endian):
//   0   4  magic "QVL1"
//   4   4  mode: st_mode of the item (type bits and 07777)
//   ... parts, each at the offset the header gives:
//   SID record (owner, group; also inside entries), 8 + n bytes:
//     0 1 kind: 0 none (entry tags other than USER/GROUP), 1 user, 2 group
//     1 1 reserved, 0
//     2 2 n: length of the account name in UTF-8 bytes (at most 1024)
//     4 4 uid or gid
//     8 n account name on the computer it was read on (may be empty)
//   ACL record (DACL; a SACL offset must be -1), 8 bytes + entries:
//     0 1 revision, 1
//     1 1 reserved, 0
//     2 2 AclSize: bytes of the whole ACL record
//     4 2 entry count (at most 1024)
//     6 2 reserved, 0
//   entry, 12 bytes + its SID record:
//     0 1 type (ACCESS_ALLOWED_ACE_TYPE only)
//     1 1 flags (0 for access entries, DEFAULT_ACL_ENTRY_FLAGS for default
//         entries, and INHERITED_ACE)
//     2 2 AceSize: bytes of the entry with its SID record
//     4 4 mask (rwx bits, at most 7)
//     8 2 tag (ACE_TAG_*)
//    10 2 reserved, 0
//    12    SID record (kind 1 for USER, 2 for GROUP, 0 for the other tags)
// The owner record has kind 1, the group record kind 2. A reader checks
// every offset and length against DataSize and rejects the whole record on
// any mismatch.
// TTransportableSecurityRec (the 30-byte header) and
// TTransportableSecurityRecWithData (header and payload) are declared with
// the formatted record stream that carries them (QVNiftyClasses.h).

// ---------------------------------------------------------------------------
// The security object

struct QVFileSecurityObject {
  std::optional<TAccountSID> owner;
  std::optional<TAccountSID> group;
  std::optional<TQVAcl> dacl;
  std::optional<TQVAcl> sacl; // never filled by a read on Linux
  bool descriptor = false;    // a read or a transportable load filled the object
  uint32_t mode = 0;          // st_mode of the item, with the DACL part
  uint16_t control = 0;
  uint32_t lastError = 0; // Windows error of the last read or write
  uint32_t partsRead = 0;
  UnicodeString computer;
  UnicodeString path;
  bool removeDuplicatesAfterWrite = false;

  // Clears every field.
  void Init();
  void Clear();

  bool ReadFromPath(const UnicodeString& Path, uint32_t Parts, bool LogOnError);
  // ReadFromPath(Path, 15, false), else ReadFromPath(Path, 7, true).
  bool LoadFromPath(const UnicodeString& Path);
  // Owner and group with one chown, then the access ACL, the default ACL of
  // a folder (removed when the object holds none) and the setuid, setgid
  // and sticky bits. Without root, owner and group of others fail with
  // ERROR_ACCESS_DENIED; the per-part writes then set what can be set and
  // the result is that of the last part written.
  bool WriteToPath(const UnicodeString& Path, uint32_t Parts, bool RemoveInvalidSIDs,
                   bool CopyInheritedAsExplicitIfNecessary);
  bool WriteMissingInheritedAsExplicit(const UnicodeString& Path, uint32_t Parts,
                                       bool RemoveInvalidSIDs);
  void MakeEntriesExplicit(bool Protect);
  void RemoveInvalidEntries(bool CheckSIDs);
  void RemoveDuplicatesAtPath(const UnicodeString& Path, uint32_t Parts);

  bool CompareOwner(const QVFileSecurityObject& Other, bool Strict) const;
  bool CompareGroup(const QVFileSecurityObject& Other, bool Strict) const;
  // Detail, when given: 0 nothing compared, 1 equal, 2 different, 3 the
  // inherited parts differ. The object's and Other's lists may lose
  // inherited entries with the ignore options.
  bool CompareDACL(QVFileSecurityObject& Other, bool IsContainer, bool Strict, bool TextCompare,
                   bool StripUnknownA, bool StripUnknownB, bool IgnoreExtraInheritedOfA,
                   bool IgnoreExtraInheritedOfB, uint8_t* Detail = nullptr);

  TQVAcl* Dacl() { return dacl ? &*dacl : nullptr; }
  const TQVAcl* Dacl() const { return dacl ? &*dacl : nullptr; }
  TQVAcl* Sacl() { return sacl ? &*sacl : nullptr; }
  const TQVAcl* Sacl() const { return sacl ? &*sacl : nullptr; }
};

// A security object hung on a string list item (MakeFolderPermissionsWriteable).
class TQVFileSecurityHolder : public TObject {
public:
  QVFileSecurityObject Security;
};

// The payload and its header for Object; false (the thread's last error
// ERROR_INVALID_SECURITY_DESCR) when the object holds nothing, a SACL or an
// entry the payload cannot carry.
bool MakeSecurityRecTransportable(const QVFileSecurityObject& Object,
                                  TTransportableSecurityRec& Rec, TBytes& Data);
// Loads a header and its payload of Available bytes. Every offset, length,
// count and kind is checked: bad data gives false with lastError
// ERROR_INVALID_SECURITY_DESCR, a line in the thread's log, and an empty
// object.
bool LoadSecurityFromTransportable(QVFileSecurityObject& Object,
                                   const TTransportableSecurityRec& Rec, const uint8_t* Data,
                                   size_t Available, const UnicodeString& Path);
bool LoadSecurityFromTransportable(QVFileSecurityObject& Object,
                                   const TTransportableSecurityRecWithData& Rec,
                                   const UnicodeString& Path);

// Text form, one item per line:
//   # parts: 7
//   # owner: alice=1000
//   # group: staff=50
//   # mode: 0100755
//   # control: 8004
//   # dacl
//   user::rwx
//   user:bob=1001:r-x
//   group::r-x
//   mask::rwx
//   other::r--
//   default:user::rwx
// Names are percent-escaped where they hold "%", ":", "=" or a line break;
// an entry with other flags than 0 or the default ones ends in ":F" and two
// hexadecimal digits. The lines of a part the object does not hold are left
// out.
UnicodeString SecurityToText(const QVFileSecurityObject& Object);
// False (lastError ERROR_INVALID_SECURITY_DESCR) on any line it cannot read; the
// object is then empty.
bool SecurityFromText(QVFileSecurityObject& Object, const UnicodeString& Text,
                      const UnicodeString& Path);

// Reads Path (LoadFromPath) and logs its DACL under Title.
void LogSecurityOfPath(const UnicodeString& Path, const UnicodeString& Title);

// ---------------------------------------------------------------------------
// Lists and descriptors

// Sets the thread's last error to 0 first; a missing list gives 0 with
// ERROR_INVALID_PARAMETER.
uint32_t ACLEntryCount(const TQVAcl* Acl);
// With CheckSIDs, USER and GROUP entries whose account has no name on
// Computer are deleted. Entries without permissions stay: a POSIX entry
// with no rights withholds what group or other would give.
void RemoveInvalidACEs(TQVAcl* Acl, const UnicodeString& Computer, bool CheckSIDs);
// Detailed listing (LogSecurity only).
void LogACL(const TQVAcl* Acl, const UnicodeString& Computer, const UnicodeString& Title);
// Number of entries deleted from Target.
int RemoveDuplicateACEs(TQVAcl* Target, const TQVAcl* Reference);
bool CleanDescriptorDACL(TTransportableSecurityRecWithData* Descriptor);
// Owner root, and the DACL BaseACL (or nothing) plus full rights for the
// group root (gid 0): the Linux administrators.
bool TakeOwnershipTemporarily(const UnicodeString& Path, TStrings* SkipList, const TQVAcl* BaseACL);
// ChangedList gets the folder with a TQVFileSecurityHolder of its old
// security (the list owns it when its OwnsObjects is set; otherwise the
// caller frees the objects). FailedList is created (a thread-safe list) when
// none is given; the caller owns it.
bool MakeFolderPermissionsWriteable(const UnicodeString& Folder, TStringList* ChangedList,
                                    TThreadsafeStringList*& FailedList, bool Recursive);

// ---------------------------------------------------------------------------
// Names and texts

// The account's name, and in Domain the computer it belongs to. On this
// computer (Computer empty or ComputerName, without case) the id is named
// through NSS; elsewhere, or when NSS has no name, the name the SID carries.
// A missing SID gives "(nil)" and leaves Domain.
UnicodeString AccountNameOfSID(const TAccountSID* Sid, const UnicodeString& Computer,
                               UnicodeString& Domain);
UnicodeString SIDText(const TAccountSID* Sid, const UnicodeString& Computer, bool Long);
// The SID text of an entry: for USER and GROUP the account's, else the
// name of what the tag stands for ("\OWNER@", "\GROUP@", "\MASK@",
// "\EVERYONE@").
UnicodeString ACESIDText(const TQVAce& Ace, const UnicodeString& Computer, bool Long);
UnicodeString ACEKeyText(const TQVAce& Ace, const UnicodeString& Computer, bool WithFlags);
UnicodeString ACEText(const TQVAce& Ace, const UnicodeString& Computer);
// Same kind and id, and the same name when both carry one.
bool EqualSid(const TAccountSID& A, const TAccountSID& B);

// ---------------------------------------------------------------------------
// Comparison and translation

bool CompareACLs(TQVAcl* AclA, TQVAcl* AclB, const UnicodeString& Path, bool IsContainer,
                 const UnicodeString& ComputerA, const UnicodeString& ComputerB, bool TextCompare,
                 bool StripUnknownA, bool StripUnknownB, bool IgnoreExtraInheritedOfA,
                 bool IgnoreExtraInheritedOfB, uint8_t* Detail);
bool CompareACLsByText(TQVAcl* A, TQVAcl* B, const UnicodeString& ComputerA,
                       const UnicodeString& ComputerB, uint8_t* Detail, bool IgnoreA, bool IgnoreB);
bool CompareExplicitEntries(const TQVAcl* A, const TQVAcl* B, const UnicodeString& Path,
                            bool IsContainer, const UnicodeString& ComputerA,
                            const UnicodeString& ComputerB, bool StripUnknownA, bool StripUnknownB);
bool ACLEntriesContained(const TQVAcl* A, const TQVAcl* B, const UnicodeString& ComputerA,
                         const UnicodeString& ComputerB);
bool CompareDescriptorDACLs(const TTransportableSecurityRecWithData* DescriptorA,
                            const TTransportableSecurityRecWithData* DescriptorB,
                            const UnicodeString& Path, const UnicodeString& PathA,
                            const UnicodeString& PathB, bool IsContainer, bool ForceComputerNames,
                            bool TextCompare, bool StripUnknownA, bool StripUnknownB,
                            bool IgnoreExtraInheritedOfA, bool IgnoreExtraInheritedOfB);

// The mapping list SID translation consults (none by default); the thread
// that sets it keeps it alive.
extern thread_local TStringList* ThreadSIDMappingList;
// Lines "name,mapping"; sorted, case-insensitive, duplicates ignored; each
// item's object is a TUnicodeStringObject holding the mapping (owned by the
// list). A file that cannot be read gives an empty list.
std::unique_ptr<TStringList> LoadSIDMappingList(const UnicodeString& FileName);
// The mapping of Name in the thread's list, or Name.
UnicodeString MappedAccountName(const UnicodeString& Name);

// Named on FromComputer, mapped, and looked up (SIDOfAccountName) on
// ToComputer; the SID stays when either step finds nothing.
void TranslateSID(TAccountSID& Sid, const UnicodeString& FromComputer,
                  const UnicodeString& ToComputer, const UnicodeString& TargetDomain);
// USER and GROUP entries only.
void TranslateACESID(TQVAce& Ace, const UnicodeString& FromComputer,
                     const UnicodeString& ToComputer, const UnicodeString& TargetDomain);
// Translates owner, group and DACL entries for TargetPath's computer (or
// TargetDomain); writes nothing; always true.
bool TranslateSecurityForTarget(QVFileSecurityObject& Object, const UnicodeString& TargetPath,
                                const UnicodeString& TargetDomain);
bool TranslateDescriptorDACL(TTransportableSecurityRecWithData* Descriptor,
                             const UnicodeString& Path, const UnicodeString& FromComputer,
                             const UnicodeString& ToComputer, const UnicodeString& Domain);
