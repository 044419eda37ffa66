// The profile described in words for users and logs: summaries, last-run
// lines, direction arrows, checkpoints, the FTP listing command.
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVShellUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileInfoClass.h"

namespace {

UnicodeString DateText(TDateTime D) {
  return FormatDateTime(FormatSettings.ShortDateFormat, D);
}
UnicodeString TimeText(TDateTime D) {
  return FormatDateTime(FormatSettings.LongTimeFormat, D);
}
UnicodeString DailyTimeText(TDateTime D) {
  return FormatDateTime(FormatSettings.ShortTimeFormat, D);
}

// Texts from the profile go into HTML escaped: a name or path must not
// become markup in a mail or browser.
UnicodeString HTMLText(const UnicodeString& S) {
  return XMLEncode(S, true);
}

// The schedule sentence, Br being the line end of the form; Strict: the
// daily sentence needs no hours, minutes and seconds (the HTML form).
UnicodeString ScheduleSentence(const tSyncProfileBase& P, const UnicodeString& Br, bool Strict) {
  const UnicodeString Two = Br + Br;
  if (P.RunUponShutDown) return u"Profil beim Abmelden ausführen" + Two;
  if (P.Monthly) return u"Monatlich ausführen" + Two;
  if (P.Days != 0 || !(P.Hours > 0 || P.Mins > 0 || P.Secs > 0)) {
    if (P.Days != 1 || (Strict && (P.Hours != 0 || P.Mins != 0 || P.Secs != 0)))
      return UnicodeString();
    const UnicodeString At = u"Profil täglich um " + DailyTimeText(P.OrigTimeOfDay);
    if (Now() < P.NextDateTime)
      return At + u" ausführen (als nächstes am " + DateText(P.NextDateTime) + u")" + Two;
    return At + Two;
  }
  if (P.Hours == 0 && P.Mins == 1 && P.Secs == 0) return u"Profil minütlich ausführen" + Two;
  UnicodeString S = u"Profil ausführen alle ";
  if (P.Hours > 0) S += IntToStr(P.Hours) + u" Stunden";
  S += u" ";
  if (P.Mins > 0) S += IntToStr(P.Mins) + u" Minuten";
  S += u" ";
  if (P.Secs > 0) S += IntToStr(P.Secs) + u" Sekunden";
  return S + Two;
}

// The folders of a left side stored as "*": the left entries of the
// selection, the Documents folder shown by its German name.
std::vector<UnicodeString> SelectedLeftFolders(tSyncProfileInfo& P) {
  P.PrepareFolderAndFileSelection();
  std::vector<UnicodeString> R;
  const TStringList* L = P.Selection ? P.Selection->LeftSel : nullptr;
  const UnicodeString Docs = GetMyDocumentsFolder();
  for (int32_t i = 0; L && i < L->Count(); ++i) {
    UnicodeString E = tSyncProfileInfo::WithoutEnclosingQuotes(L->Strings(i));
    if (!Docs.empty() && E.rfind(Docs, 0) == 0) E = u"Eigene Dateien" + E.substr(Docs.size());
    R.push_back(E);
  }
  return R;
}

} // namespace

UnicodeString tSyncProfileInfo::ProfileInfos(bool Long) {
  UnicodeString S = u"Profilname: " + HTMLText(Name) + u"<br>";
  S += LeftToRight && RightToLeft ? u"Synchronisieren" : LeftToRight ? u"Kopieren" : u"Verschieben";
  S += u"<br><br>";
  if (Long && ScheduledNormally) S += ScheduleSentence(*this, u"<br>", true);
  if (Long && LastRun != 0)
    S += u"Zuletzt ausgeführt am " + DateText(LastRun) + u" um " + TimeText(LastRun) +
         u"<br>Ergebnis: " + HTMLText(LastRunReport) + u"<br><br>";
  // Summaries go into mails: a login in a side's URL stays out.
  if (StoredLeftPath != u"*") {
    S += u"LINKS : " + HTMLText(StripLoginFromPath(StoredLeftPath, false)) + u"<br>";
  } else {
    const auto F = SelectedLeftFolders(*this);
    if (F.size() == 1) {
      S += u"LINKS : " + HTMLText(F[0]) + u"<br>";
    } else {
      S += u"LINKS :<br>";
      for (const auto& E : F)
        S += HTMLText(E) + u"<br>";
    }
  }
  S += u"<br>RECHTE SEITE: " + HTMLText(StripLoginFromPath(StoredRightPath, false)) + u"<br>";
  return S;
}

