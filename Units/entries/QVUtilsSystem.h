// Volumes and disks, network connections and UNC forms of paths, and the
// program's small bridges to the operating system: starting programs,
// error texts, the main-thread wait, user and computer names, memory
// figures, GUIDs, text readers, and the start-up and per-thread state of the
// utilities unit.
//
// Linux facts:
// - There are no drive letters. A drive text ("C:", "C:\x") names no volume
//   and no connection; the counterpart of a drive is the mount point of a
//   file system, and of a mapped network drive the mount point of a network
//   file system (cifs, smb3, nfs, nfs4, sshfs), whose UNC form is
//   "\\server\share" as the mount source names it.
// - A volume's label and serial come from its block device (libblkid, the
//   file-system UUID folded to 32 bits); a file system without a device
//   (tmpfs, overlay, network) has no label and its statvfs id as serial.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Registry.h"
#include "SysUtils.h"

class TTextFile;

// ---------------------------------------------------------------------------
// Network connections and roots

// The remote name ("\\server\share") of the network file system mounted at
// or holding LocalName (a local path; a drive text gives empty here).
// Empty when there is none.
UnicodeString GetNetworkConnection(const UnicodeString& LocalName);
// The user of the network connection Name without any domain part ("DOMAIN\u"
// gives "u"): the "username=" or "user=" mount option of the mount that
// holds Name, the user of an sshfs source ("u@host:"); empty when none.
UnicodeString GetNetworkUserName(const UnicodeString& Name);
// Result := the UNC form of Path when it lies on a network mount (true),
// else Path unchanged (false). A drive text goes through MappedDriveToUNC as
// well; it is never mapped here.
bool ReplaceMappedDriveByUNC(const UnicodeString& Path, UnicodeString& Result,
                             bool AlsoLocalShares);
// \\server, \\server\, \\server\share and \\server\share\ are roots, texts of
// three characters or fewer too (C:\, C:, \); URLs are not. A POSIX path is a
// root only when it is "/" (or slashes only).
bool IsRootPath(const UnicodeString& Path);

// ---------------------------------------------------------------------------
// Volumes and disks

// The calling thread's values of its last successful GetVolumeNameSerial
// (both 0 after an empty path).
extern thread_local uint32_t LastVolumeSerial;
extern thread_local uint32_t LastVolumeFileSystemFlags;

// File-system flags as the volume calls report them.
constexpr uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr uint32_t FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr uint32_t FILE_UNICODE_ON_DISK = 0x4;
constexpr uint32_t FILE_PERSISTENT_ACLS = 0x8;
constexpr uint32_t FILE_SUPPORTS_REPARSE_POINTS = 0x80;
constexpr uint32_t FILE_NAMED_STREAMS = 0x40000;
constexpr uint32_t FILE_READ_ONLY_VOLUME = 0x80000;
constexpr uint32_t FILE_SUPPORTS_HARD_LINKS = 0x400000;

// "C:" for "C:" and "C:\dir"; "\\server\" and "\\server\share\" for UNC
// texts; the mount point (with trailing "/") of the file system holding a
// POSIX path; empty for texts without a delimiter. QVUtilsException
// "Invalid path" for a two-character text whose second character is not ":".
UnicodeString VolumeRootOf(const UnicodeString& Path);
// Label of the volume holding Path; sets LastVolumeSerial and
// LastVolumeFileSystemFlags on success. Empty on failure (values kept).
// The fallbacks are folders a relative root is tried against, one after the
// other (never the process's current folder, which other threads share).
// A block device's label and UUID are read from the device (never through
// a rewrite of the system's shared cache file) and kept for a minute while
// the device holds the same disk (medium, image and device node).
UnicodeString GetVolumeNameSerial(const UnicodeString& Path, const UnicodeString& Fallback1,
                                  const UnicodeString& Fallback2, const UnicodeString& Fallback3,
                                  int32_t Depth);
// The steady-clock instant (ms) the kept labels are aged by; 0: the clock.
void SetVolumeLookupInstantForTests(int64_t SteadyMs);
// A UNC text gets a trailing "\"; everything else unchanged.
UnicodeString RootPathPChar(const UnicodeString& Path);
// Bytes of the volume holding Path, and those the calling user may still
// use (statvfs f_bavail); 0 when the path cannot be asked.
int64_t DiskTotalSize(const UnicodeString& Path);
int64_t DiskFreeSpace(const UnicodeString& Path);
// The drive letter (without colon) of the first drive C..Z, then B, whose
// label equals Label ignoring case. No drive exists here, so every drive
// answers an empty label: "C" for an empty Label, else empty.
UnicodeString FindDriveByVolumeName(const UnicodeString& Label);
// The stored volume-name hash (the file-state database keeps these values).
int32_t VolumeNameHash(const AnsiString& Text);
// Errors that make a folder or drive unusable: 2 3 5 15 20 21 23 25 26 27 29
// 30 31 39 53 55 59 67.
bool IsLocationErrorCode(uint64_t Code);
// 32-bit serial of a file-system UUID text: up to 8 hex digits as they are
// ("ABCD-1234" gives 0xABCD1234), 16 the low 32 bits, more the XOR of their
// 32-bit words; 0 when the text holds no hex digit.
uint32_t FoldVolumeUUID(const AnsiString& UUID);

