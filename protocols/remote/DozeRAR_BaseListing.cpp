// Turning received listings into the adapter's listing, and listing whole
// folder trees recursively or folder by folder.
#include <ctime>

#include "DozeRARTraverser.h"
#include "DozeRAR_BaseDM.h"
#include "FtpListing.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVUtilsSettings.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"
#include "SideErrors.h"

namespace base_listing {

constexpr int64_t ListingSecond = 10'000'000;

// The listing command of a mode, and whether it lists recursively.
UnicodeString CommandForMode(int32_t Mode, bool& Recursive) {
  Recursive = false;
  switch (Mode) {
  case 1:
    return u"LIST -al";
  case 3:
    return u"LS -al";
  case 4:
    Recursive = true;
    return u"LS -alR";
  case 5: {
    UnicodeString C = Trim(ReadSettingString(u"FTPCommand", u"Main"));
    if (C.empty()) C = u"LIST";
    const UnicodeString U = UpperCase(C);
    for (const char16_t* R : {u"-R", u"LR", u"AR", u"/R"})
      if (U.find(R) != UnicodeString::npos) Recursive = true;
    return C;
  }
  case 7:
    return u"LIST";
  default:
    Recursive = true;
    return u"LIST -alR";
  }
}

// The non-recursive form of a mode.
int32_t NonRecursiveMode(int32_t Mode) {
  if (Mode >= 0 && Mode <= 2) return 1;
  if (Mode == 3 || Mode == 4) return 3;
  if (Mode == 5) return 5;
  return 7;
}

bool IsDotEntry(const AnsiString& N) {
  return N == "." || N == "..";
}

AnsiString JoinSlash(const AnsiString& A, const AnsiString& B) {
  if (A.empty()) return B;
  if (B.empty()) return A;
  AnsiString R = A;
  while (!R.empty() && R.back() == '/')
    R.pop_back();
  size_t From = 0;
  while (From < B.size() && B[From] == '/')
    ++From;
  return R + "/" + B.substr(From);
}

AnsiString CleanDelims(AnsiString P) {
  for (size_t At; (At = P.find("//")) != AnsiString::npos;)
    P.erase(At, 1);
  return P;
}

// Name below Base: the text after it, else Name unchanged.
bool StripBase(AnsiString& Name, const AnsiString& Base) {
  AnsiString B = Base;
  while (B.size() > 1 && B.back() == '/')
    B.pop_back();
  if (B == "/") {
    if (Name.empty() || Name[0] != '/') return false;
  } else if (Name != B && Name.rfind(B + "/", 0) != 0) {
    return false;
  }
  Name = Name.substr(B == "/" ? 0 : B.size());
  if (!Name.empty() && Name[0] == '/') Name.erase(0, 1);
  return true;
}

void Fill(TQVFTPListItem& I, const TFtpListEntry& E) {
  I.SetItemType(E.Type == TFtpEntryType::Folder ? ditDirectory : ditFile);
  I.SetSize(int64_t(E.Size));
  I.SetSizeAvail(E.HasSize);
  I.SetModifiedAvail(E.Precision != TFtpTimePrecision::None);
  I.SetTimeIsUtc(E.TimeIsUtc);
  I.SetListedTimeOfDay(E.Precision != TFtpTimePrecision::None &&
                       E.Precision != TFtpTimePrecision::Day);
  if (E.Precision != TFtpTimePrecision::None)
    I.SetModifiedDate(RemoteFileTimeToDateTime(FileTimeUnixEpoch + E.Time * ListingSecond +
                                               int64_t(E.Time100ns)));
}

const char* FormatName(TFtpListFormat F) {
  switch (F) {
  case TFtpListFormat::Unix:
    return "Unix";
  case TFtpListFormat::Dos:
    return "DOS";
  case TFtpListFormat::Vms:
    return "VMS";
  case TFtpListFormat::Mlsd:
    return "MLST";
  default:
    return "";
  }
}

} // namespace base_listing

using namespace base_listing;

