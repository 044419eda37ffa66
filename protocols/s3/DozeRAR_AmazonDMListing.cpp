// The S3 adapter's listings: one folder level (sub-folders from the common
// prefixes) or every key below a prefix at once, page by page with
// continuation tokens or markers; and one object's size and time.
#include <memory>

#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonDM.h"
#include "DateUtils.h"
#include "IEDIXML.h"
#include "QVGlobal.h"
#include "QVUtilsDates.h"
#include "RemotePaths.h"
#include "US3Signing.h"
#include "US3Storage.h"

namespace {

// Owns a node list for one scope, so the list is freed even when an abort check or a throw leaves
// the loop early. A null list has length 0; indexing does not test for null or range, so callers
// stay below Length().
struct TNodeListGuard {
  IXMLDomNodeList* L;
  explicit TNodeListGuard(IXMLDomNodeList* A) : L(A) {}
  ~TNodeListGuard() { delete L; }
  TNodeListGuard(const TNodeListGuard&) = delete;
  TNodeListGuard& operator=(const TNodeListGuard&) = delete;
  int32_t Length() const { return L ? L->Length() : 0; }
  IXMLDomNode* operator[](int32_t I) const { return L->GetNode(I); }
};

} // namespace

// An empty bucket name is refused before ListPages replaces DirectoryListing, so the earlier
// listing is still there after that failure.
void TdmAmazon::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool, bool,
                                 bool PrepareRecursive, bool WantMD5IfEasy) {
  if (BucketName.empty()) throw Exception(u"No bucket specified.");
  ListPages(ASpecifier, PrepareRecursive, WantMD5IfEasy);
}

