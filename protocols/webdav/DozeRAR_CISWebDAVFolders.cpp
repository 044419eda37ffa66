// The WebDAV adapter's folders and listings: PROPFIND with the request body
// the server accepts, always one folder deep (many servers refuse "Depth:
// infinity"), hrefs decoded back to the names' bytes.
#include <map>

#include "DozeRARTraverser.h"
#include "DozeRAR_CISWebDAV.h"
#include "QVGlobal.h"
#include "QVUtilsDates.h"
#include "QVWebDavXml.h"

namespace {

// The path of an absolute URL (from its first "/" after the host), without
// query and fragment; empty when the URL names another server than Origin.
AnsiString PathOfHref(const AnsiString& Url, const AnsiString& Origin) {
  const size_t Scheme = Url.find("://");
  if (Scheme == AnsiString::npos) return {};
  const size_t Slash = Url.find('/', Scheme + 3);
  AnsiString Host = Url.substr(0, Slash == AnsiString::npos ? Url.size() : Slash);
  auto Lower = [](AnsiString S) {
    for (char& C : S)
      if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
    return S;
  };
  if (Lower(Host) != Lower(Origin)) return {};
  // A URL that ends with its host stands for the root.
  AnsiString P = Slash == AnsiString::npos ? AnsiString("/") : Url.substr(Slash);
  const size_t Q = P.find_first_of("?#");
  if (Q != AnsiString::npos) P.erase(Q);
  return P;
}

// Scheme, host and port of a URL.
AnsiString OriginOf(const AnsiString& Url) {
  const size_t Scheme = Url.find("://");
  if (Scheme == AnsiString::npos) return Url;
  const size_t Slash = Url.find('/', Scheme + 3);
  return Url.substr(0, Slash == AnsiString::npos ? Url.size() : Slash);
}

// "/dav//" becomes "/dav", while "/" stays "/". Paths are compared and stored in this form, so
// "/dav" and "/dav/" count as one folder.
AnsiString WithoutTrailingSlash(AnsiString P) {
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

// Status 0 counts as success along with 200 to 299. A property reported with 404 or 403 carries no
// usable value.
bool Succeeded(const TQVWebDAVProperty& P) {
  return P.StatusCode() == 0 || (P.StatusCode() >= 200 && P.StatusCode() < 300);
}

} // namespace

// Takes one property at a time and changes just the field it names, so the caller must give the
// item its defaults first. Properties may come in any order; the rules for times below allow for
// that.
void TdmCISWebDAV::ApplyListingProperty(const TQVWebDAVProperty& P, TQVFTPListItem& I) const {
  if (!Succeeded(P)) return;
  const AnsiString& N = P.Name();
  const AnsiString& V = P.Value();
  auto SetTime = [&I](TDateTime T) {
    // A time of zero or less leaves the item as it was, with whatever time an earlier property
    // gave.
    if (T <= 0) return;
    I.SetModifiedDate(T);
    I.SetModifiedAvail(true);
  };
  if (N == "getcontentlength") {
    I.SetSize(StrToInt64Def(FromNative(std::string(V)), 0));
  } else if (N.find("Win32LastModifiedTime") != AnsiString::npos) {
    // The value is read as a plain date first and as an RFC date second. If only the second works,
    // FTPSetTimestamp later writes the HTTP form instead of the ISO one.
    const TDateTime T = ParseDateTimeAnsi(V);
    const TDateTime R = T != 0 ? T : ParseRFCDate(V);
    // Times set later are written in the form the server gave.
    if (T == 0 && R > 0) Win32TimesAreHttpDates = true;
    SetTime(R);
  } else if (N == "srt_modifiedtime" && FTPSettings.FTPSetTimestamp == 1) {
    // The time this adapter set wins over the server's own.
    SetTime(ParseRFCDate(V));
  } else if (N == "getlastmodified") {
    // The weakest source of a time. Coming first, it is overwritten by the properties above;
    // coming after them, it is passed over.
    if (!I.ModifiedAvail()) SetTime(ParseRFCDate(V));
  } else if (N == "resourcetype") {
    // A folder's value holds an element such as "<D:collection/>"; an empty value means a file.
    I.SetItemType(V.find("collection") != AnsiString::npos ? ditDirectory : ditFile);
  }
}

void TdmCISWebDAV::NameItem(TQVFTPListItem& I, const AnsiString& Name) const {
  // Bytes that are no UTF-8 stay the bytes they are.
  if (NamesAreUTF8())
    I.SetUTF8FileName(Name);
  else
    I.SetFileName(Raw2Wide(Name));
}

// Returns 1 with Into filled, 0 when the server answers 404, and -1 when nothing can be told: for
// the root, a 403 or an answer without properties. Callers must keep 0 and -1 apart, since only 0
// says that the entry is missing.
int32_t TdmCISWebDAV::FTPStatOneEntry(const AnsiString& APath, TQVFTPListItem& Into) {
  const AnsiString Path = WithoutTrailingSlash(MakeFullPath(APath));
  // The root has no name after its last "/" to give the item.
  if (Path == "/") return -1;
  TQVWebDav& D = Client();
  // Depth belongs to the shared client and keeps the value of the previous request, so it is set
  // before asking.
  D.Depth = wdResourceOnly;
  try {
    try {
      WebDAVGetAllProperties(MakeURL(Path, false, true), false);
    } catch (const std::exception& E) {
      // A folder named without its closing "/".
      if (!IsFolderRedirect(E)) throw;
      WebDAVGetAllProperties(MakeURL(Path, true, true), false);
    }
  } catch (const EQVSocketOrHttpError& E) {
    if (E.ErrorCode == 404) return 0;
    // The entry refuses to be read: its folder's listing may still show it.
    if (E.ErrorCode == 403) return -1;
    Fail(Path, E, false);
  } catch (const std::exception& E) {
    Fail(Path, E, false);
  }
  if (D.ResourceProperties.Count() == 0) return -1;
  NameItem(Into, Path.substr(Path.rfind('/') + 1));
  // These defaults stand for whatever the answer leaves out.
  Into.SetItemType(ditFile);
  Into.SetSize(0);
  Into.SetModifiedAvail(false);
  for (int32_t i = 0; i < D.ResourceProperties.Count(); ++i)
    ApplyListingProperty(*D.ResourceProperties[i], Into);
  // Some servers give folders a length as well, and it may come before or after the type, so it is
  // cleared once all properties are in.
  if (Into.ItemType() == ditDirectory) Into.SetSize(0);
  return 1;
}

int64_t TdmCISWebDAV::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                       TDateTime& Timestamp, bool& IsDirectory) {
  TQVFTPListItem I;
  const int32_t Found = FTPStatOneEntry(ASourceFile, I);
  if (Found == 0)
    throw ESideError(TSideErrorKind::NotFound, u"Not found: " + Raw2Wide(ASourceFile), 2);
  if (Found < 0)
    throw ESideError(TSideErrorKind::GiveUp,
                     u"The server names nothing for: " + Raw2Wide(ASourceFile), 0);
  // Zero tells the caller that the server gave no usable time.
  Timestamp = I.ModifiedAvail() ? I.ModifiedDate() : TDateTime(0);
  IsDirectory = I.ItemType() == ditDirectory;
  return I.Size();
}