void TdmDozeRAR_Base::ProcessDirList(const AnsiString& Info,
                                     std::unique_ptr<TQVFTPListItems>& Listing, bool UsedMLSD,
                                     bool Incremental, const AnsiString& TheSubfolder,
                                     const AnsiString& BasePathToRemove, bool FromShell) {
  if (ProtocolLoggingOn)
    remote_parts::RemoteLogLine(u" FTP directory received:\n" + FromNative(Info));
  const AnsiString Base = BasePathToRemove.empty() ? DirListingBase : BasePathToRemove;
  if (ProbablyRecursive && TheFTPTraverser) NotifyFTPStatus(u"Verarbeite ", true);
  if (!Incremental) {
    Listing.reset();
    RecursiveListingDetected = false;
    ++ListingGeneration;
  }
  if (!Listing) Listing = std::make_unique<TQVFTPListItems>();
  const int32_t MissedBefore = Listing->MissedFolders ? Listing->MissedFolders->GetCount() : 0;

  const TFtpListing L = ParseFtpListing(Info, UsedMLSD, time(nullptr), FromShell);
  // A line nobody can read may be a name: an unreadable listing is a
  // failure, never a shorter folder.
  if (!L.Unparsed.empty())
    throw ESideError(
        TSideErrorKind::GiveUp,
        u"Unreadable listing of " + FromNative(Base) + u": " + FromNative(L.Unparsed[0]), 0);
  if (L.Format != TFtpListFormat::Unknown) {
    FListParserClass = FormatName(L.Format);
    FDirFormat = FListParserClass;
  }
  for (const TFtpListEntry& E : L.Entries) {
    if (E.Name.empty()) continue;
    AnsiString N = E.Folder.empty() ? E.Name : E.Folder + "/" + E.Name;
    if (!RecursiveListingDetected && ProbablyRecursive && !E.Folder.empty())
      RecursiveListingDetected = true;
    N = CleanDelims(N);
    if (!TheSubfolder.empty()) N = JoinSlash(TheSubfolder, N);
    if (RecursiveListingDetected && !Base.empty()) StripBase(N, Base);
    TQVFTPListItem* I = Listing->Add();
    I->SetUTF8FileName(N);
    Fill(*I, E);
    I->SetNameOverLines(E.NameOverLines);
  }
  if (!L.MissedFolders.empty()) {
    if (!Listing->MissedFolders) Listing->MissedFolders = std::make_unique<TStringList>();
    for (const std::string& M : L.MissedFolders) {
      AnsiString Line = M;
      if (Line.rfind("./", 0) == 0) Line.erase(0, 2);
      if (!Base.empty()) StripBase(Line, Base);
      Listing->MissedFolders->Add(FromNative(Line));
    }
  }
  if (Listing->MissedFolders && !TheSubfolder.empty())
    for (int32_t I = MissedBefore; I < Listing->MissedFolders->GetCount(); ++I)
      Listing->MissedFolders->Put(
          I, FromNative(JoinSlash(TheSubfolder, Native(Listing->MissedFolders->Get(I)))));
  if (FListParserClass == "VMS") {
    for (int32_t I = 0; I < Listing->Count(); ++I) {
      TQVFTPListItem* It = Listing->GetItems(I);
      AnsiString N = It->UTF8FileName();
      if (N.empty() || N.back() == ';') {
        N = ".";
      } else {
        for (size_t At; (At = N.find("^.")) != AnsiString::npos;)
          N.erase(At, 1);
      }
      It->SetUTF8FileName(N);
    }
  }
}

