// What a side can do, as one value the scan, the decisions, the copier and
// the run ask instead of testing its path. The traverser answers it
// (tQVFolderTraverse::Capabilities); before a side is connected the registry
// gives the answer of its kind (SideRegistry.h).
#pragma once

#include <cstdint>
#include <set>

#include "SyncProtocolSharedTypes.h"

// What a side can rename: a file or a folder within its folder, or move it
// into another one. The traversers answer it as a bit set (CanRename): 1
// and 2 for files, 4 and 8 for folders, in the order of the fields.
struct TRenameAbilities {
  bool FileInFolder = false;
  bool FileToFolder = false;
  bool FolderInFolder = false;
  bool FolderToFolder = false;

  static constexpr TRenameAbilities All() { return {true, true, true, true}; }
  static constexpr TRenameAbilities FilesOnly() { return {true, true, false, false}; }
  static constexpr TRenameAbilities FromBits(uint32_t Bits) {
    return {(Bits & 1) != 0, (Bits & 2) != 0, (Bits & 4) != 0, (Bits & 8) != 0};
  }
  constexpr uint32_t Bits() const {
    return (FileInFolder ? 1u : 0u) | (FileToFolder ? 2u : 0u) | (FolderInFolder ? 4u : 0u) |
           (FolderToFolder ? 8u : 0u);
  }
  constexpr bool Files() const { return FileInFolder || FileToFolder; }
  constexpr bool Folders() const { return FolderInFolder || FolderToFolder; }
  bool operator==(const TRenameAbilities&) const = default;
};

struct TSideCapabilities {
  // A folder of this computer: reached through descriptors below its base,
  // copied by the copier's own descriptor-relative copy. Every other side
  // moves contents only through the traverser's QVGet and QVPut.
  bool Local = false;
  TRenameAbilities Rename;
  bool RenameFiles() const { return Rename.Files(); }
  bool RenameFolders() const { return Rename.Folders(); }
  // How far the side can set a file's modification time, and to what
  // precision in 100 ns units (1 = exact, 20000000 = two seconds).
  TCanSetTimestamp SetFileTimes = cstNotAtAll;
  int64_t TimePrecision = 1;
  bool SetFolderTimes = false;
  // An interrupted transfer can be resumed.
  bool Resume = false;
  // An upload can write only the slices of a file that changed
  // (TQVSliceUpdate of the transfer options).
  bool SliceUpdates = false;
  // A download can read one piece of a file (QVGetRange).
  bool RangedReads = false;
  // The side gives MD5 checksums without reading the file through the copier.
  bool Hashes = false;
  // A file's listed time and size stay when another program replaces its
  // bytes (a service that keeps the time the file first came): only the
  // hash its listing gives tells such a replacement.
  bool TimesKeptOnReplace = false;
  // Two names that differ only in case are two files.
  bool CaseSensitive = true;
  char16_t Delimiter = u'/';
  // Several scanning threads may list folders of the side at once.
  bool ParallelListing = false;
  // A run with a single copier copies through the connection the scan
  // made, one transfer at a time, instead of opening one of its own.
  bool CopierSharesConnection = false;
  // The program's remote service, run beside the side's files, can list
  // the side for the scan (a bucket or a cloud service has no such place).
  bool ServiceListing = true;
  // What was copied to the side can be read back to verify it.
  bool VerifyCopies = true;
  bool DeleteFolders = true;
  // Folders are the prefixes of the files' names (a bucket, a container):
  // a folder is there while a file lies below it and has no time of its
  // own; one made empty is not kept, so a run makes no empty folders there.
  bool PrefixFolders = false;
  // Files can be written and deleted and folders made: false for a side
  // that is read from only (a web server's folders).
  bool Writes = true;
  // Listings hold "." and "..".
  bool DotDirs = false;
  // Characters a name on the side cannot hold.
  std::set<char> DisallowedChars;
  // Names must be well-formed UTF-8 (a service whose names are UTF-8
  // texts): a name that is not is refused, never changed.
  bool Utf8NamesOnly = false;
  // A name may end in a blank (a server that trims its commands' arguments
  // would reach another name).
  bool TrailingBlanks = true;
  // The side's extra feature bits (AdditionalFeatures).
  uint32_t Features = 0;
};

// A folder of this computer, before its traverser is asked.
TSideCapabilities LocalSideCapabilities();
