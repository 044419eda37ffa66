// Configuration files and their folders, folder creation, temporary folders
// and temporary names.
//
// Where the configuration lives on Linux:
//   program folder        the folder of the running program
//   user's folder         $XDG_CONFIG_HOME/quorvanta, else <home>/.config/quorvanta,
//                         where <home> is GetEnvVar("HOME") (so QUORVANTA_HOME,
//                         or HOME= / QUORVANTA_HOME= on the command line, win)
//   shared folder         /etc/quorvanta: the configuration of all users
//                         (writable only as root)
// The user's and the shared folder are already the product's own folders, so
// the configuration files lie directly in them (for example
// ~/.config/quorvanta/Quorvanta.ini and /etc/quorvanta/Quorvanta.ini).
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "SysUtils.h"

class TStrings;

// ---------------------------------------------------------------------------
// Configuration files

// IniClass is a class reference of QVIniFiles.h: NewQVIniFile<TQVIniFile> or
// NewQVIniFile<TQVMemIniFile>. OpenIniFile hands its Writeable flag to a
// TQVMemIniFile; every other creation is the file-name form (for a memory
// object: write-through).

// The product's folder name in the user's and the shared folder.
inline const UnicodeString QVConfigFolderName = u"quorvanta";

// The INI objects returned belong to the caller.

// Makes FileName's folder when missing (no object when that fails), then up to
// 51 creations 100 ms apart; Existing when none succeeded (then not freed),
// else the new object (Existing freed first when FreeExisting). Never raises.
TQVCustomINIFile* OpenIniFile(const UnicodeString& FileName, TQVCustomINIFile* Existing,
                              bool FreeExisting, TQVIniFileClass IniClass, bool Writeable);
// The first of program folder/N.ini for N in Names that exists; else, with
// MoveFromRoot, the first "/N.ini" found in the root folder is moved to the
// program folder; an object for the first name's file in any case.
TQVCustomINIFile* OpenFirstExistingIni(const std::vector<UnicodeString>& Names, bool MoveFromRoot,
                                       TQVIniFileClass IniClass);
// Name.ini in the user's folder; the program path with ".ini" when the user
// has no folder (neither XDG_CONFIG_HOME nor a home folder is known).
TQVCustomINIFile* OpenUserAppDataIni(const UnicodeString& Name, TQVIniFileClass IniClass);
// FileName in the user's folder; program folder + FileName when the user has
// no folder.
UnicodeString GetUserAppDataPath(const UnicodeString& FileName);
// The log folder of a configuration that names none: /var/log/quorvanta for
// root, else the user's state folder of the product ($XDG_STATE_HOME, else
// ~/.local/state, with "/quorvanta"); the program folder's "Logs" when the
// user has neither.
UnicodeString DefaultLogFolder(bool ForRoot);
// Path is absent, or a folder (no link) of this process's user.
bool IsOwnFolderOrAbsent(const UnicodeString& Path);
// Why root may not keep its Plural ("databases", "logs") in Folder, a
// "<Kind> folder", the message naming the folder; empty when it may (or
// this process is not root): the folder and the folders above it are
// root's and nobody else can change them (a sticky folder above keeps
// root's entries root's). Whoever could change them could swap what root
// writes there for a link or a file of theirs. Unreadable: a folder on the
// way that cannot be looked at (other than missing) or a file in its place
// is refused too. StickyItself: Folder may be a sticky folder others write.
UnicodeString RootFolderRefusal(const UnicodeString& Folder, const UnicodeString& Kind,
                                const UnicodeString& Plural, bool Unreadable = true,
                                bool StickyItself = false);
// Name.ini in the shared folder (made first when MakeFolder; a failure there
// is ignored and reaches the caller as the INI class's own error on writing).
TQVCustomINIFile* OpenAllUsersIni(const UnicodeString& Name, TQVIniFileClass IniClass,
                                  bool MakeFolder);
// Name inside the shared folder, one delimiter between them.
UnicodeString GetSharedDataPath(const UnicodeString& Name);
// The shared folder, without trailing delimiter.
UnicodeString GetAllUsersDataFolder();
// The user's folder, or the program folder (with trailing delimiter) when the
// user has none.
UnicodeString GetAppDataFromRegistry();
// Repairs a copy that Windows file virtualisation left in the user's
// VirtualStore; only folders on drive C: are concerned, so it does nothing
// for Linux paths.
void FixVirtualStoreCopy(const UnicodeString& Folder, const UnicodeString& FileName);

