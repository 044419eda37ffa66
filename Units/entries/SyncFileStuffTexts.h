// Texts of sizes and of the state of scheduled profiles, the running-mutex
// name of a profile, the volume names of split zip archives, and volume
// labels written in paths.
#pragma once

#include <atomic>
#include <cstdint>

#include "QVGlobal.h"
#include "SysUtils.h"

// ---------------------------------------------------------------------------
// Reserved next-run values: whole days 500000..500005 stand for states.

constexpr TDateTime tsWaitingForAvailability = 500000; // "Warten auf Verfügbarkeit"
constexpr TDateTime tsMonitoringFolders = 500001;      // "Überwachung der Ordner"
constexpr TDateTime tsWaitingForLogOn = 500002;        // "Warten auf Log-On"
constexpr TDateTime tsWaitingForLogOff = 500003;       // "Warten auf Log-Off"
constexpr TDateTime tsWaitingForDisconnect = 500004;   // "Warten auf Trennung"
constexpr TDateTime tsPaused = 500005;                 // "Pause"

// Exactly the six values above.
bool IsReservedTimestampMarker(TDateTime D);
// 500000, 500001, 500004 and 500005 (not the log-on and log-off waits).
bool IsWaitingMarker(TDateTime D);

// ---------------------------------------------------------------------------
// Size texts (units are powers of 1024; the unit choice follows the program
// setting FileSizeUnit of QVUtils.h)

// One decimal with the locale's decimal separator, then Separator, then
// "TB", "GB", "kB" or "MB". Negative sizes: "-" + the text of the absolute
// value with no separator.
UnicodeString FormatByteSize(int64_t Size, const UnicodeString& Separator = u" ");
// SizeText without "Bytes", trimmed, first "B" removed ("kB" -> "k").
UnicodeString FormatByteSizeShort(int64_t Size, uint8_t UnitMode);
// SizeText without "Bytes", trimmed; " Bytes" appended when no "B" is left.
UnicodeString FormatByteSizeWithBytes(int64_t Size);
// "1,5 MB" (with "," as the locale's decimal separator) -> 1572864; Default
// when the number does not convert.
int64_t ParseByteSizeText(const UnicodeString& Text, int64_t Default);

// ---------------------------------------------------------------------------
// Job status texts

// BGR colour of the time in HTML status texts.
constexpr uint32_t ProfileStatusColor = 0x0055AA;
// A BGR value as six hexadecimal digits in RGB order ("AA5500").
UnicodeString ColorToHtmlHex(uint32_t Color);
// The time of day read back from "hh:mm:ss": seconds 59 round up to the next
// minute, seconds 1 round down, fractions of a second are dropped. True when
// the value changed.
bool SnapTimeToFullMinute(TDateTime& T);
// The job-list text of a next (or last) run time: a state text for the
// reserved values, "Heute"/"Morgen"/"Gestern" or the date, then the time;
// "Timer AUS" forms with TimerOff; HTML colour tags with Html.
UnicodeString ProfileStateText(bool TimerOff, TDateTime NextRun, bool Html, bool WithSeconds);

// The clock ProfileStateText compares with (Now by default); tests set
// their own.
using TStatusTextClock = TDateTime (*)();
extern std::atomic<TStatusTextClock> StatusTextClock;

// ---------------------------------------------------------------------------
// Names

// Program setting: running mutexes carry the user's name. Set by the
// program-settings loader and the web GUI's settings form.
extern std::atomic<bool> UserSpecificMutexes;
// "Global\quorvanta$zirb$profilerunningmutex$" + the safe profile name
// [+ "$" + user in domain-and-user form, "\" written as "___"].
UnicodeString ProfileRunningMutexName(const UnicodeString& ProfileName);
// Volume N of a split zip archive: N > 0 gives ".z" + N (two digits at
// least) in the name's own letter case, N <= 0 the ".zip" name. Raises
// Exception "Not a zip filename: " + name (login removed) for other names.
UnicodeString ZipVolumeFileName(const UnicodeString& Name, int32_t N);
// True when S holds a blank, "#", "<" or ">".
bool ContainsUrlUnsafeChars(const AnsiString& S);

// ---------------------------------------------------------------------------
// Volume labels in paths

QV_DECLARE_QVEXCEPTION(EVolumeNotFound, SoftException)

// "LABEL:rest" (the first ":" at position 3 or later, no URL, not beginning
// with "/" or "\") becomes the mount point of the volume with that label
// (letter case ignored) followed by the rest. Other paths are unchanged.
// Raises EVolumeNotFound "Datenträger konnte nicht gefunden werden:  " +
// label when no mounted volume carries the label.
//
// Linux fact: volumes have no drive letters; a label names a block device
// through the links in VolumeLabelFolder ("/dev/disk/by-label", names
// escaped as udev writes them, "\x20" for a blank), and the device's mount
// point comes from MountInfoFile ("/proc/self/mountinfo").
void FindVolumeForPath(UnicodeString& Path);
// The mount point (without trailing "/") of the mounted volume with Label,
// empty when there is none.
UnicodeString MountPointForVolumeLabel(const UnicodeString& Label);
// Where the label links and the mount table are read; tests point them at
// their own files. Not changed while other threads resolve labels.
extern UnicodeString VolumeLabelFolder;
extern UnicodeString MountInfoFile;
