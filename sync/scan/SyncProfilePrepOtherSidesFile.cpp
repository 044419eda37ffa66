// The local copy of a mirrored web site, kept on the side opposite the HTTP
// side: the HTTP adapter reads a page's properties and contents from it
// instead of asking the server, and stores each page it downloads there.
#include <cmath>
#include <cstdio>
#include <memory>

#include "BasicsPaths.h"
#include "Classes.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVWideStrings.h"
#include "SyncProfilePrepClass.h"
#include "SysUtilsW.h"

namespace {

const UnicodeString IndexPage = u"$index.html";

bool StartsWithUpper(const UnicodeString& S, const char16_t* Prefix) {
  const UnicodeString P = Prefix;
  return S.size() >= P.size() && UpperCaseW(S.substr(0, P.size())) == P;
}

bool EndsInDelim(const UnicodeString& S, char16_t Delim) {
  return !S.empty() && (S.back() == Delim || S.back() == u'\\');
}

bool IsLocalTraverser(tQVFolderTraverse* T) {
  return dynamic_cast<tQVWindowsFolderTraverse*>(T) != nullptr;
}

} // namespace

bool tSyncProfilePrep::PrepareOtherSidesFile(const UnicodeString& aURL, UnicodeString& Path,
                                             bool& isRight, tQVFolderTraverse* theTraverser,
                                             tQVFolderTraverse*& theOtherTraverser) {
  try {
    isRight = theTraverser != nullptr && theTraverser == RightTraverser;
    if (!(isRight ? LeftTraverser : RightTraverser))
      MakeTraversers(false, false, false, false, false, isRight, !isRight);
    theOtherTraverser = isRight ? LeftTraverser : RightTraverser;
    if (!theOtherTraverser || !theTraverser) return false;
    Path = isRight ? ReplaceRightBasePathWithLeft(aURL) : ReplaceLeftBasePathWithRight(aURL);
    // A URL outside the mirrored site has no place on the other side.
    if (StartsWithUpper(Path, u"HTTP://")) {
      Path = u"\\..\\" + aURL.substr(std::min<size_t>(7, aURL.size()));
      return false;
    }
    if (StartsWithUpper(Path, u"HTTPS://")) {
      Path = u"\\..\\" + aURL.substr(std::min<size_t>(8, aURL.size()));
      return false;
    }
    const char16_t From = theTraverser->GetDelim(), To = theOtherTraverser->GetDelim();
    if (From != To)
      for (char16_t& c : Path)
        if (c == From) c = To;
    // The folder of a URL ending in "/" keeps its delimiter.
    if (!aURL.empty() && aURL.back() == u'/' && !EndsInDelim(Path, To)) Path += To;
    return !CheckIfTooFarUp(isRight, Path);
  } catch (...) {
    return false;
  }
}

bool tSyncProfilePrep::RetrieveOtherSidesFileProperties(const UnicodeString& aURL,
                                                        TDateTime& HeadTimestamp, int64_t& HeadSize,
                                                        UnicodeString& HeadContentType,
                                                        tQVFolderTraverse* theTraverser) {
  HeadSize = -1;
  try {
    UnicodeString Path;
    bool isRight = false;
    tQVFolderTraverse* Other = nullptr;
    if (!PrepareOtherSidesFile(aURL, Path, isRight, theTraverser, Other) ||
        !IsLocalTraverser(Other))
      return false;
    if (EndsInDelim(Path, Other->GetDelim())) Path += IndexPage;
    TFileTime LastWrite = 0;
    HeadSize = GetFileSizeTimeName(Path, &LastWrite);
    if (HeadSize == -1) return false;
    HeadTimestamp = FileTimeToDateTimeUTC(LastWrite);
    const UnicodeString Ext = UpperCaseW(ExtractFileExtAny(Path));
    HeadContentType =
        Ext == u".HTM" || Ext == u".HTML" || Ext == u".CGI" || Ext == u".PHP" || Ext == u".ASPX"
            ? u"text/html"
            : u"unknown";
    return true;
  } catch (...) {
    HeadSize = -1;
    return false;
  }
}

