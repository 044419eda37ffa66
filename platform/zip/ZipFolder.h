// The folder of an archive, opened once from the side's base through
// descriptors (Beneath.h) and then used for the archive, its volumes and
// its work files by their names in it: a folder on the way that becomes a
// link meanwhile leads nowhere else. Below a base a final name that is a
// link is never followed; outside every base paths are used as they stand.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "UniqueFd.h"

class TZipFolder {
public:
  // Opens the folder that holds Path; false with errno set (ELOOP: a folder
  // below the base is a link).
  bool OpenFor(const std::string& Path);
  bool IsOpen() const { return FFd.Valid(); }
  int Fd() const { return FFd.Get(); }
  bool Below() const { return FBelow; }
  // The folder's path as named, for messages.
  const std::string& Path() const { return FPath; }
  // Whether Path still leads to this folder, looked up again from the base
  // (false with errno: ELOOP when a folder on the way became a link, EXDEV
  // when the path now names another folder).
  bool StillAt(const std::string& Path) const;
  // The name of Path in this folder; empty when Path lies elsewhere.
  std::string NameOf(const std::string& Path) const;

  // As their POSIX namesakes: -1 and errno on failure.
  int Open(const std::string& Name, int Flags, mode_t Mode = 0) const;
  // Opens an existing regular file for reading; a FIFO or device is
  // refused (EINVAL) rather than waited on.
  int OpenRegular(const std::string& Name) const;
  int Stat(const std::string& Name, struct stat& St) const;
  int Rename(const std::string& From, const std::string& To) const;
  int Unlink(const std::string& Name) const;
  // A file without a name in the folder (O_TMPFILE).
  int OpenUnnamed(mode_t Mode) const;
  // Gives the unnamed file Fd the name Name (EEXIST when it is taken).
  int LinkUnnamed(int Fd, const std::string& Name) const;

private:
  TUniqueFd FFd;
  std::string FPath;
  bool FBelow = false;
};

// The folder part and the final name of a path.
std::string ZipFolderOf(const std::string& Path);
std::string ZipNameOf(const std::string& Path);