// Must run whenever a folder may have gone or moved, because FTPChangeDir enters the paths in
// KnownFolders without asking the server.
void TdmCISWebDAV::ForgetKnownFolders(const AnsiString& Path) {
  const AnsiString P = WithoutTrailingSlash(MakeFullPath(Path));
  for (auto It = KnownFolders.begin(); It != KnownFolders.end();) {
    // The character after the prefix must be "/": forgetting "/a" drops "/a" and "/a/b" but keeps
    // "/ab".
    if (*It == P ||
        (It->size() > P.size() && It->compare(0, P.size(), P) == 0 && (*It)[P.size()] == '/'))
      It = KnownFolders.erase(It);
    else
      ++It;
  }
}

// Leaves its result in the client's ResourceProperties, for the Depth the caller has set. A return
// without an exception may still mean an empty result, so callers check the count.
void TdmCISWebDAV::WebDAVGetAllProperties(const AnsiString& URL, bool CanRecurse) {
  TQVWebDav& D = Client();
  std::exception_ptr Failure;
  bool NotFound = false;
  // The loop has no count of its own: it ends on success, on 404, or when HandleSocketError
  // declines another try.
  for (int32_t Retry = 0;; ++Retry) {
    RaiseIfAborting();
    try {
      D.SetBitsPerSec(0);
      D.GetAllProperties(URL, FTPSettings.FTPCommandNumber);
      // FTPPut then skips its small request before an upload.
      Authenticated = true;
      // An earlier round may have left its exception here.
      Failure = nullptr;
      break;
    } catch (const EQVSocketOrHttpError& E) {
      Log(std::string("WebDAVGetAllProperties exception: ") + E.what());
      Failure = std::current_exception();
      if (E.ErrorCode == 404) {
        NotFound = true;
        break;
      }
      if (!HandleSocketError(E, Retry)) break;
    }
  }
  // Another request body, while the connection's first request found none
  // that works; never for a path that is not there.
  if (!NotFound && FirstAttempt && CanRecurse && (Failure || D.ResourceProperties.Count() == 0)) {
    // Cleared before the nested calls, which also pass CanRecurse as false, so the search for a
    // body cannot start another one.
    FirstAttempt = false;
    const int32_t Tried = FTPSettings.FTPCommandNumber;
    for (int32_t Step = 1; Step <= 2; ++Step) {
      // Walks through the other two of the numbers 0 to 2: after 1 come 2 and 0. A number that
      // brings properties stays in FTPSettings for later requests.
      FTPSettings.FTPCommandNumber = (Tried + Step) % 3;
      try {
        WebDAVGetAllProperties(URL, false);
        if (D.ResourceProperties.Count() > 0) {
          Failure = nullptr;
          break;
        }
      } catch (const std::exception&) {
        // Leftovers of a failed try must not pass for an answer in the count after the loop.
        D.ResourceProperties.Clear();
      }
    }
    if (D.ResourceProperties.Count() == 0) FTPSettings.FTPCommandNumber = Tried;
  }
  FirstAttempt = false;
  if (Failure) std::rethrow_exception(Failure);
}