void TdmDozeRAR_Base::BaseGetFTPListing(const AnsiString& ASpecifier, bool ADetails,
                                        bool PrepareRecursive, bool Incremental,
                                        int32_t RecursionLevel) {
  int32_t Mode = FTPSettings.FTPCommandNumber;
  if (!PrepareRecursive) Mode = NonRecursiveMode(Mode);
  const UnicodeString Command = CommandForMode(Mode, ProbablyRecursive);
  tQVFTPFolderTraverse* T = Traverser();

  DirListingBase = FTPCurrentDir.empty() ? AnsiString("/") : FTPCurrentDir;
  const int32_t MissedStart = DirectoryListing && DirectoryListing->MissedFolders
                                  ? DirectoryListing->MissedFolders->GetCount()
                                  : 0;
  if (!Incremental) {
    DirectoryListing.reset();
    ++ListingGeneration;
  }
  if (T) T->ShowListingProgress = true;
  AnsiString Origin;
  bool Changed = false;
  auto Enter = [&](const AnsiString& Sub) {
    Changed = true;
    FTPChangeDir(Origin);
    FTPChangeDir(JoinSlash(Origin, Sub));
  };
  try {
    try {
      if (ProbablyRecursive && RecursionLevel < MinRecursionLevel)
        throw EQVFTPIncomplete(u"Not recursive yet");
      GetOneListing(Command == u"MLSD" ? AnsiString() : ASpecifier, ADetails, Incremental,
                    AnsiString(), Command);
    } catch (const EQVFTPIncomplete&) {
      const int32_t Flat = NonRecursiveMode(Mode);
      if (Flat == Mode) throw;
      bool FlatRecursive = false;
      const UnicodeString FlatCommand = CommandForMode(Flat, FlatRecursive);
      ProbablyRecursive = false;
      const int32_t Start = DirectoryListing ? DirectoryListing->Count() : 0;
      GetOneListing(ASpecifier, ADetails, Incremental, AnsiString(), FlatCommand);
      Origin = FTPRetrieveCurrentDir();
      const int32_t End = DirectoryListing ? DirectoryListing->Count() : 0;
      for (int32_t I = Start; I < End; ++I) {
        const TQVFTPListItem* It = DirectoryListing->GetItems(I);
        const AnsiString Name = It->UTF8FileName();
        if (It->ItemType() != ditDirectory || IsDotEntry(Name)) continue;
        const AnsiString KeepBase = DirListingBase;
        try {
          Enter(Name);
          NotifyFTPStatus(u"Listing " + FromNative(FTPCurrentDir), false);
          ProbablyRecursive = true;
          const int32_t Before = DirectoryListing->Count();
          BaseGetFTPListing(ASpecifier, ADetails, PrepareRecursive, true, RecursionLevel + 1);
          for (int32_t J = Before; J < DirectoryListing->Count(); ++J) {
            TQVFTPListItem* Sub = DirectoryListing->GetItems(J);
            Sub->SetUTF8FileName(JoinSlash(Name, Sub->UTF8FileName()));
          }
          DirListingBase = KeepBase;
          RecursiveListingDetected = true;
        } catch (const EQVFTPCanceled&) {
          DirListingBase = KeepBase;
          throw;
        } catch (const std::exception& E) {
          DirListingBase = KeepBase;
          remote_parts::RemoteLogLine(u"Cannot list subfolder " + IntToStr(int64_t(I)) + u". " +
                                      FromNative(Name) + u" in " + FromNative(DirListingBase) +
                                      u", incremental=" + (Incremental ? u"1" : u"0"));
          remote_parts::RemoteLogLine(u"Exception " + ExceptionMessage(E));
          if (!DirectoryListing->MissedFolders)
            DirectoryListing->MissedFolders = std::make_unique<TStringList>();
          DirectoryListing->MissedFolders->AddObject(
              FromNative(CleanDelims(JoinSlash(Origin, Name))),
              new TUnicodeStringObject(ExceptionMessage(E)));
        }
        if (EnquireAbort()) break;
      }
    }
    // Folders a recursive listing announced without their entries.
    if (DirectoryListing && DirectoryListing->MissedFolders && !EnquireAbort()) {
      if (Origin.empty()) Origin = FTPRetrieveCurrentDir();
      TStringList& Missed = *DirectoryListing->MissedFolders;
      for (int32_t I = MissedStart; I < Missed.GetCount(); ++I) {
        if (Missed.Get(I).empty() || Missed.GetObject(I)) continue;
        AnsiString Name = Native(Missed.Get(I));
        if (Name.rfind("./", 0) == 0) Name.erase(0, 2);
        if (!Name.empty() && Name[0] == '/') Name.erase(0, 1);
        auto ListIt = [&] {
          Enter(Name);
          NotifyFTPStatus(u"Listing " + FromNative(FTPCurrentDir), false);
          GetOneListing(ASpecifier, ADetails, true, Name, Command);
          Missed.Put(I, UnicodeString());
        };
        try {
          ListIt();
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const std::exception&) {
          if (!T) throw;
          try {
            T->CheckConnection();
            ListIt();
          } catch (const EQVFTPCanceled&) {
            throw;
          } catch (const std::exception& E2) {
            remote_parts::RemoteLogLine(u"Cannot list missed subfolder " + FromNative(Name) +
                                        u" in " + FromNative(Origin));
            remote_parts::RemoteLogLine(u"Exception " + ExceptionMessage(E2));
            Missed.PutObject(I, new TUnicodeStringObject(ExceptionMessage(E2)));
            Missed.Put(I, FromNative(CleanDelims(JoinSlash(DirListingBase, Name))));
          }
        }
        if (EnquireAbort()) break;
      }
    }
  } catch (...) {
    if (Changed && !Origin.empty()) {
      try {
        FTPChangeDir(Origin);
      } catch (const std::exception&) {
      }
    }
    if (T) T->ShowListingProgress = false;
    throw;
  }
  if (Changed && !Origin.empty()) {
    try {
      FTPChangeDir(Origin);
    } catch (const std::exception&) {
    }
  }
  if (T) T->ShowListingProgress = false;
}
