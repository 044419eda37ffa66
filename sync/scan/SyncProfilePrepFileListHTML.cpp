// The HTML pages of what the scan found in every folder of each side, next
// to the profile log ("-left.html", "-right.html"): one section per folder,
// written whole under the side's lock. Every name is escaped, so a name is
// shown as text whatever characters it holds.
#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "BasicsPaths.h"
#include "IEDproc.h"
#include "QVAnsiStringUtils.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "UniqueFd.h"

// Writes one HTML page per side, with a section for each folder passed in. OutputFileListFolder
// builds the section as text without a lock and appends it under the side's critical section; the
// first section of a side also creates the file and brings the page head. Sections link to each
// other by anchors made from plain relative paths, so parent and child have to spell a path the
// same way. CloseFileListPages ends both pages and frees the locks too, so no section may be in
// progress then. This flag is shared by all profiles: once a page cannot be created,
// FileListOutputWanted answers false.
std::atomic<bool> tSyncProfilePrep::FileListPagesFailed{false};

struct tSyncProfilePrep::TFileListPage {
  TUniqueFd Fd;
};

namespace {

constexpr int64_t HTMLFileListsBit = 0x20000;

std::mutex PageLock; // creation of the pages and their locks

// A name as HTML text: markup characters as entities, a byte that is not
// UTF-8 (kept as U+DC80 + byte) shown as U+FFFD.
UnicodeString HTMLText(const UnicodeString& S) {
  UnicodeString R;
  R.reserve(S.size() + 8);
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t c = S[i];
    switch (c) {
    case u'&':
      R += u"&amp;";
      break;
    case u'<':
      R += u"&lt;";
      break;
    case u'>':
      R += u"&gt;";
      break;
    case u'"':
      R += u"&quot;";
      break;
    case u'\'':
      R += u"&#39;";
      break;
    default:
      // A valid surrogate pair is copied whole, and the extra ++i keeps its second half from being
      // seen as a lone one.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 &&
          S[i + 1] <= 0xDFFF) {
        R += c;
        R += S[++i];
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // Lone surrogates have no valid UTF-8 form, so they are replaced before the page is
        // encoded.
        R += u'\uFFFD';
      } else if (c < 0x20) {
        // Control characters become numeric references; a tab is written as "&#9;".
        R += u"&#" + IntToStr(int64_t(c)) + u";";
      } else {
        R += c;
      }
    }
  }
  return R;
}

UnicodeString WithoutLeadingBackslash(const UnicodeString& S) {
  return !S.empty() && S[0] == u'\\' ? S.substr(1) : S;
}

} // namespace

UnicodeString tSyncProfilePrep::FileListAnchor(const UnicodeString& RelPath) {
  // The path's own bytes: two names never share an anchor.
  return u"F_" + Latin1ToWide(Base64EncodeAnsi(Native(RelPath)));
}

bool tSyncProfilePrep::FileListOutputWanted() {
  if (FileListPagesFailed.load()) return false;
  // A negative value means the setting has not been read yet; after that the cached 0 or 1
  // answers.
  int8_t W = FileListWanted.load();
  if (W < 0) {
    const UnicodeString V = ReadSettingString(u"Logging", u"Main");
    // The default 3 does not contain the bit, so pages are written only if the setting asks for
    // them: 131075 (0x20003) does, 3 does not.
    W = ((V.empty() ? 3 : StrToInt64Def(V, 3)) & HTMLFileListsBit) ? 1 : 0;
    FileListWanted = W;
  }
  return W == 1;
}