void TdmCISWebDAV::FTPChangeDir(const AnsiString& AFolder) {
  Aborting = false;
  if (QVWebDAV1) QVWebDAV1->ResetAbortFlag();
  const AnsiString Path = WithoutTrailingSlash(MakeFullPath(AFolder));
  // A folder proven or listed before is entered without a request.
  if (KnownFolders.count(Path)) {
    FTPCurrentDir = Path;
    return;
  }
  const AnsiString URL = MakeURL(Path, true, true);
  TQVWebDav& D = Client();
  D.Depth = wdResourceOnly;
  try {
    WebDAVGetAllProperties(URL, true);
  } catch (const std::exception& E) {
    Fail(Path, E, true);
  }
  Log("FTPChangeDir(" + Path + "), theURL=" + URL);
  bool Proven = false, Any = false;
  for (int32_t i = 0; i < D.ResourceProperties.Count() && !Proven; ++i) {
    const TQVWebDAVProperty& P = *D.ResourceProperties[i];
    // Tells an entry that exists but is no folder from an answer with no properties at all; the
    // two raise different errors.
    Any = true;
    if (Succeeded(P) && P.Name() == "resourcetype" &&
        P.Value().find("collection") != AnsiString::npos)
      Proven = true;
  }
  if (!Proven) {
    Log("NOT FOUND: " + Path);
    if (Any) throw ESideError(TSideErrorKind::GiveUp, u"Not a folder: " + Raw2Wide(Path), 267);
    throw ESideError(TSideErrorKind::GiveUp, u"WebDAV not found: " + Raw2Wide(Path), 0);
  }
  // The current folder changes only after the proof, so a failed change leaves the old one in
  // place.
  FTPCurrentDir = Path;
  KnownFolders.insert(Path);
}