// Each round of the loop fetches one page and adds its entries to the same DirectoryListing; Token
// carries the position to the next round. Only after the last page are unholdable names dropped,
// the side's base added and a missing folder reported. AnyEntry is set while reading, so a folder
// whose entries are all passed over afterwards still counts as existing.
void TdmAmazon::ListPages(const AnsiString& ASpecifier, bool PrepareRecursive, bool) {
  DirectoryListing = std::make_unique<TQVFTPListItems>();
  ++ListingGeneration;
  TS3Storage& C = *FS3Storage;
  // Continuation tokens wherever the server speaks Amazon's protocol.
  const bool UseNewListing =
      C.Host().find("amazonaws.com") != AnsiString::npos || C.AmazonCompatible();
  // Token is where the next page starts, empty for the first; PrevToken is the one the current
  // request used. Comparing them shows whether the server moved on.
  AnsiString Token, PrevToken;
  int32_t Page = 0;
  bool Truncated = false;
  // The entry filled last; DirectoryListing holds it. The Size, LastModified and ETag that follow
  // a Key are stored through this pointer.
  TQVFTPListItem* Last = nullptr;
  bool AnyEntry = false;
  AnsiString Prefix;
  do {
    AnsiString Path = S3JoinKey(FTPCurrentDir, ASpecifier);
    // The closing "/" limits the prefix to the folder's content: "docs/" leaves out "docs2/a.txt",
    // which "docs" would match as well.
    if (ASpecifier.empty() && !Path.empty() && Path.back() != '/') Path += '/';
    int32_t MaxKeys = 0;
    const size_t Wild = RemoteMaskStart(Path, ASpecifier);
    if (Wild != AnsiString::npos) {
      // The whole folder: the caller applies the mask.
      Prefix = Path.substr(0, Wild);
    } else {
      Prefix = Path;
      MaxKeys = !Prefix.empty() && Prefix.back() != '/' ? 1 : 0;
    }
    // Both the caller's wish and the setting's bit are needed: a command number of 3 allows
    // recursion, 1 does not. FTPListingIsRecursive reports this result afterwards.
    ProbablyRecursive = PrepareRecursive && (FTPSettings.FTPCommandNumber & s3cRecursiveListing);
    size_t PrefixLen = 0;
    // One-level names are shown without their folder: for the prefix "docs/2024/" the length is
    // 10, so "docs/2024/a.txt" becomes "a.txt"; for "docs/rep" it is 5. In a recursive listing it
    // stays 0 and the names are whole keys.
    if (!ProbablyRecursive) {
      const size_t S = Prefix.rfind('/');
      PrefixLen = S == AnsiString::npos ? 0 : S + 1;
      Log("Prefix length = " + std::to_string(PrefixLen) + " prefix=" + Prefix);
    }
    ++Page;
    if (Page == 1 || !Last)
      NotifyFTPStatus(u"Getting S3 Listing For /" + FromNative(Prefix) + u" (Part " +
                          IntToStr(int64_t(Page)) + u")",
                      true);
    else
      NotifyFTPStatus(u"Getting S3 Listing From " + Last->UnicodeFileName() + u" (Part " +
                          IntToStr(int64_t(Page)) + u")",
                      true);
    CheckAborting();
    Truncated = false;
    PrevToken = Token;
    TStringStream Reply;
    ListingWithRetries(AnsiString("/") + Prefix, [&] {
      // A failed attempt may have left part of a reply; without emptying the stream, the
      // repetition would be added to it and the XML would not parse.
      Reply.SetSize(0);
      Reply.Seek(0, soBeginning);
      // A false result becomes an exception, because the retry rule reacts to exceptions only.
      if (!C.ListBucketItems(BucketName, &Reply, S3UriEncode(Token, true),
                             S3UriEncode(Prefix, true), MaxKeys, ProbablyRecursive, UseNewListing))
        throw EQVFTPError(u"Could not read S3 object list for bucket " + FromNative(BucketName));
    });
    {
      const size_t S = Prefix.rfind('/');
      // The folder part without its closing "/": both "docs/" and "docs/rep" give "/docs", a
      // prefix without any "/" gives "/".
      DirListingBase = "/" + (S == AnsiString::npos ? AnsiString() : Prefix.substr(0, S));
    }
    const AnsiString Text = Reply.DataString();
    Log("--------------------------------\r\n" + Text + "\r\n----------------------");
    IXMLDomDocument Doc;
    Doc.loadXML(Text);
    CheckAborting();
    {
      TNodeListGuard T(Doc.selectNodes("//aws:IsTruncated"));
      // A reply without this element counts as the last page.
      Truncated = T.Length() == 1 && T[0]->Value() == "true";
    }
    if (Truncated && UseNewListing) {
      TNodeListGuard N(Doc.selectNodes("//aws:NextContinuationToken"));
      // If the reply names no next token, Token keeps its value and the comparison with PrevToken
      // below ends the listing with an error.
      if (N.Length() == 1) Token = N[0]->Value();
    }
    {
      // This selects the children of all Contents elements as one flat list, so a field belongs to
      // the Key most recently seen before it.
      TNodeListGuard Items(Doc.selectNodes("//aws:Contents/*"));
      CheckAborting();
      RecursivelyDefinitelyEmpty = Items.Length() == 0;
      for (int32_t I = 0; I < Items.Length(); ++I) {
        IXMLDomNode* N = Items[I];
        const AnsiString& Tag = N->Name();
        if (Tag == "Key") {
          const AnsiString Key = N->Value();
          // A key shorter than the cut gives an empty name, since substr throws when it starts
          // past the end.
          const AnsiString Name = Key.size() >= PrefixLen ? Key.substr(PrefixLen) : AnsiString();
          // The entry is reused, not doubled: after "a", the key "a/b" renames the same entry to
          // "a/b", and the fields that follow overwrite those of "a".
          if (DirectoryListing->Count() > 0 && Last &&
              Name.starts_with(Last->UTF8FileName() + "/") && Last->ItemType() == ditFile) {
            // A key below an earlier one: that name was a folder.
          } else {
            // The ETag comes with every key: kept, asked for or not.
            Last = new TQVFTPListItemWithMD5(DirectoryListing.get());
          }
          if (Truncated && !UseNewListing) Token = Key;
          Last->SetUTF8FileName(Name);
          Last->SetTimeIsUtc(true);
          AnyEntry = true;
        } else if (!Last) {
          continue;
        } else if (Tag == "Size") {
          // A size that cannot be read as a number counts as 0.
          Last->SetSize(StrToInt64Def(FromNative(std::string(N->Value())), 0));
          Log("S3: " + std::string(Last->UTF8FileName()) + " " + std::string(N->Value()));
        } else if (Tag == "LastModified") {
          Last->SetModifiedDate(ParseDateTimeAnsi(N->Value()));
        } else if (Tag == "ETag") {
          // The ETag of an object uploaded in parts is no MD5, so its entry gets the empty value.
          if (auto* M = dynamic_cast<TQVFTPListItemWithMD5*>(Last)) M->MD5 = MD5OfETag(N->Value());
        }
      }
    }
    CheckAborting();
    if (!ProbablyRecursive) {
      // From here on Last stands for a subfolder or nothing, so a one-level listing does not join
      // the first key of the next page to a file of this one.
      Last = nullptr;
      TNodeListGuard P(Doc.selectNodes("//aws:CommonPrefixes/*"));
      for (int32_t I = 0; I < P.Length(); ++I) {
        IXMLDomNode* N = P[I];
        if (N->Name() != "Prefix") continue;
        const AnsiString V = N->Value();
        // A prefix no longer than the cut part would leave no name. With a cut of 5, "docs/2024/"
        // gives "2024/" and then "2024".
        if (V.size() <= PrefixLen) continue;
        AnsiString Name = V.substr(PrefixLen);
        if (!Name.empty() && Name.back() == '/') Name.pop_back();
        auto* F = new TQVFTPListItem(DirectoryListing.get());
        F->SetUTF8FileName(Name);
        // A common prefix comes without a time; the current one only fills the field, and
        // SetModifiedAvail(false) marks it as not known.
        F->SetModifiedDate(Now());
        F->SetModifiedAvail(false);
        F->SetSize(0);
        F->SetItemType(ditDirectory);
        Log("S3 subfolder: " + std::string(Name));
        // KnownFolders holds whole keys without the closing "/", the form FolderIsThere looks up;
        // a folder listed here needs no request later.
        KnownFolders.insert(V.substr(0, V.size() - 1));
        Last = F;
        AnyEntry = true;
        // The marker of a V1 page is its last key or common prefix.
        if (Truncated && !UseNewListing) Token = V;
      }
    }
    CheckAborting();
    if (Truncated) {
      // The same token would fetch the same page again, without end.
      if (Token == PrevToken) {
        const std::string M =
            "Error getting Amazon S3 listing: repetetive marker (" + std::string(Token) + ")";
        ProfileLog(M);
        throw Exception(FromNative(M));
      }
      // An empty token would ask for the first page again, so the listing ends with what it has
      // and only the log tells of it.
      if (Token.empty()) {
        ProfileLog("WARNING: Amazon S3 listing might be incomplete - next marker missing");
        Truncated = false;
      }
    }
  } while (Truncated);
  {
    // The base has to complete the names to whole keys again: "docs/" for one level of "docs/rep",
    // nothing for a recursive listing, whose names are whole already.
    const size_t S = Prefix.rfind('/');
    PassOverUnholdable(ProbablyRecursive || S == AnsiString::npos ? AnsiString()
                                                                  : Prefix.substr(0, S + 1));
  }
  // A prefix without objects is no folder, unless it is the side's base
  // (or above it) or one this connection wrote below.
  if (AnyEntry && !Prefix.empty() && Prefix.back() == '/')
    KnownFolders.insert(Prefix.substr(0, Prefix.size() - 1));
  // The side's base is a folder before any object is below it: the folder
  // above it shows it.
  if (!ProbablyRecursive && !BaseFolder.empty() && (Prefix.empty() || Prefix.back() == '/') &&
      Prefix.size() < BaseFolder.size() && (BaseFolder + "/").starts_with(Prefix)) {
    // Only the next level of the base is shown: with the base "backup/pc1", the top level gets
    // "backup" and the prefix "backup/" gets "pc1". The search below keeps a folder already listed
    // from appearing twice.
    const AnsiString Rest = BaseFolder.substr(Prefix.size());
    const AnsiString Name = Rest.substr(0, Rest.find('/'));
    bool Listed = false;
    for (int32_t I = 0; I < DirectoryListing->Count() && !Listed; ++I)
      Listed = DirectoryListing->GetItems(I)->UTF8FileName() == Name;
    if (!Listed && !Name.empty()) {
      auto* F = new TQVFTPListItem(DirectoryListing.get());
      F->SetUTF8FileName(Name);
      F->SetModifiedDate(Now());
      F->SetModifiedAvail(false);
      F->SetItemType(ditDirectory);
      AnyEntry = true;
    }
  }
  if (!AnyEntry && !ProbablyRecursive && !Prefix.empty()) {
    AnsiString Folder = Prefix;
    if (Folder.back() == '/') Folder.pop_back();
    // Folders above the base count too: with the base "backup/pc1", an empty "backup" is no error.
    // A recursive listing never gets here and simply stays empty.
    const bool AtBase = Folder == BaseFolder || BaseFolder.starts_with(Folder + "/");
    if (!AtBase && !KnownFolders.count(Folder))
      throw ESideError::FolderNotFound(u"Folder not found: /" + FromNative(Folder));
  }
}

