// The system's copy of one file with a progress routine: source and
// destination by name, the data, the streams ("user." extended attributes),
// the permission bits and the last-write time, the destination replaced
// whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "SysUtils.h"

// Why the progress routine is called.
constexpr uint32_t CopyReasonChunkFinished = 0; // a chunk of data was copied
constexpr uint32_t CopyReasonStreamSwitch = 1;  // the data stream starts
// Its answers.
constexpr uint32_t CopyProgressContinue = 0, CopyProgressCancel = 1;
// Flags: an existing destination is not replaced (ERROR_FILE_EXISTS).
constexpr uint32_t CopyFailIfExists = 1;
// The destination may lose an encryption the source had: Linux files carry
// none, so every copy may.
constexpr uint32_t CopyAllowDecryptedDestination = 8;

// Sizes are of the whole file; the descriptors are not handed out (-1).
using TSystemCopyProgress = uint32_t (*)(int64_t TotalFileSize, int64_t TotalTransferred,
                                         int64_t StreamSize, int64_t StreamTransferred,
                                         uint32_t StreamNumber, uint32_t Reason, int SrcFd,
                                         int DstFd, void* Data);

// Copies Existing to New. New is replaced only once the copy is complete:
// the data go to an interim file in New's folder that takes the name at the
// end, so a failure or a cancel leaves New as it was. Neither name is
// followed when it is a link. Cancel (when given) is polled with every
// chunk, as is the progress routine, whose CopyProgressCancel cancels. A
// destination that keeps no streams gets the data alone; StreamsError (when
// given) then receives ENOTSUP, or the errno of a stream that could not be
// copied (its name in FailedStream), else 0. False with the last error set
// on failure (ERROR_CANCELLED after a cancel).
bool CopyFileExNoRedir(const UnicodeString& Existing, const UnicodeString& New,
                       TSystemCopyProgress Progress, void* Data, const std::atomic<bool>* Cancel,
                       uint32_t Flags, int* StreamsError = nullptr,
                       std::string* FailedStream = nullptr);

// The same copy into the open, empty file DstFd: a working file that the
// caller made and renames into place itself.
bool CopyFileExIntoFile(const UnicodeString& Existing, int DstFd, TSystemCopyProgress Progress,
                        void* Data, const std::atomic<bool>* Cancel, int* StreamsError = nullptr,
                        std::string* FailedStream = nullptr);

// Fills the empty file To with the first Size bytes of From: shared blocks
// where the file system clones files, else a copy inside the kernel, else
// reads and writes. Progress (when given) gets the bytes done after each
// chunk; false stops the copy. 0, or an errno (ECANCELED when stopped, EIO
// when From ends early).
int CopyFileContent(int From, int To, int64_t Size,
                    const std::function<bool(int64_t Done)>& Progress = nullptr);

// Whether a file in Folder is known never to be cloned: its file system
// keeps no shared blocks (ext4, tmpfs, FAT and the like).
bool FolderCannotClone(const std::string& Folder);
// Whether a file system type (statfs) is one of the network's.
bool NetworkFileSystemType(uint32_t Type);
// Whether the open file Fd lies on a network file system (or a user-space
// one, which may be one): a copy made there costs the wire nothing.
bool OnNetworkFileSystem(int Fd);