// ---------------------------------------------------------------------------
// Start-up values

extern UnicodeString ComputerDnsName;
extern UnicodeString EnvUserName;
extern bool IsNT4OrLater;
extern bool IsWin2000OrLater;
// Root of the program's own registry values outside the settings store:
// HKEY_CURRENT_USER, as on every current Windows version.
extern HKEY ProgramRegistryRoot;

// ---------------------------------------------------------------------------
// Processes

// A started process (its pid); 0 = none.
using TProcessHandle = int64_t;

// Starts File with the Parameters (split into arguments as a Windows command
// line is: blanks separate, double quotes group, \" is a quote) directly,
// without a shell; %NAME% in File is expanded from the environment. A File
// without "/" is sought on PATH. Elevate runs it through pkexec unless the
// process is root. Hidden changes nothing (no windows here). With
// CloseHandle the process is left to run on its own and the result is 1
// on success. On failure 0, with the Windows error pending (GetLastError:
// 2 for a program that does not exist, 5 when it may not be run).
TProcessHandle ShellExecuteProcess(const UnicodeString& File, const UnicodeString& Parameters,
                                   bool CloseHandle, bool Elevate, bool Hidden);
// Waits up to TimeoutMs (negative: without limit) for the process to end;
// true with its exit code (128 + signal number after a signal) when it did.
bool WaitForProcessExit(TProcessHandle Process, int32_t TimeoutMs, uint32_t& ExitCode);
// Gives the handle up; a process still running is reaped when it ends.
void CloseProcessHandle(TProcessHandle Process);
// The argument split of ShellExecuteProcess.
std::vector<UnicodeString> SplitCommandLineArgs(const UnicodeString& Parameters);

// ---------------------------------------------------------------------------
// UNC forms

// The UNC form of the network mount holding Path ("\\nas\share" for its
// mount point, plus the rest of Path below it), cached per thread for the
// last Path; Path unchanged when it is on no network mount, or (with
// AlsoLocalShares) LocalShareToUNC of it.
UnicodeString MappedDriveToUNC(const UnicodeString& Path, bool AlsoLocalShares);
// "\\" + computer + "\" + share when Path is itself the folder of a share of
// its computer (compared exactly: Linux paths are case-sensitive); else Path.
UnicodeString LocalShareToUNC(const UnicodeString& Path);
// False for texts shorter than 2; true for drive texts (no drive is remote
// here) and UNC texts; an absolute POSIX path is true unless it lies on a
// network mount; anything else false.
bool IsLocalDriveOrUNCPath(const UnicodeString& Path);
// 20 21 53 54 55 59 64 65 66 67.
bool IsNetworkOrDeviceError(uint64_t Code);

// ---------------------------------------------------------------------------
// Texts, names, memory

// "Kein Fehler" for 0 and negative codes; else the text of the Windows
// error (WinErrorText) followed by a line break, as system texts end, unless
// RemoveLineBreak; empty when there is no text for the code.
UnicodeString SysErrorText(int64_t Code, bool RemoveLineBreak);
// Main thread: Ms div 100 (at least 1) rounds of serving the platform queue
// (waiting up to min(Ms, 100) ms for a request), the program's thread queue
// and the application's message processing. Elsewhere a sleep of Ms
// milliseconds (ERangeError for a negative Ms).
void WaitWithSync(int32_t Ms);
// ComputerName + "\" + the user's account name; empty when unknown. Kept
// in the names that other processes compare (mutexes, status records).
UnicodeString GetUserNameSam();
// The user's account name as users are shown it (there is no domain).
UnicodeString GetUserNameForDisplay();
// The host name up to its first dot; COMPUTERNAME when the host has none.
UnicodeString GetComputerNameText();
// The fully qualified name of this host: the host name when it has a dot,
// else the first name of the /etc/hosts line that lists it (when that one
// has a dot); empty otherwise. Asks no name server.
UnicodeString GetComputerDnsName();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case, random (version 4).
UnicodeString NewGUIDText();
// The program-wide memory-usage counter the profile's memory check keeps.
extern std::atomic<int64_t> MemoryUsageCounter;
int64_t MemoryUsageNow();
// Bytes the memory manager has handed out (in use, mapped blocks included).
int64_t GetAllocatedMemory();
// The next non-empty line; blank lines are skipped; empty at the end.
void ReadTextLineW(TTextFile& F, UnicodeString& Line);
// The whole file as bytes; empty when it cannot be read.
AnsiString ReadFileToAnsiString(const UnicodeString& FileName);

// ---------------------------------------------------------------------------
// Unit state

// Per-thread clean-up when a thread ends: the thread's cached texts of this
// unit and of GetComputerOfPath, its protocol-log name, its per-class data,
// its checkpoint list entry.
void CleanUpUtilsThreadVars();
// The start-up step (computer name, DNS name, user name, registry root);
// once, however often it is called. Ends the program with exit code 201 when
// 64-bit numbers do not format correctly.
void InitQVUtilsSystem();
// Frees the settings-file objects and the calling thread's cached texts.
void FinalizeQVUtilsSystem();
