// The WebDAV adapter's transfers, renames, deletions and file times.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "DozeRARTraverser.h"
#include "DozeRAR_CISWebDAV.h"
#include "QVGlobal.h"
#include "SysUtilsW.h"

namespace {

// A file time counts steps of 100 nanoseconds, 10,000,000 to the second. A time 15,000,000 steps
// after the Unix epoch becomes second 1; the fraction is dropped.
std::tm UtcOf(TFileTime T) {
  const time_t Unix = time_t((T - FileTimeUnixEpoch) / 10'000'000);
  std::tm U{};
  gmtime_r(&Unix, &U);
  return U;
}

// "1994-11-15T08:12:31Z" of a UTC file time.
AnsiString IsoDateOf(TFileTime T) {
  const std::tm U = UtcOf(T);
  char Buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so November 1994 is held as 94 and 10.
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", U.tm_year + 1900, U.tm_mon + 1,
                U.tm_mday, U.tm_hour, U.tm_min, U.tm_sec);
  return Buf;
}

// "Tue, 15 Nov 1994 08:12:31 GMT" of a UTC file time, English names.
AnsiString HttpDateOf(TFileTime T) {
  // The header needs English names whatever the locale, so they come from these tables and not
  // from strftime.
  static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm U = UtcOf(T);
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[U.tm_wday % 7],
                U.tm_mday, Months[U.tm_mon % 12], U.tm_year + 1900, U.tm_hour, U.tm_min, U.tm_sec);
  return Buf;
}

// Sets a client's extra header for the length of one operation.
struct TExtraHeader {
  TQVWebDav& D;
  // An empty Line is allowed and sends no extra header; FTPPut passes one when it has no time to
  // send.
  TExtraHeader(TQVWebDav& AD, const AnsiString& Line) : D(AD) { D.SetExtraCustomHeaderField(Line); }
  // Runs on exceptions as well, so the header cannot leak into a later operation. It clears the
  // field and does not bring back an earlier value: two of these must not overlap on one client.
  ~TExtraHeader() { D.SetExtraCustomHeaderField(AnsiString()); }
  TExtraHeader(const TExtraHeader&) = delete;
  TExtraHeader& operator=(const TExtraHeader&) = delete;
};

} // namespace

// Writes from the stream's current position on and leaves what stands before it alone.
void TdmCISWebDAV::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  TQVWebDav& D = Client();
  const AnsiString Path = MakeFullPath(ASourceFile);
  const AnsiString URL = MakeURL(Path, false, true);
  LastSendProgress = 0;
  NotifyFTPWorkBegin(0, false);
  // A server that would run a script returns it as stored.
  TExtraHeader Header(D, "Translate: f");
  // If the stream stood at 100 and a broken attempt brought it to 4000 bytes, it is cut back to
  // 100 before the next one. Otherwise the new copy would follow the broken one.
  const int64_t Start = ADest->Position();
  WithRetries(
      Path, false, [&] { D.Get(URL, ADest); },
      [&] {
        // Only the last attempt's bytes stay.
        ADest->SetSize(Start);
        ADest->Seek(Start, soBeginning);
      });
  ++FilesSynced;
}

void TdmCISWebDAV::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                          bool ACanOverwrite, bool) {
  // Tested before the stream is opened, because fmCreate empties an existing file.
  if (!ACanOverwrite && FileExistsLong(ADestFile))
    throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  TFileStream Dest(ADestFile, fmCreate);
  FTPGet(ASourceFile, &Dest, false);
}

// Gives -1 for an entry that is missing, unreadable or a folder. No real size is negative, so the
// comparison in FTPPut fails for all of these, while an empty file still matches with 0.
int64_t TdmCISWebDAV::ServerSizeOf(const AnsiString& Path) {
  TQVFTPListItem I;
  return FTPStatOneEntry(Path, I) == 1 && I.ItemType() == ditFile ? I.Size() : -1;
}

bool TdmCISWebDAV::FolderRefuses(const AnsiString& Path) {
  const size_t S = Path.rfind('/');
  // "/dav/a.txt" gives "/dav"; "/a.txt" has its last "/" at 0 and gives the root.
  const AnsiString Parent = S == 0 || S == AnsiString::npos ? AnsiString("/") : Path.substr(0, S);
  TQVWebDav& D = Client();
  try {
    D.Depth = wdResourceOnly;
    // Asks the client directly, without the retries of WebDAVGetAllProperties: the upload has
    // failed already and this merely finds the better error. A failure other than 403 counts as no
    // refusal.
    D.GetAllProperties(MakeURL(Parent, true, true), FTPSettings.FTPCommandNumber);
  } catch (const EQVSocketOrHttpError& E) {
    return E.ErrorCode == 403;
  } catch (const std::exception&) {
    return false;
  }
  // The 403 may also stand for single properties within an answer that succeeded.
  return D.Response().find(" 403 ") != AnsiString::npos;
}