// The new listing is built aside and replaces DirectoryListing at the end, so an exception on the
// way leaves the previous listing untouched.
void TdmCISWebDAV::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool, bool, bool,
                                    bool) {
  if (FTPCurrentDir.empty()) FTPCurrentDir = "/";
  auto Listing = std::make_unique<TQVFTPListItems>();
  const AnsiString Folder = FTPCurrentDir;
  const AnsiString FolderURL = MakeURL(Folder, true, true);
  // An empty specifier or one with wildcards reads the whole folder, and the pattern itself is not
  // applied here. A plain name asks for that one entry.
  const bool Whole = ASpecifier.empty() || ASpecifier.find_first_of("?*") != AnsiString::npos;
  TQVWebDav& D = Client();
  AnsiString RequestURL = FolderURL;
  if (Whole) {
    D.Depth = wdResourceAndChildren;
  } else {
    RequestURL = MakeURL(Folder + "/" + ASpecifier, false, true);
    D.Depth = wdResourceOnly;
  }
  try {
    WebDAVGetAllProperties(RequestURL, true);
  } catch (const std::exception& E) {
    // One entry asked for that is not there lists nothing.
    const auto* H = dynamic_cast<const EQVSocketOrHttpError*>(&E);
    // The empty listing still replaces the old one and counts as a new generation.
    if (!Whole && H && H->ErrorCode == 404) {
      DirectoryListing = std::move(Listing);
      ++ListingGeneration;
      DirListingBase = Folder;
      return;
    }
    Fail(Folder, E, true);
  }
  const AnsiString Origin = OriginOf(FolderURL);
  const AnsiString Self = WithoutTrailingSlash(MakeFullPath(Folder));
  // Ends in a single "/": "/dav/" for "/dav", and "/" for the root.
  const AnsiString Prefix = Self == "/" ? Self : Self + "/";
  // The properties of all entries come as one flat list. The map gathers those of one name into
  // one item; Listing owns the items, the map merely points to them.
  std::map<AnsiString, TQVFTPListItem*> Items;
  bool SawSelf = false;
  for (int32_t i = 0; i < D.ResourceProperties.Count(); ++i) {
    const TQVWebDAVProperty& P = *D.ResourceProperties[i];
    // An href may be a full URL or a path, so it is resolved against the request's URL before its
    // server is compared.
    const AnsiString Href = PathOfHref(ResolveWebDAVHref(RequestURL, P.Uri()), Origin);
    if (Href.empty()) {
      Log("Passed over an entry of another server: " + P.Uri());
      continue;
    }
    AnsiString Path = WebDAVDecodeHref(Href);
    const bool Slash = Path.size() > 1 && Path.back() == '/';
    Path = WithoutTrailingSlash(Path);
    if (Path == Self) {
      if (Succeeded(P)) SawSelf = true;
      if (Whole) continue;
    }
    // With the prefix "/dav/", the path "/dav/a" passes, while "/dav/a/b" (one level too deep) and
    // "/other" do not.
    if (Path.size() <= Prefix.size() || Path.compare(0, Prefix.size(), Prefix) != 0 ||
        Path.find('/', Prefix.size()) != AnsiString::npos) {
      if (Path != Self) Log("Passed over an entry outside the folder: " + P.Uri());
      continue;
    }
    const AnsiString Name = Path.substr(Prefix.size());
    TQVFTPListItem*& I = Items[Name];
    if (!I) {
      I = Listing->Add();
      NameItem(*I, Name);
      // The closing "/" is a first guess, which a resourcetype property overrides.
      I->SetItemType(Slash ? ditDirectory : ditFile);
      I->SetSize(0);
      I->SetModifiedAvail(false);
    }
    ApplyListingProperty(P, *I);
  }
  // A listing that does not name its own folder did not read it: an empty
  // answer is no empty folder.
  if (Whole && !SawSelf) {
    Log("The listing of " + Self + " does not name the folder itself");
    // The refusal may stand inside an answer that succeeded as a whole. It is reported as denied
    // access, since trying again would not help.
    if (D.Response().find(" 403 ") != AnsiString::npos)
      throw ESideError(TSideErrorKind::Refused, u"Access denied: " + Raw2Wide(Self), 5);
    throw ESideError(TSideErrorKind::Retry,
                     u"The server's listing does not name the folder: " + Raw2Wide(Self), 55);
  }
  for (const auto& [Name, I] : Items)
    if (I->ItemType() == ditDirectory) {
      I->SetSize(0);
      // FTPChangeDir can now enter the subfolders without a request of its own.
      KnownFolders.insert(Prefix + Name);
    }
  DirectoryListing = std::move(Listing);
  ++ListingGeneration;
  DirListingBase = Folder;
}

