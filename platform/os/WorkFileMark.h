// The mark on a work file of the program (a temporary file of a write, a
// partial transfer, a listing or checksum file): an extended attribute set
// on the open descriptor when the program creates the file. A file named
// like a work file but without the mark is a user's file. A file system
// without user attributes takes no mark: its name-alikes count as the
// user's, so nothing of a user's is ever passed over or removed.
#pragma once

#include <string>

inline constexpr const char* WorkFileMarkName = "user.quorvanta.work";

// Marks the file open on Fd as a work file; false when the file system
// takes no mark (errno set). One system call.
bool MarkWorkFile(int Fd);

// Takes the mark off before the file gets its final name.
void UnmarkWorkFile(int Fd);

// True when the file open on Fd carries the mark.
bool HasWorkFileMark(int Fd);

// True when Name in DirFd is a regular file (a link is none) that carries
// the mark. Opens it without following a link or waiting.
bool IsMarkedWorkFile(int DirFd, const char* Name);

// The same for a path (below a side reached from its base).
bool IsMarkedWorkFilePath(const std::string& Path);