// Runs in a fixed order: check the source, settle the login, send the file, then ask the server
// for the size it holds. FilesSynced goes up only after that last step.
void TdmCISWebDAV::FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime*,
                          const AnsiString& ADestFile, const AnsiString&, int64_t, int64_t,
                          TDateTime* UploadedTimestamp) {
  VerifySourceStreamReadable(*ASource);
  TQVWebDav& D = Client();
  if (D.Timeout() < 60000) D.SetTimeout(60000);
  const AnsiString Path = MakeFullPath(ADestFile);
  const AnsiString URL = MakeURL(Path, false, true);
  ASource->Seek(0, soBeginning);
  // Measured before sending, as the figure the server's size must match in the end.
  const int64_t S = ASource->Size();
  LastSendProgress = 0;
  NotifyFTPWorkBegin(0, false);
  // An authentication challenge is met on a small request, not the upload.
  if (!Authenticated) {
    try {
      // The answer itself does not matter. If the request fails, the upload goes ahead all the
      // same, and the next one asks again while Authenticated is still false.
      D.GetProperty(URL, "D:displayname");
      Authenticated = true;
    } catch (const std::exception&) {
    }
  }
  AnsiString TimeHeader;
  if (timestamp && (CrushFTP || FTPSettings.FTPSetTimestamp == 2)) {
    TimeHeader =
        AnsiString(Humyo ? "lastmodifieddate: " : "Last-Modified: ") + HttpDateOf(*timestamp);
    // FTPSetTimestamp then reports success without a request of its own.
    TimestampSetWhileUploading = true;
  }
  // Stays set until the method returns, through all attempts of the upload.
  TExtraHeader Header(D, TimeHeader);
  try {
    WithRetries(
        Path, false, [&] { D.Put(URL, ASource, UploadedTimestamp); },
        [&] {
          // The whole file again, from its first byte.
          Log("Upload of " + std::string(Path) + " is sent again from its start");
          // The failed attempt may have read part of the stream; without the rewind the next one
          // would send just the rest.
          ASource->Seek(0, soBeginning);
          LastSendProgress = 0;
          NotifyFTPWorkBegin(0, false);
        });
  } catch (const std::exception& E) {
    // The failure may have come from the login, so the next upload starts with the small request
    // again.
    Authenticated = false;
    // Compared in upper case, so "Insufficient Storage" is found however the server writes it.
    if (UpperCase(FromNative(E.what())).find(u"INSUFFICIENT STOR") != UnicodeString::npos)
      throw EQVFTPAllocationExceeded(u"Der Online-Speicherplatz ist voll.");
    // Some servers answer a folder that refuses writes with a server error.
    const auto* S = dynamic_cast<const ESideError*>(&E);
    // Only an error that would invite another try is looked into; a denied folder turns it into a
    // final refusal.
    if (S && S->Kind == TSideErrorKind::Retry && FolderRefuses(Path))
      throw ESideError(TSideErrorKind::Refused, u"Access denied: " + Raw2Wide(Path), 5);
    throw;
  }
  // A server may take the request and not all of the body (a size limit, a
  // forbidden name): the upload counts only when the server holds it all.
  const int64_t Held = ServerSizeOf(Path);
  // With 5000 bytes sent and 4096 held, or -1 for a file that is not there, the upload counts as
  // not accepted although the request succeeded.
  if (Held != S) {
    Log("File might be incomplete: the server holds " + std::to_string(Held) + " bytes of " +
        std::string(Path) + ", but its size is " + std::to_string(S));
    throw EQVFTPNotAccepted(u"Datei nicht akzeptiert, evtl. Name verboten oder zu groß");
  }
  ++FilesSynced;
}

void TdmCISWebDAV::FTPDelete(const AnsiString& AFileName) {
  TQVWebDav& D = Client();
  if (D.Timeout() < 60000) D.SetTimeout(60000);
  const AnsiString Path = MakeFullPath(AFileName);
  WithRetries(Path, false, [&] {
    D.Depth = wdResourceOnly;
    D.Delete(MakeURL(Path, false, true));
  });
  // The path may have been known as a folder.
  ForgetKnownFolders(Path);
  ++FilesSynced;
}