void TdmCISWebDAV::FTPMakeDir(const AnsiString& AFolderName) {
  TQVWebDav& D = Client();
  if (D.Timeout() < 60000) D.SetTimeout(60000);
  const AnsiString Path = WithoutTrailingSlash(MakeFullPath(AFolderName));
  WithRetries(Path, true, [&] {
    try {
      D.MakeDir(MakeURL(Path, !AvoidTrailingSlashForMKCOL, true));
      return;
    } catch (const EQVSocketOrHttpError& E) {
      // With the flag set, the request above already went without the "/", so its error is final,
      // except 405 for a folder that exists. Otherwise any HTTP error leads to a second try
      // without the "/".
      if (AvoidTrailingSlashForMKCOL) {
        if (E.ErrorCode == 405) return;
        throw;
      }
    }
    try {
      D.MakeDir(MakeURL(Path, false, true));
      // Reached only when the form without "/" has worked, so later calls start with it.
      AvoidTrailingSlashForMKCOL = true;
    } catch (const EQVSocketOrHttpError& E) {
      // The folder is there already.
      if (E.ErrorCode != 405) throw;
    }
  });
}

void TdmCISWebDAV::FTPRemoveDir(const AnsiString& AFolderName) {
  TQVWebDav& D = Client();
  if (D.Timeout() < 60000) D.SetTimeout(60000);
  const AnsiString Path = WithoutTrailingSlash(MakeFullPath(AFolderName));
  const AnsiString Saved = FTPCurrentDir;
  // The check below uses FTPChangeDir and FTPListDirectory, which replace the current folder and
  // its listing. The caller's own are set aside and put back on success and failure alike.
  std::unique_ptr<TQVFTPListItems> SavedListing = std::move(DirectoryListing);
  const AnsiString SavedBase = DirListingBase;
  auto Restore = [&] {
    FTPCurrentDir = Saved;
    DirectoryListing = std::move(SavedListing);
    DirListingBase = SavedBase;
  };
  // A folder is removed only when it is empty: DELETE would take all below.
  try {
    // Without this, FTPChangeDir could take the folder from KnownFolders and not ask the server.
    ForgetKnownFolders(Path);
    FTPChangeDir(Path);
    FTPListDirectory(AnsiString(), 511, true, false, false, false);
  } catch (...) {
    Restore();
    throw;
  }
  // Must be read before Restore, which puts the caller's listing back in its place.
  const bool Empty = DirectoryListing->Count() == 0;
  Restore();
  if (!Empty)
    throw ESideError(TSideErrorKind::GiveUp, u"Ordner ist nicht leer: " + Raw2Wide(Path), 145);
  WithRetries(Path, true, [&] {
    // DELETE on a folder covers its whole tree by definition, hence this depth. It is set back on
    // both ways out, so that it does not reach a later request.
    D.Depth = wdInfinity;
    try {
      D.Delete(MakeURL(Path, true, true));
    } catch (...) {
      D.Depth = wdResourceOnly;
      throw;
    }
    D.Depth = wdResourceOnly;
  });
  // Needed a second time, because FTPChangeDir entered the folder in KnownFolders again during the
  // check.
  ForgetKnownFolders(Path);
  ++FilesSynced;
}
