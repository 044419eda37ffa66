#include "WebStoragePaths.h"

#include <initializer_list>

#include "BasicsPaths.h"
#include "SyncFileStuffUrls.h"
#include "WebJson.h"

namespace {

// The hosts whose site path the OneDrive driver reads from the URL's host
// part: SharePoint sites and the Graph service, international and German.
constexpr std::initializer_list<const char16_t*> SiteHosts = {
    u"sharepoint.com", u"sharepoint.de", u"graph.microsoft.com", u"graph.microsoft.de"};

UnicodeString AsciiLower(UnicodeString S) {
  for (char16_t& C : S)
    if (C >= u'A' && C <= u'Z') C = char16_t(C - u'A' + u'a');
  return S;
}

AnsiString JsonObject(std::initializer_list<std::pair<const char16_t*, UnicodeString>> Pairs) {
  UnicodeString R = u"{";
  bool First = true;
  for (const auto& [Key, Value] : Pairs) {
    if (!First) R += u",";
    First = false;
    R += u"\"";
    R += Key;
    R += u"\":\"" + JsonEscapeW(Value) + u"\"";
  }
  R += u"}";
  return UTF8Encode(R);
}

} // namespace

size_t SiteHostEnd(const UnicodeString& Path, char16_t After) {
  const UnicodeString L = AsciiLower(Path);
  size_t Best = UnicodeString::npos;
  for (const char16_t* H : SiteHosts) {
    const UnicodeString Sought = UnicodeString(H) + After;
    const size_t At = L.find(Sought);
    if (At == UnicodeString::npos) continue;
    // The host name itself ends there: "x.sharepoint.com/" but not
    // "x.sharepoint.community/".
    const size_t End = At + Sought.size() - 1;
    if (Best == UnicodeString::npos || End < Best) Best = End;
  }
  return Best;
}

UnicodeString StorageUrlToBracketForm(const UnicodeString& Url) {
  const size_t End = SiteHostEnd(Url, u'/');
  // Only the "/" behind the host: a ".com/" or ".de/" in the site path or
  // before the host is part of a name.
  if (End == UnicodeString::npos || SiteHostEnd(Url, u'[') != UnicodeString::npos) return Url;
  UnicodeString R = Url;
  R[End] = u'[';
  return R + u"]";
}

UnicodeString StoragePathFromBracketForm(const UnicodeString& Path) {
  const size_t Open = SiteHostEnd(Path, u'[');
  if (Open == UnicodeString::npos) return Path;
  UnicodeString R = Path;
  R[Open] = u'/';
  // The bracket closes at the last "]": brackets inside the site path are
  // part of its names.
  const size_t Close = R.rfind(u']');
  if (Close != UnicodeString::npos && Close > Open) {
    if (Close + 1 < R.size() && R[Close + 1] == u'/')
      R.erase(Close, 1);
    else
      R[Close] = u'/';
  }
  if (!R.empty() && R.back() == u'/') R.pop_back();
  return R;
}

bool PathInsideListingRoot(const UnicodeString& Path, const UnicodeString& Root) {
  return IsSameOrSubPath(Path, StoragePathFromBracketForm(Root), false);
}

AnsiString ParseFtpUrlJson(const UnicodeString& Url, bool FolderWithSlash) {
  // A drive path, a network path, and here a path from "/".
  const bool Local = (Url.size() >= 3 && Url[1] == u':') || Url.starts_with(u"\\\\") ||
                     (Url.starts_with(u"/") && !Url.starts_with(u"//"));
  if (Local)
    return JsonObject({{u"is_localpath", u"true"},
                       {u"prefix", u""},
                       {u"server", u""},
                       {u"folder", u""},
                       {u"user", u""},
                       {u"password", u""}});
  UnicodeString Scheme, Host, Folder, User, Password;
  ParseUrlParts(Url, false, false, Scheme, Host, Folder, User, Password);
  if (Scheme.empty()) Scheme = u"ftp://";
  if (FolderWithSlash && !Folder.starts_with(u"/")) Folder.insert(0, u"/");
  return JsonObject(
      {{u"is_localpath", u"false"},
       {u"prefix", Scheme},
       {u"server", Host},
       {u"folder", Folder},
       {u"user", User},
       {u"password", Password.empty() ? UnicodeString() : UnicodeString(WebPasswordMarker)}});
}

AnsiString ParseStoragePathJson(const UnicodeString& Url, const UnicodeString& Folder,
                                const UnicodeString& User, const UnicodeString& Password) {
  UnicodeString U = Url;
  const size_t First = U.find(u"://");
  if (First != UnicodeString::npos && U.find(u"://", First + 3) != UnicodeString::npos)
    U.erase(0, First + 3);
  U = StorageUrlToBracketForm(U);
  UnicodeString Scheme, Host, Path, UrlUser, UrlPassword;
  ParseUrlParts(U, false, false, Scheme, Host, Path, UrlUser, UrlPassword);
  const UnicodeString Login =
      User.empty() ? UnicodeString() : User + UserPasswordSeparator + Password + LoginMarker;
  const UnicodeString F = StripLeading(Folder, u"/");
  return JsonObject({{u"StoragePath", Scheme + Login + Host + u"/" + F},
                     {u"StorageDisplayPath", Scheme + Host + u"/" + F},
                     {u"AbsolutePath", Folder.starts_with(u"/") ? u"true" : u"false"}});
}
