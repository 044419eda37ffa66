// Split archives on top of libzip, which writes and reads only single-file
// archives: a finished archive is cut into numbered volumes (the layout
// Info-ZIP's "zip -s" writes: a split signature first, the disk numbers and
// offsets relative to each volume), and volumes are joined back into one
// file that libzip can read. An archive and its volumes lie in one folder,
// which is opened once from the side's base through descriptors; a volume
// named elsewhere is refused (EXDEV).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The file of volume N (1, 2, ...); the last volume keeps the archive's name.
using TZipVolumeName = std::function<std::string(int N)>;

// Cuts the archive at Path into volumes of at most VolumeSize bytes. The
// central directory goes into the last volume, which keeps Path. Volumes
// gets the number of volumes besides the last (0: the archive fitted and
// stays as it is).
bool SplitZipArchive(const std::string& Path, int64_t VolumeSize, const TZipVolumeName& Name,
                     int& Volumes, std::string& Err);

// Joins the volumes 1..Volumes and the last volume LastPath into the
// single-file archive OutPath. A volume that is missing, cut short or of
// another archive fails the join before anything is written: Err names it
// and BadVolume gets its number (0: the last volume).
bool JoinZipVolumes(const std::string& LastPath, int Volumes, const TZipVolumeName& Name,
                    const std::string& OutPath, std::string& Err, int* BadVolume = nullptr);

// The number of volumes besides the last that the archive at LastPath
// names in its end record (0 for an archive of one file), -1 when it has none.
int ZipVolumesNamed(const std::string& LastPath);
