// Parsers for the directory listings FTP servers send: Unix "ls -l" (also
// recursive "ls -lR" blocks), DOS/IIS, VMS and the MLSD/MLST facts. Names
// are kept as the server's bytes, blanks, dashes and invalid UTF-8 included.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

enum class TFtpEntryType { File, Folder, Link, Other };

enum class TFtpTimePrecision { None, Day, Minute, Second, Fraction };

struct TFtpListEntry {
  std::string Name;   // bytes as sent; below Folder of a recursive block
  std::string Folder; // the block header of a recursive listing, else empty
  TFtpEntryType Type = TFtpEntryType::File;
  std::string LinkTarget; // Unix "name -> target"
  uint64_t Size = 0;
  bool HasSize = false;
  // Seconds since 1970 of the listed wall-clock time: UTC for MLSD, the
  // server's local time for the other formats (the caller knows the zone).
  int64_t Time = 0;
  uint32_t Time100ns = 0; // the fraction of a second, in 100 ns
  TFtpTimePrecision Precision = TFtpTimePrecision::None;
  bool TimeIsUtc = false;
  uint32_t Mode = 0; // permission bits when the listing gives them
  bool HasMode = false;
  std::string Owner, Group;
  // The name went on over more than one line: a line break in it, joined
  // back as "\n" (the listing cannot tell it from "\r\n" or more breaks).
  bool NameOverLines = false;
};

enum class TFtpListFormat { Unknown, Unix, Dos, Vms, Mlsd };

struct TFtpListing {
  TFtpListFormat Format = TFtpListFormat::Unknown;
  std::vector<TFtpListEntry> Entries;
  // Folders whose block in a recursive listing was announced but empty
  // while the listing had already delivered entries: to be listed again.
  std::vector<std::string> MissedFolders;
  // Lines no parser could read (kept so that a caller can report them).
  std::vector<std::string> Unparsed;
};

// Now is the reference for Unix times without a year (the six-month rule).
// A name with a line break in it comes as several lines: in a listing of
// "\r\n" lines the break is a bare "\n". FromShell: the output of ls over a
// shell, whose lines all end in a bare "\n"; there a line no parser reads
// right after an entry goes on with its name, where elsewhere it is
// Unparsed.
TFtpListing ParseFtpListing(std::string_view Text, bool Mlsd, time_t Now, bool FromShell = false);
TFtpListFormat DetectFtpListFormat(std::string_view Line);

// One line each; false when the line is not of that format.
bool ParseUnixListLine(std::string_view Line, time_t Now, TFtpListEntry& Out);
bool ParseDosListLine(std::string_view Line, TFtpListEntry& Out);
bool ParseVmsListLine(std::string_view Line, TFtpListEntry& Out);
bool ParseMlsxLine(std::string_view Line, TFtpListEntry& Out);

// "YYYYMMDDHHMMSS[.fraction]" (MDTM replies, MLSD modify facts), UTC.
bool ParseFtpTimestamp(std::string_view Text, int64_t& Seconds, uint32_t& Hundreds,
                       TFtpTimePrecision& Precision);