bool tSyncProfilePrep::LoadOtherSidesFile(const UnicodeString& aURL, TStream* aDestStream,
                                          tQVFolderTraverse* theTraverser) {
  try {
    UnicodeString Path;
    bool isRight = false;
    tQVFolderTraverse* Other = nullptr;
    if (!aDestStream || !PrepareOtherSidesFile(aURL, Path, isRight, theTraverser, Other) ||
        !IsLocalTraverser(Other))
      return false;
    if (EndsInDelim(Path, Other->GetDelim())) Path += IndexPage;
    TFileStream In(Path, fmOpenRead | fmShareDenyWrite);
    const int64_t Size = In.Size();
    if (Size > 0) aDestStream->CopyFrom(&In, Size);
    return true;
  } catch (...) {
    return false;
  }
}

bool tSyncProfilePrep::SaveFileToOtherSide(const UnicodeString& aURL, TStream* aSourceStream,
                                           tQVFolderTraverse* theTraverser,
                                           TDateTime LastModified) {
  UnicodeString URL = aURL;
  if (!URL.empty() && URL.back() == u'/') URL += IndexPage;
  UnicodeString Path;
  bool isRight = false;
  try {
    tQVFolderTraverse* Other = nullptr;
    if (!aSourceStream || !PrepareOtherSidesFile(URL, Path, isRight, theTraverser, Other) ||
        !IsLocalTraverser(Other))
      return false;
    int32_t Made = 0;
    if (!SyncMakeSurePathExists(ExtractFilePathAny(Path), Made, !isRight, true)) return false;
    // Written beside the page first and put in its place whole, so a failed
    // download never leaves half a page where the last good one was.
    const UnicodeString Temp = Path + u".qvpart";
    {
      TFileStream Out(Temp, fmCreate | fmShareExclusive);
      aSourceStream->SetPosition(0);
      const int64_t Size = aSourceStream->Size();
      if (Size > 0) Out.CopyFrom(aSourceStream, Size);
    }
    if (std::rename(Native(Temp).c_str(), Native(Path).c_str()) != 0) {
      std::remove(Native(Temp).c_str());
      return false;
    }
    // A date-time of a whole second lands a little below it as a file
    // time: whole milliseconds, as a server's times are.
    const double Ms = std::round((LastModified - 25569.0) * 86400000.0);
    const TFileTime T = FileTimeFromUnix(int64_t(std::floor(Ms / 1000)),
                                         int64_t(Ms - std::floor(Ms / 1000) * 1000) * 1000000);
    if (!SetFileTimesLong(Path, T, T, T, true)) return false;
  } catch (...) {
    if (!Path.empty()) std::remove(Native(Path + u".qvpart").c_str());
    return false;
  }
  // The page is on the other side now: the action pass need not copy it.
  UnicodeString Name, SubPath;
  ExtractPathAndNameFromURL(Name, SubPath, URL, isRight, true);
  TFileListEntry* E =
      FindAFile(SubPath, Name, false, !CaseSensitiveMode, ffDoNotCreate, nullptr, nullptr, nullptr,
                UnicodeString(), UnicodeString(), AnsiString(), AnsiString(), cmUndetermined);
  if (E && (isRight ? !E->GetExistsLeft() : !E->GetExistsRight())) {
    if (isRight) {
      E->SetExistsLeft(true);
      E->SetHasLeftData(true);
      E->SetIsFolderLeft(false);
      E->LeftTime = E->RightTime;
      E->LeftSize = E->RightSize;
      ++LeftTotalFileCount;
      ++LeftEntryCount;
    } else {
      E->SetExistsRight(true);
      E->SetHasRightData(true);
      E->SetIsFolderRight(false);
      E->RightTime = E->LeftTime;
      E->RightSize = E->LeftSize;
      ++RightTotalFileCount;
      ++RightEntryCount;
    }
    E->CopyMode = cmNot;
    E->PlannedCopyMode = cmNot;
  }
  return true;
}