void TdmAmazon::PassOverUnholdable(const AnsiString& Base) {
  // Runs backwards because Delete moves the later entries down; going forwards would skip the one
  // after each deletion.
  for (int32_t I = DirectoryListing->Count() - 1; I >= 0; --I) {
    const TQVFTPListItem* It = DirectoryListing->GetItems(I);
    const bool Folder = It->ItemType() == ditDirectory;
    // A folder's name lost its closing "/" in the listing.
    const AnsiString Key = Base + It->UTF8FileName() + (Folder ? "/" : "");
    const UnicodeString Why = WhyNoFolderCanHold(Key, Folder, It->Size());
    if (Why.empty()) continue;
    Log("S3: passed over, no folder here can hold " + std::string(Key));
    PassOver(Key, Folder, Why);
    DirectoryListing->Delete(I);
  }
}

// Returns up to Max keys that begin with Key exactly as given, so "docs" also finds "docs2/x". A
// failed request gives an empty list too; an empty result therefore does not prove that nothing is
// there.
std::vector<AnsiString> TdmAmazon::KeysBelow(const AnsiString& Key, int32_t Max) {
  std::vector<AnsiString> Keys;
  TStringStream Reply;
  try {
    WithRetries("/" + Key, [&] {
      Reply.SetSize(0);
      Reply.Seek(0, soBeginning);
      FS3Storage->ListBucketItems(BucketName, &Reply, AnsiString(), S3UriEncode(Key, true), Max,
                                  true, false);
    });
  } catch (const EQVFTPCanceled&) {
    // A stop by the user must end the run and not pass for an empty folder.
    throw;
  } catch (const std::exception&) {
    // The folder is named by itself.
    return Keys;
  }
  IXMLDomDocument Doc;
  Doc.loadXML(Reply.DataString());
  TNodeListGuard Items(Doc.selectNodes("//aws:Contents/*"));
  for (int32_t I = 0; I < Items.Length() && int32_t(Keys.size()) < Max; ++I)
    if (Items[I]->Name() == "Key") Keys.push_back(Items[I]->Value());
  return Keys;
}