UnicodeString tSyncProfileInfo::ProfileInfosPlainText(bool Long, bool Last) {
  UnicodeString S = u"Name: " + Name + u"\n";
  S += LeftToRight && RightToLeft ? u"L <> R\n" : LeftToRight ? u"L -> R\n" : u"L <- R\n";
  if (Long && ScheduledNormally) S += ScheduleSentence(*this, u"\n", false);
  if (Last && LastRun != 0)
    S += u"Letzter Start: " + DateText(LastRun) + u", " + TimeText(LastRun) + u"\nErgebnis: " +
         LastRunReport + u"\n\n";
  if (StoredLeftPath != u"*") {
    S += u"LINKE SEITE: " + StripLoginFromPath(RealLeftPath, true) + u"\n";
  } else {
    const auto F = SelectedLeftFolders(*this);
    if (F.size() == 1) {
      S += u"LINKE SEITE: " + F[0] + u"\n";
    } else {
      S += u"LINKS :\n";
      for (const auto& E : F)
        S += E + u"\n";
      S += u"\n";
    }
  }
  S += u"RECHTE SEITE: " + StripLoginFromPath(RealRightPath, true) + u"\n";
  return S;
}

namespace {
// 9 May 2003: earlier stored times mean "never".
constexpr TDateTime FirstRealRun = 37750;
} // namespace

UnicodeString tSyncProfileInfo::LastRunInfo() const {
  if (!(LastRun > FirstRealRun)) return u"Letzter Start: nie";
  UnicodeString S = u"Letzter Start: " + DateText(LastRun) + u" " + TimeText(LastRun);
  if (LastRunReport != u"läuft") S += u" (" + LastRunReport + u")";
  return S;
}

UnicodeString tSyncProfileInfo::LastSuccessInfo() const {
  if (LastRunNoError > FirstRealRun && DateText(LastRunNoError) != DateText(LastRun))
    return u"Letzter Erfolg: " + DateText(LastRunNoError);
  return UnicodeString();
}

UnicodeString tSyncProfileInfo::GetDirectionArrows() const {
  if (LeftToRight && RightToLeft) return u"<->";
  if (LeftToRight) return u"-->";
  if (RightToLeft) return u"<--";
  return u" & ";
}

AnsiString tSyncProfileInfo::GetLastCheckPoints() const {
  return WideToAnsiBytes(u"Checkpoints: " + CurrentCheckpointText() + u"/" +
                         CheckpointTextOfThread(static_cast<TThreadID>(ProfileMainThreadId)));
}

void tSyncProfileInfo::FillComputerAndVolumeFields(bool Overwrite) {
  if (Overwrite || OriginalComputerName.find_first_not_of(" \t\r\n") == AnsiString::npos)
    OriginalComputerName = WideToAnsiBytes(ComputerName);
  if (Overwrite || OriginalDriveCVolID == 0) {
    // The system volume here is the root file system, not "C:\".
    if (!GetVolumeNameSerial(u"/", UnicodeString(), UnicodeString(), UnicodeString(), 0).empty() ||
        LastVolumeSerial != 0)
      OriginalDriveCVolID = LastVolumeSerial;
  }
}

AnsiString GetFTPListCommand(int32_t Mode, bool& Recursive, tSyncProfileInfo* P) {
  Recursive = false;
  if (P && !P->Subfolders) {
    if (Mode >= 0 && Mode <= 2)
      Mode = 1;
    else if (Mode == 3 || Mode == 4)
      Mode = 3;
  }
  switch (Mode) {
  case 1:
    return "LIST -al";
  case 3:
    return "LS -al";
  case 4:
    Recursive = true;
    return "LS -alR";
  case 5: {
    if (!P) {
      Recursive = true;
      return "LIST -alR";
    }
    if (P->INIFTPCommand.empty()) {
      P->INIFTPCommand = ReadSettingAnsi(u"FTPCommand", u"Main");
      if (P->INIFTPCommand.empty()) P->INIFTPCommand = "LIST";
    }
    AnsiString U = P->INIFTPCommand;
    for (char& c : U)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (const char* Mark : {"-R", "LR", "AR", "/R"})
      if (U.find(Mark) != AnsiString::npos) Recursive = true;
    return P->INIFTPCommand;
  }
  case 7:
    return P && !P->SimpleFTPCommand.empty() ? P->SimpleFTPCommand : AnsiString("LIST");
  default:
    Recursive = true;
    return "LIST -alR";
  }
}
