// Central management by files: the scheduler writes an enciphered status
// file into a local exchange folder, a thread of its own carries it to the
// server's location and fetches the server's command files, and the tick
// carries out the command files the server signed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Basics.h"
#include "CentralSettings.h"

// A formatted record stream: each record is a 32-bit little-endian length
// that counts its 5-byte header, a type letter and the data.
void AppendFormattedRecord(std::string& Stream, char Type, const std::string& Data);
enum class TRecordRead { rrRecord, rrEnd, rrDamaged };
// The record at Pos (moved past it); rrEnd exactly at the end, rrDamaged
// for a length that does not fit.
TRecordRead NextFormattedRecord(const std::string& Stream, size_t& Pos, char& Type,
                                std::string& Data);

// The records of a command file (the content the server signs):
//   'G' greeting text, 'C' command (1 byte number, then its parameter text
//   in UTF-8), 'P' a configuration file with one profile, 'S' settings
//   (lines "section<TAB>key<TAB>value" joined by CR LF; LF alone is read too), 'Z' the end.
inline constexpr char cmGreeting = 'G', cmCommand = 'C', cmProfileFile = 'P', cmSettings = 'S',
                      cmEnd = 'Z';

// The zip archive of one entry named EntryName, AES-256 under Password, as
// the status and command files are; false with Error naming the file.
bool WriteCentralArchive(const std::string& Path, const std::string& EntryName,
                         const std::string& Data, const std::string& Password, std::string& Error);
bool ReadCentralArchive(const std::string& Path, const std::string& EntryName,
                        const std::string& Password, std::string& Data, std::string& Error);

class TdmScheduler;
class tProfile;

// Uploads the status file when one is due and downloads the command files
// every ClientCommandCheckSeconds, each as an internal one-way run.
class TStatusUploadThread {
public:
  TStatusUploadThread(TdmScheduler& Scheduler, const UnicodeString& SourcePath,
                      const UnicodeString& StatusFileName);
  ~TStatusUploadThread(); // terminates (aborting a transfer under way) and joins
  TStatusUploadThread(const TStatusUploadThread&) = delete;
  TStatusUploadThread& operator=(const TStatusUploadThread&) = delete;
  void Terminate();

  const UnicodeString FSourcePath, FStatusFileName, FCommandFileMask;
  std::atomic<bool> Uploading{false};
  std::atomic<TDateTime> LastStatusUploadUTC{0};
  std::atomic<TDateTime> UploadStatusNeededSinceUTC{0};
  // Transfer runs made (upload, download), for the status of the thread.
  std::atomic<int32_t> Uploads{0}, Downloads{0};

private:
  void Execute();
  void RunCentralManagementJob(bool Upload);
  TdmScheduler& FScheduler;
  // The transfer under way: a terminate aborts it.
  std::mutex FRunCS;
  tProfile* FRunning = nullptr;
  std::mutex FCS;
  std::condition_variable FWake;
  bool FTerminated = false;
  std::thread FThread;
};