void tSyncProfilePrep::OutputFileListFolder(bool isRight, const UnicodeString& NormalWhere,
                                            const UnicodeString& Where, bool Reread,
                                            const TList* Items) {
  std::vector<const DirType*> Folders, Files;
  // A null list gives a section with an empty table, and null items are passed over. The vectors
  // only borrow the items.
  for (int32_t i = 0; Items && i < Items->Count(); ++i)
    if (auto* D = static_cast<const DirType*>(Items->Items(i)))
      ((D->Attr & faDirectoryBit) ? Folders : Files).push_back(D);
  auto Shown = [](const DirType* D) { return D->Name.empty() ? D->ListedName : D->Name; };
  auto ByName = [&](const DirType* A, const DirType* B) {
    return CompareNamesSortOrder(Shown(A), Shown(B)) < 0;
  };
  // The stable sort leaves names that compare equal in the order of the listing.
  std::stable_sort(Folders.begin(), Folders.end(), ByName);
  std::stable_sort(Files.begin(), Files.end(), ByName);

  // The section, made before the lock is taken.
  UnicodeString H;
  auto Line = [&H](const UnicodeString& L) { H += L + u"\n"; };
  Line(u"<h2 id=\"" + FileListAnchor(NormalWhere) + u"\">");
  if (Reread) H += u"<span style=\"color:red\">reread:</span> ";
  // The top folder has no relative path, so its heading shows the side's own path, with the login
  // taken out because the page is a plain file.
  Line(HTMLText(!NormalWhere.empty()
                    ? WithoutLeadingBackslash(NormalWhere)
                    : StripLoginFromPath(isRight ? ThisRightPath : ThisLeftPath, true)));
  Line(u"</h2>");
  if (!Where.empty()) {
    Line(u"<p>Original Path: " + HTMLText(WithoutLeadingBackslash(Where)));
    if (!NormalWhere.empty()) {
      // For "\a\b" the parent is "\a\" and its anchor is made from "\a"; for "\a" only "\" is
      // left, which stands for the top folder.
      const UnicodeString Up = ExtractFilePathAny(NormalWhere);
      H += u"&nbsp;&nbsp;&nbsp;<a HREF=\"#" +
           (Up == u"\\" ? UnicodeString(u"F_") : FileListAnchor(StripTrailingBackslash(Up))) +
           u"\">back to parent</a>";
    }
    Line(u"</p><br>");
  }
  Line(u"<table style=\"width:1000px\"><tr>");
  Line(u"<th style=\"width:300px;text-align:left\">Filename</th>");
  Line(u"<th style=\"width:100px;text-align:right\">Size</th>");
  Line(u"<th style=\"width:200px;text-align:center\">Modified</th>");
  Line(u"<th style=\"width:300px;text-align:left\">Original Filename</th>");
  Line(u"</tr>");
  int64_t FolderCount = 0, FileCount = 0, Bytes = 0;
  auto Row = [&](const DirType* D) {
    const bool IsFolder = (D->Attr & faDirectoryBit) != 0;
    const UnicodeString Decoded = Shown(D);
    H += u"<tr><td style=\"text-align:left\">";
    if (IsFolder) {
      // The link names the child's section by its plain path, as the
      // child's heading does.
      H += u"<a HREF=\"#" +
           FileListAnchor(EnsureLeadingBackslash(JoinPathParts(NormalWhere, Decoded, u"\\"))) +
           u"\">";
      ++FolderCount;
    } else {
      ++FileCount;
      // The total prefers the listed size and falls back to Size where the listed one is negative.
      Bytes += D->ListedSize() >= 0 ? D->ListedSize() : D->Size;
    }
    UnicodeString Stored;
    // If the stored name cannot be made, the row shows the listed name, so one bad name does not
    // cost the whole section.
    try {
      Stored = D->MakeMangledNameFromFlags(true);
    } catch (const std::exception&) {
      Stored = D->ListedName.empty() ? D->Name : D->ListedName;
    }
    H += HTMLText(Stored);
    if (IsFolder) H += u"</a>";
    H += u"</td><td style=\"text-align:right\">";
    // With a listed size both numbers are shown: Size 1000 and listed size 1040 read "1000
    // (1040)".
    if (IsFolder)
      H += u"&lt;DIR&gt;";
    else if (D->ListedSize() < 0)
      H += IntToStr(D->Size);
    else
      H += IntToStr(D->Size) + u" (" + IntToStr(D->ListedSize()) + u")";
    H += u"</td><td style=\"text-align:center\">" + FormatDateTimeText(D->Time, true, false) +
         u"</td><td style=\"text-align:left\">" + HTMLText(Decoded);
    // The decrypted name gets its own line only when it differs from both names already in the
    // row.
    const UnicodeString Plain = PossiblyDecryptFilename(Decoded);
    if (Plain != Decoded && Plain != Stored) H += u"<br><i>" + HTMLText(Plain) + u"</i>";
    Line(u"</td></tr>");
  };
  for (const DirType* D : Folders)
    Row(D);
  for (const DirType* D : Files)
    Row(D);
  Line(u"</table>");
  H += u"<p>" + IntToStr(FolderCount) + u" Folders, " + IntToStr(FileCount) + u" Files, " +
       IntToStr(Bytes) + u" Bytes";
  if (Bytes > 0xFFFFF) H += u" (" + SizeText(Bytes, false, 5) + u")";
  Line(u"</p><br>");

  std::unique_ptr<TQVCriticalSection>& CS = isRight ? RightFileListCS : LeftFileListCS;
  std::shared_ptr<TFileListPage>& Page = isRight ? RightListPage : LeftListPage;
  bool& Open = isRight ? RightListFileOpen : LeftListFileOpen;
  {
    // The side's lock is itself made on first use, so its creation needs this other lock; two
    // threads could otherwise each make their own.
    std::lock_guard<std::mutex> G(PageLock);
    if (!CS) CS = std::make_unique<TQVCriticalSection>("FileListCS");
  }
  TCriticalSectionLock L(*CS);
  if (!Open) {
    const std::string Name = Native(LogFileName + (isRight ? u"-right.html" : u"-left.html"));
    // O_TRUNC drops the page of an earlier run, O_NOFOLLOW refuses a symbolic link at this name,
    // and mode 0600 lets only the owner read the names.
    TUniqueFd Fd(::open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!Fd.Valid()) {
      // For the whole process: no further pages are attempted.
      FileListPagesFailed = true;
      LogLine(u"HTML file list not written, cannot create " + FromNative(Name));
      return;
    }
    Page = std::make_shared<TFileListPage>();
    Page->Fd = std::move(Fd);
    Open = true;
    // The head is put before the first section in the same text, so it is written once and ahead
    // of any section.
    H = u"<!DOCTYPE html>\n<html>\n"
        u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
        u"<head><style>\n"
        u"table, th, td { border: 1px solid lightgray; border-collapse: collapse; }\n"
        u"th { background-color: #609060; color: white; }\n"
        u"tr:nth-child(even){background-color: #f2f2f2}\n"
        u"</style>\n</head>\n<body>\n" +
        H;
  }
  const std::string Out = UTF8Encode(H);
  size_t Done = 0;
  // Bounded: each round writes something or stops.
  while (Done < Out.size()) {
    // A write may take fewer bytes than offered; the next round goes on from Done.
    const ssize_t n = ::write(Page->Fd.Get(), Out.data() + Done, Out.size() - Done);
    if (n <= 0) break;
    Done += size_t(n);
  }
}

int32_t tSyncProfilePrep::CloseFileListPages() {
  int32_t Result = 0;
  for (const bool isRight : {false, true}) {
    bool& Open = isRight ? RightListFileOpen : LeftListFileOpen;
    std::shared_ptr<TFileListPage>& Page = isRight ? RightListPage : LeftListPage;
    if (Open && Page) {
      static const char End[] = "</body>\n</html>\n";
      // The terminating zero of End is not written. A short write need not set errno, so 5 stands
      // in to keep a failure from being returned as 0.
      if (::write(Page->Fd.Get(), End, sizeof(End) - 1) != ssize_t(sizeof(End) - 1) ||
          ::close(Page->Fd.Release()) != 0)
        Result = errno ? errno : 5;
    }
    Page.reset();
    Open = false;
    (isRight ? RightFileListCS : LeftFileListCS).reset();
  }
  // Makes the next run read the Logging setting again.
  FileListWanted = -1;
  return Result;
}