// The answers that cost no request come first: the bucket's top, the base and the folders above
// it, then the known folders. Only a positive answer is remembered, so a folder that appears later
// is still found. A marker object alone is enough here, unlike in FolderHasObjects.
bool TdmAmazon::FolderIsThere(const AnsiString& Folder) {
  if (Folder.empty() || Folder == BaseFolder || BaseFolder.starts_with(Folder + "/") ||
      KnownFolders.count(Folder))
    return true;
  bool Marker = false;
  const bool There = FolderHasObjects(Folder, &Marker) || Marker;
  if (There) KnownFolders.insert(Folder);
  return There;
}

// For "docs", a reply with only "docs/" sets Marker and returns false; "docs/" and "docs/a.txt"
// give true for both. With a limit of one key the marker would hide the content. A failed request
// raises, so it is not taken for an empty folder.
bool TdmAmazon::FolderHasObjects(const AnsiString& Folder, bool* Marker) {
  TStringStream Reply;
  // Two keys: the folder's own marker sorts first.
  ListingWithRetries("/" + Folder, [&] {
    Reply.SetSize(0);
    Reply.Seek(0, soBeginning);
    FS3Storage->ListBucketItems(BucketName, &Reply, AnsiString(), S3UriEncode(Folder + "/", true),
                                2, true, false);
  });
  IXMLDomDocument Doc;
  Doc.loadXML(Reply.DataString());
  TNodeListGuard Items(Doc.selectNodes("//aws:Contents/*"));
  bool Own = false, Other = false;
  for (int32_t I = 0; I < Items.Length(); ++I)
    if (Items[I]->Name() == "Key") (Items[I]->Value() == Folder + "/" ? Own : Other) = true;
  if (Marker) *Marker = Own;
  return Other;
}