// The program folder (the running program's folder, with trailing delimiter).
// Tests may put another folder in its place; empty restores the real one.
UnicodeString ProgramFolder();
void SetProgramFolderForTests(const UnicodeString& Folder);
// For tests: another shared folder in place of /etc/quorvanta; empty restores it.
void SetSharedDataFolderForTests(const UnicodeString& Folder);

// ---------------------------------------------------------------------------
// Folder creation

// Windows error number of the calling thread's last MakeSurePathExists (0
// when it succeeded without an error).
extern thread_local uint64_t MakeSurePathError;

// Makes a local folder and all its missing parents; each folder made is
// added to CreatedList (when given) and counted in CreatedCount (atomically).
// False for a URL (MakeSurePathError 55) and when a level cannot be made.
// Never raises.
bool MakeSurePathExists(const UnicodeString& Path, int32_t& CreatedCount, TStrings* CreatedList);
// Closes the folders just made (the list MakeSurePathExists filled) to other
// users: each is opened without following a link and changed through its
// descriptor, so a level swapped for a link meanwhile is not followed.
// False when one is not a folder of this user or cannot be closed.
bool CloseMadeFoldersToOthers(const TStrings& Made);
bool MakeSurePathExistsBool(const UnicodeString& Path);
// The same for the program's own folders (configuration, logs): each folder
// made is the owner's alone (0700) whatever the umask; folders that already
// exist keep their modes.
bool MakeSurePrivatePathExists(const UnicodeString& Path);

// The nine characters " * / : < > ? \ | shifted by 0x600 (":" -> U+063A).
UnicodeString MakeMutexNameSafe(const UnicodeString& Name);

// ---------------------------------------------------------------------------
// Temporary folders and names
//
// The temporary-folder override is ProgramTempFolder (QVAnsiStringUtils.h):
// GetEnvVar gives it for TEMP and TMP. The fallbacks of SwitchToNextTempFolder,
// in order: <home>/.cache/quorvanta/tmp, /var/tmp, /tmp, the configuration
// file's folder + "/TEMP"; then the cycle starts again with the remembered
// override. Folders this unit makes for temporary use get mode 0700.

QV_DECLARE_QVEXCEPTION(QVUtilsException, QVException)

// Probed: the folder (with trailing delimiter) in which a fresh temporary file
// could just be created (the fallbacks may have switched it); else TEMP as
// GetEnvVar gives it; "/tmp" when that is empty.
UnicodeString GetTempFolder(bool Probed);
// A new temporary file "QVTEMP<random>-<thread id>-<try><Extension>" in the
// temporary folder, CREATED empty (mode 0600, O_EXCL, links not followed)
// before its name is returned, so no other process can take the name; the
// caller owns and deletes the file. Probe is kept for callers: the creation is
// the probe. Raises QVUtilsException "No temp file name can be generated".
UnicodeString MakeTempFileName(bool Probe, const UnicodeString& Extension);
// An empty folder "empty", "empty0" .. "empty999" below the temporary folder,
// without trailing delimiter: one made now (mode 0700), or an existing empty
// real folder owned by this user and closed to others. Raises Exception
// "Unable to create en empty TEMP folder in " + GetTempFolder(false).
UnicodeString GetEmptyTempFolder();
// Moves the override to the next fallback (see above). Thread-safe.
void SwitchToNextTempFolder();
// For tests: forgets the fallback cycle (flags and the remembered override).
void ResetTempFolderFallbacks();

// Creates or overwrites Path with the line "test" CR LF; errors are swallowed.
void WriteTestFile(const UnicodeString& Path);
// Renames (with Replace: replacing an existing target, across file systems
// too); a failure other than 2 or 3 makes both names writable and tries once
// more. Status: 0 or the Windows error.
bool RenameFileRetryWritable(const UnicodeString& OldName, const UnicodeString& NewName,
                             bool Replace, uint32_t& Status);
// 39 for "Fehler beim Schreiben in die temporäre Datei"; 32 / 33 when the
// message holds the text of error 32 / 33; else Default.
int64_t ErrorCodeFromMessage(const UnicodeString& Message, int64_t Default);
// An aborted operation or a folder access failure of the preparation goes as
// one line to the thread's log; everything else to HandleException.
void LogOrHandleException(const std::exception& E, const UnicodeString& Context);
