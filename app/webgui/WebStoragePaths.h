// Storage URLs as the browser's folder picker handles them: split into their
// parts for the form, the bracket form that keeps a SharePoint or Graph site
// path with its host, and the test whether a path lies in a listing's root.
#pragma once

#include "SysUtils.h"

// Whether the text holds the host of a SharePoint site or of the Graph
// service (international or German cloud) followed by After ("/" or "[");
// the position just after the host, or npos.
size_t SiteHostEnd(const UnicodeString& Path, char16_t After);
// The site path behind such a host put in brackets: "host[site/path]".
UnicodeString StorageUrlToBracketForm(const UnicodeString& Url);
// The reverse; any other path comes back unchanged.
UnicodeString StoragePathFromBracketForm(const UnicodeString& Path);
// Path is Root (out of its bracket form) or lies below it.
bool PathInsideListingRoot(const UnicodeString& Path, const UnicodeString& Root);

// "parseftpurl": Url is the first query item, FolderWithSlash whether the
// second is exactly "true". The reply's JSON object, UTF-8.
AnsiString ParseFtpUrlJson(const UnicodeString& Url, bool FolderWithSlash);
// "parsestoragepath": the first four query items (empty where missing):
// storage URL, path inside the storage, user, password. UTF-8 JSON.
AnsiString ParseStoragePathJson(const UnicodeString& Url, const UnicodeString& Folder,
                                const UnicodeString& User, const UnicodeString& Password);
