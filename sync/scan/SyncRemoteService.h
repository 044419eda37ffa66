// The remote service program's side of the listing and checksum exchange: it
// runs on the machine that holds a side, takes up the request files that
// runs leave in the side's communication folder, lists the folder asked for
// through a folder traverser and writes the answer files (record format,
// zipped, with an index and a log) back into that folder; it answers
// checksum requests with digest files beside the files.
//
// Anyone who can write the communication folder could leave a forged answer
// there, and a forged listing steers copies and deletions. So every answer
// this service writes gets an authentication file beside it: an HMAC-SHA256
// over the answer's bytes and what it answers (the answer's name, a
// checksum's request and file), keyed with the profile's secret. A reader
// that holds the secret refuses an answer whose authentication is missing or
// wrong. The secret never reaches a log or a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SysUtils.h"

class tQVFolderTraverse;

// ---- Names of the exchange ----

// "Quorvanta.listingrequest.$$$." + id + ".$$$"
UnicodeString RemoteListingRequestName(const UnicodeString& Id);
// "Quorvanta.listing.$$$." + id + ".$$$": the answer's first file.
UnicodeString RemoteListingAnswerName(const UnicodeString& Id);
// Part Part (from 1) of an answer: Name + "." + the number, three digits at least.
UnicodeString RemoteListingPartName(const UnicodeString& AnswerName, int32_t Part);
// The id of a complete-named listing request (digits only), else empty.
UnicodeString RemoteListingRequestId(const UnicodeString& FileName);
// The authentication file of an answer file.
UnicodeString RemoteAnswerAuthName(const UnicodeString& AnswerPath);

// ---- Authentication of answers ----

// "QVAUTH1 " and the lower-case hex HMAC-SHA256, keyed with Secret, of the
// context and the bytes of Path; empty when Path cannot be read or Secret is
// empty.
AnsiString RemoteAnswerAuthText(const AnsiString& Secret, const AnsiString& Context,
                                const UnicodeString& Path);
// True only when AuthText is exactly the text RemoteAnswerAuthText gives
// (compared in constant time). An empty secret authenticates nothing.
bool RemoteAnswerAuthentic(const AnsiString& Secret, const AnsiString& Context,
                           const UnicodeString& Path, const AnsiString& AuthText);
// What a listing answer's authentication covers besides its bytes: the name
// the run asked for (first file or part, without ".v2").
AnsiString RemoteListingAuthContext(const UnicodeString& AnswerName);
// What a checksum answer's covers: the request's file name, the file's line
// of the request and the kind of answer.
AnsiString RemoteChecksumAuthContext(const UnicodeString& RequestName, const UnicodeString& Line,
                                     bool WholeFile);

// A comma text as requests carry lists: items joined by ",", an item in
// double quotes with its quotes doubled; unquoted blanks end nothing. False
// when a quote is not closed.
bool ParseRemoteCommaText(const UnicodeString& S, std::vector<UnicodeString>& Out);

// ---- Listing requests ----

// What a listing request asks, line by line.
struct TRemoteListingRequest {
  UnicodeString Id;
  int64_t SplitAfter = 2147483647;
  std::optional<UnicodeString> BasePath;
  bool ZipOK = false;
  std::optional<std::vector<UnicodeString>> Include, Exclude, AddItems, AddItemsUC, ExcludeItems;
  // "SUBFOLDERS:" and what follows it, when given; "none/" lists only the base.
  std::optional<UnicodeString> Subfolders;
  UnicodeString LeftPathHere, RightPathHere;
  bool OnlySelected = false;
  UnicodeString FolderMasks;
  bool ScanWholeTreeForFolderMasks = false, IncludeAllSubfoldersOfMatchingFolders = false;
  bool NewIndexedFormat = false;
  // 0 none, 1 folders only, 2 all items.
  int32_t Security = 0;
  bool WithLog = false;
  bool NoSubfolders() const { return Subfolders && *Subfolders == u"none/"; }
};

// False while the request is not complete (its last line is not the end
// line) or a line cannot be read; Err then names the line.
bool ParseRemoteListingRequest(const AnsiString& Text, TRemoteListingRequest& R,
                               UnicodeString& Err);

// ---- Checksum requests ----

struct TRemoteChecksumRequest {
  std::vector<UnicodeString> Lines; // relative paths with "\" delimiters
  bool WholeFile = false;
};
// A request file's name begins with this.
extern const char16_t* const RemoteChecksumRequestPrefix;
// Slice size of the block answers this service writes (the older fixed
// size every reader accepts).
constexpr int64_t RemoteChecksumSliceSize = 200000;
bool ParseRemoteChecksumRequest(const AnsiString& Text, TRemoteChecksumRequest& R,
                                UnicodeString& Err);

// ---- The service ----

struct TRemoteServiceSettings {
  // Where listing requests arrive (a local folder of this machine).
  UnicodeString CommunicationFolder;
  // Folders a request may have listed and whose checksums may be asked for;
  // the communication folder is always one.
  std::vector<UnicodeString> AllowedRoots;
  // The profile's secret; without one no answer is written.
  AnsiString Secret;
};

class TQVRemoteService {
public:
  // Trav lists the folders; it is not owned and used by one thread at a time.
  TQVRemoteService(TRemoteServiceSettings Settings, tQVFolderTraverse& Trav);

  // Takes up every complete request now in the communication folder and the
  // checksum requests in the allowed roots; the number of requests taken.
  int32_t ProcessPendingRequests();
  // One listing request file (taken: removed first); false when it failed
  // (its log then ends with "FAILED.").
  bool ProcessListingRequest(const UnicodeString& RequestPath);
  // One checksum request file below Root; false when it could not be read.
  bool ProcessChecksumRequest(const UnicodeString& Root, const UnicodeString& RequestPath);

  // Called for each line written to a service log (tests, the program's console).
  std::function<void(const UnicodeString&)> OnLogLine;
  // Answers are built under an abort check; set from another thread to stop.
  std::atomic<bool> Aborted{false};

private:
  TRemoteServiceSettings FSettings;
  tQVFolderTraverse& FTrav;
  // Requests answered whose file could not be removed (a folder where this
  // user may add files but not delete others'), by path, inode and change
  // time: each is answered once.
  std::set<std::string> FUnremoved;
  bool RootAllowed(const UnicodeString& Path, UnicodeString& Real) const;
  static std::string RequestKey(const UnicodeString& Path);
  bool AlreadyTaken(const UnicodeString& Path);
  void RemoveTaken(const UnicodeString& Path);
};
