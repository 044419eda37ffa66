// The recycle bin: the desktop Trash folders that file managers share. A
// trashed item lies in <trash>/files/<name> with <trash>/info/<name>.trashinfo
// beside it:
//   [Trash Info]
//   Path=<URL-encoded path>
//   DeletionDate=YYYY-MM-DDThh:mm:ss (local time)
// Items on the file system of the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) go there with an absolute Path; items on other file
// systems go to <top>/.Trash/<uid> (only when <top>/.Trash is a real folder
// with the sticky bit) or <top>/.Trash-<uid>, with Path relative to <top>.
// Paths are bytes (Native form).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

struct TTrashedItem {
  std::string TrashFolder; // the trash used (holds files/ and info/)
  std::string Name;        // the item's name in files/
  std::string InfoFile;    // full path of its .trashinfo
};

// $XDG_DATA_HOME/Trash when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/Trash; empty when neither is known.
std::string HomeTrashFolder();

// "%XX" for every byte except letters, digits, "-._~" and "/".
std::string EncodeTrashInfoPath(const std::string& Path);
// The .trashinfo text for an encoded path and a deletion time.
std::string TrashInfoText(const std::string& EncodedPath, time_t When);

// The highest folder above Path (absolute) on the same device as Path's
// parent: the top of its mount. Empty with Err set when a stat fails.
std::string TrashTopFolderOf(const std::string& Path, int& Err);
// The trash for items on the mount whose top is Top, created when missing:
// Top/.Trash/<Uid> when Top/.Trash is a folder (not a link) with the sticky
// bit, else Top/.Trash-<Uid>. Empty with Err set when neither can be used.
std::string MountTrashFolder(const std::string& Top, uid_t Uid, int& Err);

// Moves Path (absolute; a file, link or folder) into the trash of its file
// system, the home trash given by HomeTrash when Path lies on its device.
// The info file is made first (O_EXCL, so two deleters never share a name),
// then the item is renamed into files/. The name in the trash is Path's own
// name, made unique with ".2", ".3", ...; a name too long for its info file
// is shortened there only (the info file keeps the full path). False with
// Err (an errno value) when nothing was moved; no info file is left then.
bool MoveToTrash(const std::string& Path, const std::string& HomeTrash, TTrashedItem* Item,
                 int& Err);
// The same with HomeTrashFolder().
bool MoveToTrash(const std::string& Path, TTrashedItem* Item, int& Err);
