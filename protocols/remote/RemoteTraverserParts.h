// What the files of the remote traverser share; not for other users.
#pragma once

#include <algorithm>
#include <string>

#include "DozeRARTraverser.h"
#include "LogWords.h"
#include "QVGlobal.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "RemoteReplacementServers.h"
#include "SyncFileStuffUrls.h"

namespace remote_parts {

constexpr int64_t OneSecond = 10'000'000;
constexpr int64_t OneDay = 86400 * OneSecond;
// FTPFlags: the listing offset is what LIST shows; MLSD, MLST and MDTM give
// true UTC and take none. Set and cleared by the time-zone detection.
constexpr int32_t FlagOffsetForLISTOnly = 0x2000000;

// The run log's word on a side with FlagOffsetForLISTOnly.
inline const char16_t* ListOnlyOffsetLine() {
  return u"This server gives MLSD, MLST and MDTM times in UTC: the listing offset applies to "
         u"LIST alone.";
}

inline UnicodeString Shown(const std::string& Path) {
  return FromNative(Path);
}

// Where the host part of "scheme://[login]host[:port]" ends; npos for no
// URL. A log-in written with the login marker may hold "/"; so may a
// bracketed part after the host ("host[sites/team]"), as the URL parser
// (ParseUrlParts) reads it.
inline size_t PathStart(const UnicodeString& Path) {
  const size_t Scheme = Path.find(u"://");
  if (Scheme == UnicodeString::npos) return UnicodeString::npos;
  const size_t Marker = Path.find(LoginMarker, Scheme + 3);
  const size_t Host = Marker == UnicodeString::npos ? Scheme + 3 : Marker + LoginMarker.size();
  const size_t Slash = Path.find(u'/', Host);
  if (Slash == UnicodeString::npos) return Path.size();
  const size_t Br = Path.find(u'[', Host);
  if (Br != UnicodeString::npos && Br > Host && Br < Slash && Path[Br - 1] != u':') {
    const size_t Close = Path.find(u']', Br);
    if (Close != UnicodeString::npos) return Close + 1;
  }
  return Slash;
}

inline bool IsFolder(const TQVFTPListItem& I) {
  return I.ItemType() == ditDirectory || I.ItemType() == ditSymbolicLinkDir;
}

inline TFileTime TimeOf(const TQVFTPListItem& I) {
  return I.ModifiedAvail() ? RemoteDateTimeToFileTime(I.ModifiedDate()) : 0;
}

// The configured time-out in milliseconds (setting in seconds, 5 to 6000).
inline int32_t TimeoutMs() {
  return ReadRemoteConnectionSettings().TimeoutMs();
}

// FTPRetries of section Main: the retry budget, never below 2.
inline int32_t RetriesSetting() {
  return ReadRemoteConnectionSettings().Retries;
}

// One line, after the time, into the calling thread's protocol log when
// protocol logging is on.
inline void RemoteLogLine(const UnicodeString& Line) {
  if (ProtocolLoggingOn && EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(TimeStamp() + Line);
}

} // namespace remote_parts