// Returns false in one case: the server answers 400 to a file's destination even when it is sent
// as a path. The caller can then copy the content instead. Other failures are thrown.
bool TdmCISWebDAV::MoveOnce(const AnsiString& From, const AnsiString& To) {
  TQVWebDav& D = Client();
  // Folder lives outside the retried part, so a new attempt keeps the form already learned.
  bool Folder = false, Refused = false;
  WithRetries(From, false, [&] {
    D.Depth = wdDefault;
    Refused = false;
    // Each round changes one thing about the request. For example, "/a" is redirected, "/a/" is
    // answered with 502, and the third request has a path as its destination. Form ends the loop
    // if the errors go on.
    for (int32_t Form = 0;; ++Form) {
      try {
        D.Move(MakeURL(From, Folder, true), MakeURL(To, Folder, !UseAlternativeMoveSyntax), true);
        return;
      } catch (const EQVSocketOrHttpError& E) {
        if (Form > 3) throw;
        // A folder's URL ends in "/": the server redirects the name without it.
        if (!Folder && IsFolderRedirect(E)) {
          Folder = true;
          continue;
        }
        if (E.ErrorCode != 400 && E.ErrorCode != 502) throw;
        // Some servers take only a path as the destination.
        if (!UseAlternativeMoveSyntax) {
          // Kept for the whole adapter: later moves and copies start with the path form.
          UseAlternativeMoveSyntax = true;
          Log(std::string("MOVE is sent again with a path as its destination after: ") + E.what());
          continue;
        }
        // Others refuse some names as a destination (bytes that are no UTF-8).
        if (E.ErrorCode == 400 && !Folder) {
          Refused = true;
          return;
        }
        throw;
      } catch (const EQVFTPNoRedirection& E) {
        // The client can also report the redirect this way. The next round uses the closing "/";
        // if that was in use already, the error is final.
        if (Folder || Form > 3) throw;
        Folder = true;
      }
    }
  });
  return !Refused;
}

// Stands in for a MOVE of one file: download, upload under the new name, then delete the old one.
// No times are passed on; FTPRename sets them afterwards if asked to.
void TdmCISWebDAV::CopyByContent(const AnsiString& From, const AnsiString& To) {
  Log("MOVE refused its destination: " + std::string(To) + " is written anew from " +
      std::string(From));
  char Name[] = "/tmp/qvdavmoveXXXXXX";
  // mkstemp replaces the X's in Name and creates the file, which reserves the name. The descriptor
  // is closed because TFileStream opens the file by its name.
  const int Fd = ::mkstemp(Name);
  if (Fd < 0)
    throw ESideError(TSideErrorKind::GiveUp, u"No work file to rename " + Raw2Wide(From), 0);
  ::close(Fd);
  const UnicodeString Work = FromNative(Name);
  try {
    {
      // The inner block closes the stream before the work file is removed.
      TFileStream Data(Work, fmCreate);
      FTPGet(From, &Data, false);
      FTPPut(&Data, nullptr, nullptr, To, AnsiString(), Data.Size(), 0, nullptr);
    }
    // Comes after FTPPut has found the full size on the server. If the upload fails, its exception
    // skips this line and the source stays.
    FTPDelete(From);
  } catch (...) {
    ::unlink(Name);
    throw;
  }
  ::unlink(Name);
}

bool TdmCISWebDAV::CanCopyDirectlyTo(TdmDozeRAR_Base* AT, bool MoveOnly) {
  // The cast gives null for an adapter of another kind, and for a null AT.
  const auto* To = dynamic_cast<const TdmCISWebDAV*>(AT);
  if (!To || MoveOnly) return false;
  const auto Same = [](AnsiString A, AnsiString B) {
    while (!A.empty() && A.back() == '/')
      A.pop_back();
    while (!B.empty() && B.back() == '/')
      B.pop_back();
    // Scheme and host name are the same in either case.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
             // toupper is undefined for negative values, which bytes above 127 have where char is
             // signed; hence the casts.
             return std::toupper(static_cast<unsigned char>(X)) ==
                    std::toupper(static_cast<unsigned char>(Y));
           });
  };
  // A COPY is one request under one login, so the login must match on both sides as well.
  return Same(TheServer, To->TheServer) && LoginUser == To->LoginUser &&
         LoginPassword == To->LoginPassword;
}