void TdmAmazon::CheckNoObjectNamed(const AnsiString& Key) {
  TDateTime T = 0;
  // An object of 0 bytes also occupies the name, hence the test for 0 and above; only -1 means
  // none.
  if (FTPGetSizeAndTimestamp("/" + Key, T) >= 0)
    throw ESideError(TSideErrorKind::GiveUp, u"A file has this name: /" + FromNative(Key), 267);
}

// Checks the direct parent only: "docs/a.txt" needs "docs", while "a.txt" lies at the top level,
// which is always there.
void TdmAmazon::CheckParentFolder(const AnsiString& Key) {
  const size_t S = Key.rfind('/');
  const AnsiString Folder = S == AnsiString::npos ? AnsiString() : Key.substr(0, S);
  if (!FolderIsThere(Folder))
    throw ESideError::FolderNotFound(u"Folder not found: /" + FromNative(Folder));
}

void TdmAmazon::FTPMakeDir(const AnsiString& AFolderName) {
  AnsiString Key = MakeFullPath(AFolderName);
  while (!Key.empty() && Key.back() == '/')
    Key.pop_back();
  // A path of nothing but "/" is the bucket's top, where there is nothing to make.
  if (Key.empty()) return;
  if (!KnownFolders.count(Key)) CheckNoObjectNamed(Key);
  // NoteFolderOf records the prefixes above a key; without the added "/" the new folder itself
  // would be left out.
  NoteFolderOf(Key + "/");
}

// An object wins over a folder of the same name. A folder reports size 0 and a Timestamp of 0, so
// callers must look at IsDirectory to tell it from an empty object.
int64_t TdmAmazon::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                    TDateTime& Timestamp, bool& IsDirectory) {
  IsDirectory = false;
  const int64_t Size = FTPGetSizeAndTimestamp(ASourceFile, Timestamp);
  if (Size >= 0) return Size;
  AnsiString Folder = MakeFullPath(ASourceFile);
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  IsDirectory = FolderIsThere(Folder);
  return IsDirectory ? 0 : -1;
}

int64_t TdmAmazon::FTPGetSizeAndTimestamp(const AnsiString& ASourceFile, TDateTime& Timestamp) {
  Timestamp = 0;
  mBytesRead = 0;
  // Makes the received bytes count as the progress of this request.
  Reading = true;
  const AnsiString Key = MakeFullPath(ASourceFile);
  int64_t Size = -1;
  AnsiString Date;
  try {
    WithRetries("/" + Key, [&] {
      if (!FS3Storage->GetS3SizeAndDate(BucketName, S3UriEncode(Key, false), Size, Date))
        throw EQVFTPError(u"Error getting HEAD from Amazon S3 storage");
    });
  } catch (const ESideError& E) {
    // Only a missing object is "none": any other failure is no answer.
    if (E.Kind == TSideErrorKind::NotFound) return -1;
    // Passed on because a caller reading -1 takes the name as free or missing, which a refused or
    // broken request does not show.
    throw;
  }
  Timestamp = ParseRFCDate(Date);
  return Size;
}

// Returns 1 with Into filled, 0 when nothing has this name, and -1 when only a listing can tell
// more, as for a folder or the bucket's top. Into is changed only for 1.
int32_t TdmAmazon::FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) {
  TDateTime T = 0;
  const AnsiString Key = MakeFullPath(Path);
  if (Key.empty()) return -1;
  // The leading "/" marks the key as absolute; otherwise the current folder would be put in front
  // a second time.
  const int64_t Size = FTPGetSizeAndTimestamp("/" + Key, T);
  // No object: a folder when objects lie below it (one request for at most
  // one key), which the listing then shows; otherwise not there, without
  // listing a folder that may hold thousands.
  if (Size < 0) return FolderIsThere(Key) ? -1 : 0;
  const size_t S = Key.rfind('/');
  Into.SetUTF8FileName(S == AnsiString::npos ? Key : Key.substr(S + 1));
  Into.SetItemType(ditFile);
  Into.SetSize(Size);
  Into.SetModifiedDate(T);
  // A time of 0 means none was obtained, so the entry does not claim one.
  Into.SetModifiedAvail(T != 0);
  Into.SetTimeIsUtc(true);
  return 1;
}
