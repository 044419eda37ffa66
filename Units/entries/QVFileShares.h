// Shares of a computer: listing them as directory items, the handles by
// which a listed share is found again, and creating, updating and deleting
// shares.
//
// Linux facts:
// - The shares of this computer are the Samba usershares ("net usershare"),
//   when the net tool is on PATH; without it this computer shares nothing
//   and creating, updating or deleting a share fails with error 50 (not
//   supported).
// - The shares of another computer are what this machine has mounted of it
//   (cifs, smb3, nfs, nfs4 and sshfs mounts in /proc/self/mountinfo): one
//   disk share per mounted share, its path the folder on the server as the
//   mount source names it (empty when the source does not say). A computer
//   of which nothing is mounted cannot be listed (error 53, bad network
//   path). Shares of another computer cannot be changed from here (50).
// - A share's security descriptor is its usershare ACL text
//   ("Everyone:R,alice:F"); mounted shares carry none.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

class TList;

// One share as the share enumeration gives it. Copied whole (by value) when
// it is handed to the create, update and delete operations.
struct SHARE_INFO_502 {
  UnicodeString shi502_netname;
  uint32_t shi502_type = 0; // 0 = disk share; 0x80000000 bit = special share
  UnicodeString shi502_remark;
  uint32_t shi502_permissions = 0;
  uint32_t shi502_max_uses = 0xFFFFFFFFu;
  uint32_t shi502_current_uses = 0;
  UnicodeString shi502_path;
  uint32_t shi502_reserved = 0;
  // Empty when the share has none.
  AnsiString shi502_security_descriptor;
};

constexpr uint32_t STYPE_DISKTREE = 0;
constexpr uint32_t STYPE_SPECIAL = 0x80000000u;

// Chunks of records, each as one enumeration call returned it, and the
// number of records in each chunk.
using P502ArrayArray = std::vector<std::vector<SHARE_INFO_502>>;
using DWORDArray = std::vector<uint32_t>;

// A handle is chunk number x ShareHandleChunkUnit + record number, both
// counted from 1; a chunk holds at most ShareHandleMaxRecord records.
constexpr int64_t ShareHandleChunkUnit = 0x100000;
constexpr int64_t ShareHandleMaxRecord = 100000;

// "\\ SHARE": starts the name of a marked share item.
inline const UnicodeString ShareMarker = u"\\\\ SHARE";

// Detailed share logging (the "/LOGSHARES" switch); false at start.
extern bool LogShares;

// Appends one item per disk share of the computer Path names to List (when
// given; the list owns the items, DirType pointers) and returns how many
// (also added to Count), or the negated Windows error of a failed listing.
// See the algorithm notes in QVFileShares.cpp for LocalFolder, BaseNetPath
// and UsesOtherPath.
int64_t ListNetworkShares(TList* List, const UnicodeString& Path, int32_t& Count,
                          P502ArrayArray& Infos, DWORDArray& Counts, UnicodeString& LocalFolder,
                          UnicodeString& BaseNetPath, bool MarkNames,
                          const UnicodeString& OtherPath, bool& UsesOtherPath);
// The record a handle addresses; ERangeError for a handle that addresses
// none (chunk 0 or beyond the array, record 0, above 100000 or beyond the
// chunk).
SHARE_INFO_502 GetShareInfo502(const P502ArrayArray& Infos, int64_t Handle);
// Releases every chunk and empties Infos (Counts stays as it is).
void FreeShareInfoArrays(P502ArrayArray& Infos);
bool IsShareMarkerPath(const UnicodeString& Text);
// Never raise; the result tells whether the last platform call succeeded.
bool DeleteShare(const UnicodeString& ComputerPath, const SHARE_INFO_502& Share);
bool CreateOrUpdateShare(const UnicodeString& ComputerPath, const UnicodeString& LocalFolder,
                         const SHARE_INFO_502& Share, bool Exists, bool Recreate,
                         bool CleanSecurity);
// Windows error of the calling thread's last share call (0 = success).
uint32_t LastShareError();

// Whether the share carries a security descriptor, and whether that is a
// well-formed ACL text (entries "account:R", "account:F" or "account:D").
bool ShareHasSecurityDescriptor(const SHARE_INFO_502& Share);
bool IsValidShareSecurityDescriptor(const SHARE_INFO_502& Share);
// How the two ACL texts of a pair of shares are compared: the account
// domain of the source side's entries may be replaced by TargetDomain, and
// entries whose account is unknown here dropped from the source side. Share
// ACLs carry no inherited entries, so there is nothing to make explicit.
struct TShareAclComparison {
  bool TranslateLeftToRight = false, TranslateRightToLeft = false;
  UnicodeString TargetDomain;
  bool StripUnknownLeftToRight = false, StripUnknownRightToLeft = false;
  bool Log = false; // the ACL lines and the result go to the thread's log
};
// True when either text is empty, or when both hold the same entries
// (accounts compared as bytes, "Everyone" in any case; rights in any case;
// order and repeats do not count).
bool ShareAclsIdentical(const AnsiString& LeftAcl, const AnsiString& RightAcl,
                        const UnicodeString& Name, const TShareAclComparison& How);

// ---- The sources of the Linux stand-in (exposed for tests and tools) ----

// One network file system mounted on this machine.
struct TNetworkMount {
  UnicodeString MountPoint; // local folder, without trailing "/" (except "/")
  UnicodeString FsType;     // "cifs", "nfs4", "fuse.sshfs", ...
  UnicodeString Source;     // as mountinfo has it ("//nas/data", "nas:/export")
  UnicodeString Root;       // the mounted folder inside the file system ("/" = all)
  UnicodeString Server;     // "nas"
  UnicodeString ShareName;  // "data" (cifs); the export path's last level (nfs, sshfs)
  UnicodeString SharePath;  // folder on the server when the source names one ("/export")
  UnicodeString User;       // "username=" / "user=" option, or the user of "u@host:"
  // The Windows network form of the mount point: "\\nas\data" plus Root.
  UnicodeString UNC;
};

// The network mounts listed in a /proc/self/mountinfo text (octal escapes
// such as "\040" decoded).
std::vector<TNetworkMount> ParseNetworkMounts(const AnsiString& MountInfoText);
// The network mounts of this machine: the text set for tests when there is
// one, else /proc/self/mountinfo.
std::vector<TNetworkMount> CurrentNetworkMounts();
// Puts Text in place of /proc/self/mountinfo for CurrentNetworkMounts (and
// everything built on it); an empty text restores the real one.
void SetMountInfoTextForTests(const AnsiString& Text);
// Changes whenever the test text is set, so caches built on the mount table
// know to start again.
uint64_t MountInfoGeneration();
// The network mount whose mount point holds the local path Path (the
// deepest one), or nullptr; compared by path levels, without resolving links.
const TNetworkMount* FindNetworkMountOfPath(const std::vector<TNetworkMount>& Mounts,
                                            const UnicodeString& Path);
// The shares of "net usershare info" output.
std::vector<SHARE_INFO_502> ParseUsershareInfo(const AnsiString& Text);
// The usershares of this computer; false when the net tool is not on PATH
// or cannot list them.
bool ListLocalUsershares(std::vector<SHARE_INFO_502>& Shares);