void TdmCISWebDAV::CopyDirectlyTo(const UnicodeString& ASource, TdmDozeRAR_Base* AT,
                                  const UnicodeString& ADest, bool MoveOnly) {
  auto* To = dynamic_cast<TdmCISWebDAV*>(AT);
  // Tested again here, so a caller that did not ask first gets an error and no request is sent.
  if (!To || !CanCopyDirectlyTo(AT, MoveOnly))
    throw ESideError(TSideErrorKind::GiveUp, u"No copy on the server to this side", 0);
  TQVWebDav& D = Client();
  if (D.Timeout() < 60000) D.SetTimeout(60000);
  const AnsiString From = MakeFullPath(Native(ASource));
  // The destination's own adapter completes this path, since the two sides may start from
  // different folders.
  const AnsiString Dest = To->MakeFullPath(Native(ADest));
  // What lay at the destination is about to be replaced, and it is the other adapter that
  // remembers it.
  To->ForgetKnownFolders(Dest);
  Log("COPY on the server: " + std::string(From) + " to " + std::string(Dest));
  WithRetries(From, false, [&] {
    D.Depth = wdDefault;
    // The destination names the server as the source does: the same one.
    D.Copy(MakeURL(From, false, true), To->MakeURL(Dest, false, !UseAlternativeMoveSyntax), true);
  });
  // Counted on the side that receives the file.
  ++To->FilesSynced;
}

void TdmCISWebDAV::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                             const TFileTime* settimestamp, const TFileTime* creationtimestamp) {
  TQVWebDav& D = Client();
  if (D.Timeout() < 60000) D.SetTimeout(60000);
  const AnsiString From = MakeFullPath(AFromFileName);
  const AnsiString To = MakeFullPath(AToFileName);
  // Both paths are forgotten before the request. If the move then fails, this costs no more than a
  // new question to the server.
  ForgetKnownFolders(From);
  ForgetKnownFolders(To);
  // One MOVE, whether the name, the folder or both change: a step through
  // the new name in the old folder would replace a file of that name there.
  if (!MoveOnce(From, To)) CopyByContent(From, To);
  ++FilesSynced;
  // The time goes to the new name, so this has to follow the move. A time that cannot be set does
  // not undo the rename.
  if (settimestamp && FTPCanSetTimestamp() > cstNot)
    FTPSetTimestamp(To, *settimestamp, creationtimestamp ? *creationtimestamp : 0);
}

// Chooses the property by FTPSettings.FTPSetTimestamp: 3 and 1 name their own, other values use
// the Windows property if UseWin32LastModifiedTime is set. Without a usable property it returns
// false and sends nothing.
bool TdmCISWebDAV::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp, TFileTime) {
  if (TimestampSetWhileUploading || FTPSettings.FTPSetTimestamp == 2) return true;
  // After one refusal no further request is made, so a long run of files does not repeat the same
  // failure.
  if (SetTimestampError) return false;
  AnsiString Name, Value = HttpDateOf(timestamp), Prefix;
  bool Special = false;
  if (FTPSettings.FTPSetTimestamp == 3) {
    Name = "getlastmodified xmlns=\"DAV:\"";
    Special = true;
  } else if (FTPSettings.FTPSetTimestamp == 1) {
    Name = "srt_modifiedtime";
  } else if (UseWin32LastModifiedTime) {
    // The property of Windows web folders, in their name space.
    Name = "Win32LastModifiedTime";
    Prefix = "Z";
    // The HTTP form set above stays if ApplyListingProperty has seen the server use it for this
    // property.
    if (!Win32TimesAreHttpDates) Value = IsoDateOf(timestamp);
  } else {
    return false;
  }
  const AnsiString Path = MakeFullPath(aFileName);
  const AnsiString URL = MakeURL(Path, false, true);
  TQVWebDav& D = Client();
  // Declares the prefix Z that goes with the Windows property; the name and this declaration have
  // to change together.
  const AnsiString NameSpaces =
      D.GetNameSpaceString() + (Prefix.empty() ? "" : " xmlns:Z=\"urn:schemas-microsoft-com:\"");
  try {
    WithRetries(Path, false,
                [&] { D.SetProperties(URL, {Name}, {Value}, Special, Prefix, NameSpaces); });
    return true;
  } catch (const ESideError& E) {
    // Keeps the server's reason for later, as this method itself returns just false.
    TimestampRefusal = E.Message();
    Log("Setting the time of " + std::string(Path) + " failed: " + Native(E.Message()));
    // Set for this kind of error alone; after another exception the next file is tried again.
    SetTimestampError = true;
  } catch (const std::exception& E) {
    TimestampRefusal = FromNative(E.what());
    Log("Setting the time of " + std::string(Path) + " failed: " + E.what());
  }
  return false;
}
