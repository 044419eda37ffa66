/*
 * Keeps each profile as one options string, stored under "opt_" plus the name in section
 * "Profiles", and puts longer texts and passwords in side keys that combine a prefix, the same
 * name and a section of their own. Loading reads the options string first, because its encoding
 * and the flags it sets decide how the side keys are decoded and which of them are read. A full
 * save derives those flags from the texts, compares with what is stored to decide on a new
 * modification stamp, and then writes. Partial saves reload the stored options and put back chosen
 * groups of fields. Reads and writes go through the shared objects QVUseIniRead and QVUseIniWrite;
 * with an in-memory INI, changes reach the file only when it is updated.
 */
#include "SyncProfileStorage.h"

#include <cmath>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVFilenameTools.h"
#include "QVIniFiles.h"
#include "QVScrambler.h"
#include "QVShellUtils.h"
#include "QVUtils.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileOptions.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"

namespace {

const char* const SecProfiles = "Profiles";

// Side keys of a profile, each with its section.
const TProfileSideKey kBfs{"bfs_", "BaseFolderItems"}, kMsk{"msk_", "FileMasks"},
    kEpw{"epw_", "EncryptionPasswords"}, kXcl{"xcl_", "ExcludeMasks"}, kRep{"rep_", "Reports"},
    kMvd{"mvd_", "MoveDeletedFilesInto"}, kMvr{"mvr_", "MoveDeletedFilesIntoR"},
    kXbf{"xbf_", "ExecuteBefore"}, kXaf{"xaf_", "ExecuteAfter"},
    kIrp{"irp_", "IntermediateRightPath"}, kChp{"chp_", "CharacterPoolForFolderMask"},
    kFms{"fms_", "FolderMasks"}, kVss{"vss_", "VSSWriters"}, kTvl{"tvl_", "TargetVolumeLabels"},
    kRfl{"rfl_", "RemoteServiceOptions"}, kRfr{"rfr_", "RemoteServiceOptions"},
    kLfl{"lfl_", "RemoteServiceOptions"}, kLfr{"lfr_", "RemoteServiceOptions"},
    kRau{"rau_", "RunAsUser"}, kRad{"rad_", "RunAsUser"}, kRap{"rap_", "RunAsUser"},
    kRst{"rst_", "Restrictions"}, kRss{"rss_", "RemoteServiceOptions"},
    kNfb{"nfb_", "DeviatingDatabaseNames"}, kDbl{"dbl_", "DBLeftBasePaths"},
    kDbr{"dbr_", "DBRightBasePaths"}, kRun{"run_", "RunsStarted"};

// The side keys that DeleteProfileSettings removes along with the options string, each from its
// own section.
const TProfileSideKey* const DeletedKeys[] = {
    &kBfs, &kMsk, &kEpw, &kXcl, &kRep, &kMvd, &kMvr, &kFms, &kVss, &kTvl, &kLfl, &kLfr,
    &kRfr, &kRfl, &kRau, &kRad, &kRap, &kRss, &kRst, &kXbf, &kXaf, &kIrp, &kChp, &kRun};

UnicodeString Sec(const TProfileSideKey& K) {
  return U(K.Section);
}
// Prefix "msk_" and name "Docs" give "msk_Docs". The prefix is what keeps keys apart that share a
// section, such as "rau_", "rad_" and "rap_" in "RunAsUser".
AnsiString KeyOf(const TProfileSideKey& K, const AnsiString& Safe) {
  return AnsiString(K.Prefix) + Safe;
}

// Callers take an empty result to mean that no profile is stored under this spelling of the name.
AnsiString ReadOpt(const AnsiString& Safe) {
  return ReadSettingAnsi2("opt_" + Safe, U(SecProfiles), false);
}

// Gives the stored bytes undecoded, for callers that must strip quotes or unscramble before the
// text is decoded.
AnsiString ReadRaw(const TProfileSideKey& K, const AnsiString& Safe) {
  return ReadSettingAnsi2(KeyOf(K, Safe), Sec(K));
}

// UTF8 has to come from the options string of the same profile (OptionsStringIsUTF8), which
// decides the encoding for its side texts.
UnicodeString ReadText(const TProfileSideKey& K, const AnsiString& Safe, bool UTF8) {
  return DecodeSettingText(ReadRaw(K, Safe), UTF8);
}

// Undoes the save order, which encodes first and then wraps in quotes: the quotes come off the raw
// bytes before decoding.
UnicodeString ReadXQuoted(const TProfileSideKey& K, const AnsiString& Safe, bool UTF8) {
  return DecodeSettingText(StripXQuotes(ReadRaw(K, Safe)), UTF8);
}

// A value that is not scrambled is not taken; the line names profile, key
// and section, never the value, which may be a password.
UnicodeString ReadScrambled(const UnicodeString& Name, const TProfileSideKey& K,
                            const AnsiString& Safe, bool UTF8) {
  const AnsiString Raw = ReadRaw(K, Safe);
  // A missing or empty value is normal for a profile without a password, so it gives an empty text
  // without a log line.
  if (Raw.empty()) return UnicodeString();
  if (!IsScrambledSettingValue(Raw)) {
    LogProfileStoreProblem(Name, U("key ") + UTF8DecodeLenient(KeyOf(K, Safe)) + U(" of section ") +
                                     Sec(K) + U(" holds no scrambled value; it is ignored"));
    return UnicodeString();
  }
  return DecodeSettingText(UnscrambleSettingValue(Raw), UTF8);
}

void WriteRaw(const TProfileSideKey& K, const AnsiString& Safe, const AnsiString& V) {
  WriteSettingAnsi(KeyOf(K, Safe), V, Sec(K));
}
void WriteText(const TProfileSideKey& K, const AnsiString& Safe, const UnicodeString& V) {
  WriteRaw(K, Safe, EncodeSettingText(V, 0));
}
// The random filler would make every save rewrite the value; a stored value
// that already unscrambles to the same text stays as it is.
void WriteScrambled(const TProfileSideKey& K, const AnsiString& Safe, const UnicodeString& V) {
  // The comparison is made on the encoded bytes, the same form that gets scrambled below.
  const AnsiString Plain = EncodeSettingText(V, 0);
  const AnsiString Old = ReadRaw(K, Safe);
  // An empty text counts as unchanged only when nothing is stored, so clearing a password still
  // replaces the old value. A stored value that is not scrambled never counts as equal to a
  // non-empty text and is overwritten with a scrambled one.
  if (Plain.empty() ? Old.empty()
                    : IsScrambledSettingValue(Old) && UnscrambleSettingValue(Old) == Plain)
    return;
  WriteRaw(K, Safe, ScrambleSettingValue(Plain, true));
}

UnicodeString MyDocsToMarker(const UnicodeString& S) {
  UnicodeString R = S;
  const UnicodeString Docs = GetMyDocumentsFolder();
  if (!Docs.empty()) ReplaceTextKeepCase(R, Docs, U("??MYDOCS??"), false, false);
  return R;
}

// The way back from MyDocsToMarker, using the documents folder at the time of loading; if that is
// unknown, the marker is simply dropped.
UnicodeString MarkerToMyDocs(const UnicodeString& S) {
  UnicodeString R = S;
  const UnicodeString M = U("??MYDOCS??");
  const UnicodeString Docs = GetMyDocumentsFolder();
  // The search goes on behind the inserted folder, so a folder name containing the marker cannot
  // cause an endless loop. With "D:\Docs", the 10 characters at position 0 become 7 and the next
  // search starts at 7.
  for (size_t p = R.find(M); p != UnicodeString::npos; p = R.find(M, p + Docs.size()))
    R.replace(p, M.size(), Docs);
  return R;
}

AnsiString DateTimeText(TDateTime D) {
  return UTF8Encode(DateTimeToStr(D));
}

} // namespace

// The spelling under which profiles are written: the name escaped so that it can stand as an INI
// key.
AnsiString ProfileSafeName(const UnicodeString& Name) {
  return EscapeIniValue(Name);
}

// The unescaped spelling. Loading and deleting fall back to it when no options string is found
// under the escaped name.
AnsiString ProfilePlainName(const UnicodeString& Name) {
  return UTF8Encode(Name);
}

// Sets just the fields listed here; anything else in O keeps its value, so the caller must have
// initialised it.
void InitSSHOptions(TSSHOptions& O) {
  O.CompressionLevel = 9;
  O.AutoAdjustCiphers = true;
  O.AutoAdjustTransferBlock = true;
  // Bits 0 to 32 without 12, 20 and 27. The value does not fit 32 bits, so the field and any copy
  // of it must be wider.
  O.EncryptionAlgorithms = 0x1F7EFEFFFLL;
  O.KeyExchangeAlgorithms = 0x3F;
  O.PublicKeyAlgorithms = 0x1FFFFF;
  O.MACAlgorithms = 0x7FFFF;
  O.DownloadBlockSize = 8192;
  O.UploadBlockSize = 32768;
  O.SFTPBufferSize = 131072;
  O.PipelineLength = 32;
  O.SFTPVersionSet = 0x7F;
}

// Brings the in-memory INI to its file. Any other kind of configuration object fails the cast and
// is left alone, as is a read-only configuration. With ReRaise false a failed write is dropped
// here, so callers that must know about it pass true.
void WriteMemIniFile(bool ReRaise) {
  try {
    auto* Mem = dynamic_cast<TQVMemIniFile*>(QVUseIniWrite);
    if (!Mem || ConfigurationReadOnly) return;
    // The file keeps its own mode; a new one is the owner's alone.
    if (Mem->WriteableMemIniFile()) Mem->UpdateFile();
  } catch (...) {
    if (ReRaise) throw;
  }
}

// The object is remembered, so the destructor releases the same one even if QVUseIniWrite points
// elsewhere by then. It must outlive this holder.
TConfigWritesHeld::TConfigWritesHeld() : FIni(QVUseIniWrite) {
  if (FIni) FIni->HoldWrites();
}

TConfigWritesHeld::~TConfigWritesHeld() {
  if (!FIni) return;
  FIni->ReleaseWrites();
  // Still held after the release means that an outer holder exists; the write is left to that one.
  if (FIni->WritesHeld()) return;
  // The memory copy is written as WriteMemIniFile would; the file object
  // writes what it held back.
  const auto* Mem = dynamic_cast<TQVMemIniFile*>(FIni);
  if (Mem && (!Mem->WriteableMemIniFile() || ConfigurationReadOnly)) return;
  // An exception leaving a destructor would end the program, so a failed write becomes a console
  // warning instead.
  try {
    FIni->UpdateFile();
  } catch (const std::exception& E) {
    ConsoleWarning(U("Could not write the configuration ") + FIni->FileName() + u": " +
                   ExceptionMessage(E));
  }
}

// Gives the start that RecordRunStart stored, or 0 for none. A missing key, text that is no
// number, infinity, NaN and negative values all end up as 0, so callers need just one test.
TDateTime StoredRunStart(const UnicodeString& Name) {
  const AnsiString V = TrimAnsi(ReadRaw(kRun, ProfileSafeName(Name)));
  const double D = StrToFloatAnySepAnsiDef(V, 0);
  return std::isfinite(D) && D > 0 ? D : 0;
}

UnicodeString UnendedRunText(TDateTime Start) {
  return U("The run that started at ") + DateTimeToStr(Start) + U(" did not end.");
}

// Returns whether an options string existed under either spelling. The removal runs in any case,
// with the escaped name if neither was found, which also clears side keys left without a profile.
bool DeleteProfileSettings(const UnicodeString& Name) {
  AnsiString Safe = ProfileSafeName(Name);
  bool Found = !ReadOpt(Safe).empty();
  if (!Found) {
    const AnsiString Plain = ProfilePlainName(Name);
    if (!ReadOpt(Plain).empty()) {
      Found = true;
      // From here on the plain spelling is used, so that the side keys are removed under the same
      // name as the options string.
      Safe = Plain;
    }
  }
  DeleteSettingAnsi("opt_" + Safe, U(SecProfiles));
  for (const TProfileSideKey* K : DeletedKeys)
    DeleteSettingAnsi(KeyOf(*K, Safe), Sec(*K));
  WriteMemIniFile(false);
  LogEventInfo(11, 21, U("Profile Deleted"), Name, nullptr, true);
  return Found;
}

// ---------------------------------------------------------------------------
// Methods of the profile object

void tSyncProfileBase::DefaultSSHOptions() {
  InitSSHOptions(SSHOpt);
}

// Rereads the file into the memory copy, so that what another process has stored since is seen.
// Without a separate read object, reading shares the one used for writing.
void tSyncProfileBase::ReloadMemIniIfNeeded() {
  if (!QVUseIniRead) QVUseIniRead = QVUseIniWrite;
  if (auto* Mem = dynamic_cast<TQVMemIniFile*>(QVUseIniRead)) {
    // Held writes are not in the file yet: a reload would drop them.
    if (Mem->WritesHeld()) return;
    // Changes not yet in the file would be lost by the reload: written first.
    if (Mem->Changed() && Mem->WriteableMemIniFile() && !ConfigurationReadOnly) Mem->UpdateFile();
    Mem->LoadValues();
  }
}

// The flag alone is not enough: without a folder mask there is nothing to tell the parts of the
// job apart.
bool tSyncProfileBase::IsSplitJob() const {
  return SplitJobWithFolderMask && !FolderMasks.empty();
}

// Profile "Docs" with mask "A*" gives "Docs[A*]", which is then escaped as a whole. Each mask thus
// has its own report and last run, and changing the mask leads to a different key.
AnsiString tSyncProfileBase::SplitJobKey() const {
  return ProfileSafeName(Name + U("[") + FolderMasks + U("]"));
}

void tSyncProfileBase::SaveFolderMaskSpecificFields() {
  if (!IsSplitJob()) return;
  const AnsiString K = SplitJobKey();
  WriteSettingAnsi("rep_" + K, UTF8Encode(LastRunReport), U("ReportsForSplitJobs"));
  WriteSettingAnsi("lstrun_" + K, FloatToStrFixedAnsi(LastRun, 0, 10), U("LastRunsForSplitJobs"));
}

// The report of this folder mask replaces the one in the object, even with an empty text when none
// is stored. It must therefore run after the profile's common values are loaded.
void tSyncProfileBase::LoadFolderMaskSpecificFields() {
  if (!IsSplitJob()) return;
  const AnsiString K = SplitJobKey();
  LastRunReport = UTF8DecodeLenient(ReadSettingAnsi2("rep_" + K, U("ReportsForSplitJobs")));
  const AnsiString L = TrimAnsi(ReadSettingAnsi2("lstrun_" + K, U("LastRunsForSplitJobs")));
  const double D = StrToFloatAnySepAnsiDef(L, NAN);
  if (!L.empty() && std::isnan(D))
    LogProfileStoreProblem(Name, U("key lstrun_") + UTF8DecodeLenient(K) +
                                     U(" of section LastRunsForSplitJobs holds \"") +
                                     UTF8DecodeLenient(L) + U("\", not a number; it is ignored"));
  else if (D != 0)
    LastRun = D;
}

// Stores the report without touching the options string. The file is not updated here; with an
// in-memory INI the caller has to see to that.
void tSyncProfileBase::SaveLastRunReport() {
  // A profile built for one run (or refused as damaged) stores nothing.
  if (ConfigurationReadOnly || ProfileReadOnly || Name.empty()) return;
  WriteRaw(kRep, ProfileSafeName(Name), UTF8Encode(LastRunReport));
  if (IsSplitJob())
    WriteSettingAnsi("rep_" + SplitJobKey(), UTF8Encode(LastRunReport), U("ReportsForSplitJobs"));
}

void tSyncProfileBase::RecordRunStart(TDateTime At) {
  if (ConfigurationReadOnly || ProfileReadOnly || Name.empty()) return;
  WriteRaw(kRun, ProfileSafeName(Name), FloatToStrFixedAnsi(At, 0, 10));
  // Written to the file at once: the mark has to survive a crash during the run, or StoredRunStart
  // would have nothing to report afterwards.
  WriteMemIniFile(false);
}

// Counterpart of RecordRunStart for a run that ended. The removal is not written to the file here
// and reaches it with the next update.
void tSyncProfileBase::RemoveRunStart() {
  if (ConfigurationReadOnly || ProfileReadOnly || Name.empty()) return;
  DeleteSettingAnsi(KeyOf(kRun, ProfileSafeName(Name)), Sec(kRun));
}

// Compares the object with what is stored, so it must be called before anything is written. A
// profile not stored yet has an empty old string and counts as modified.
bool tSyncProfileBase::IsModified(const AnsiString& Opt, const AnsiString& SafeName) {
  AnsiString Old = ReadOpt(SafeName);
  const bool UTF8 = OptionsStringIsUTF8(Old);
  AnsiString New = Opt;
  // Positions of values that change by themselves (last runs, computer,
  // modification stamp), highest first so the lower ones stay valid.
  static const int32_t Cut[][2] = {{1757, 10}, {1737, 16}, {1702, 34}, {1249, 5}, {1088, 20}};
  // Each pair holds a 1-based position and a length: {1757, 10} erases 10 characters from index
  // 1756. Cutting at 1088 first would move the field at 1249 down by 20 to 1229. Strings that end
  // before a position skip that cut, and an erase past the end stops at the end.
  for (AnsiString* S : {&Old, &New})
    for (const auto& C : Cut)
      if (S->size() >= static_cast<size_t>(C[0])) S->erase(static_cast<size_t>(C[0] - 1), C[1]);
  if (Old != New) return true;
  auto Differs = [&](const TProfileSideKey& K, const UnicodeString& V) {
    return ReadText(K, SafeName, UTF8) != V;
  };
  // Compares the unscrambled texts, since the random filler makes the stored bytes differ between
  // saves. U8 is separate because the encryption password and the service secret are read as UTF-8
  // whatever the profile's encoding, while the run-as values follow it.
  auto DiffersScr = [&](const TProfileSideKey& K, const UnicodeString& V, bool U8) {
    return DecodeSettingText(UnscrambleSettingValue(ReadRaw(K, SafeName)), U8) != V;
  };
  if (Differs(kMsk, StoredFileMasks) || DiffersScr(kEpw, EncryptionPassword, true) ||
      Differs(kXcl, StoredExcludeFileMasks))
    return true;
  // From here several texts are compared only while their option is on, so a leftover value of a
  // switched-off option does not make the profile look modified.
  if (DoMoveDeletedFilesIntoFolder &&
      (Differs(kMvd, MoveDeletedFilesIntoFolderL) || Differs(kMvr, MoveDeletedFilesIntoFolderR)))
    return true;
  if (UseFolderMasks && Differs(kFms, StoredFolderMasks)) return true;
  if (SpecifyVSSWriters && ReadXQuoted(kVss, SafeName, UTF8) != VSSWriters) return true;
  if (LabelTargetVolume && ReadXQuoted(kTvl, SafeName, UTF8) != TargetVolumeLabel) return true;
  if (UseDifferentRemoteServicePaths &&
      (Differs(kRfl, DifferentRemoteServiceFolderL) ||
       Differs(kRfr, DifferentRemoteServiceFolderR) || Differs(kLfl, LocalRemoteServiceFolderL) ||
       Differs(kLfr, LocalRemoteServiceFolderR)))
    return true;
  if (!RunAsUser.empty() &&
      (DiffersScr(kRau, RunAsUser, UTF8) || DiffersScr(kRad, RunAsDomain, UTF8) ||
       DiffersScr(kRap, RunAsPassword, UTF8)))
    return true;
  if ((RestrictLeftToRight || RestrictRightToLeft) && Differs(kRst, Restrictions)) return true;
  if (DiffersScr(kRss, RemoteServiceSecret, true)) return true;
  // The selections are brought into their stored form, with the "B:" prefix and the marker, before
  // comparing; the plain text would differ every time.
  return Differs(kBfs, U("B:") + MyDocsToMarker(SubfolderSelections));
}

void tSyncProfileBase::SaveToRegistry(bool CallUpdateIniFile) {
  if (ConfigurationReadOnly || ProfileReadOnly || Name.empty() || Name == U("***BROWSEDUMMY***"))
    return;
  const AnsiString Safe = ProfileSafeName(Name);
  FillComputerAndVolumeFields(false);
  // These flags are derived from the texts before the options string is built. ReadFromRegistry
  // tests the same flags to decide which side keys it reads.
  HasSeparateNameForDatabase =
      !ProgramSettings.SyncNeverShareDatabase && !TrimLeadingBlanks(NameForDatabase).empty();
  UseDBPaths = !DBLeftBasePath.empty() || !DBRightBasePath.empty();
  DoRunAsUser = !RunAsUser.empty();
  AnsiString Opt = OptionsString(true);
  // The stored data must still be the old data here. A real change gets a new stamp, and the
  // string is built again to carry it; an unchanged profile keeps its stamp.
  if (IsModified(Opt, Safe)) {
    LastModified = Now();
    Opt = OptionsString(true);
  }
  if (TimerLogLevel >= 5)
    TimerLogLineAnsi(DateTimeText(Now()) + " Saving Profile " + UTF8Encode(Name) +
                     ", ScheduledNormally=" + (OptionsStringScheduledNormally(Opt) ? "1" : "0") +
                     ", next=" + DateTimeText(OptionsStringNextDateTime(Opt)));
  WriteSettingAnsi("opt_" + Safe, Opt, U(SecProfiles));
  if (IsSplitJob()) SaveFolderMaskSpecificFields();
  WriteText(kBfs, Safe, U("B:") + MyDocsToMarker(SubfolderSelections));
  WriteText(kMsk, Safe, StoredFileMasks);
  WriteScrambled(kEpw, Safe, EncryptionPassword);
  WriteText(kXcl, Safe, StoredExcludeFileMasks);
  WriteRaw(kRep, Safe, UTF8Encode(LastRunReport));
  // When the option is off nothing is written, so folders stored earlier stay in the
  // configuration.
  if (DoMoveDeletedFilesIntoFolder) {
    WriteText(kMvd, Safe, MoveDeletedFilesIntoFolderL);
    WriteText(kMvr, Safe, MoveDeletedFilesIntoFolderR);
  }
  // Written without a condition, so that clearing one of these texts also replaces the stored
  // value.
  WriteText(kXbf, Safe, ExecuteBefore);
  WriteText(kXaf, Safe, ExecuteAfter);
  WriteText(kIrp, Safe, IntermediateRightPath);
  if (SplitJobWithFolderMask) WriteText(kChp, Safe, CharacterPoolForFolderMask);
  if (!StoredFolderMasks.empty()) WriteText(kFms, Safe, StoredFolderMasks);
  // Also written when the option is off but a text is present, and when it is on with an empty
  // text, which then overwrites the old one.
  if (!VSSWriters.empty() || SpecifyVSSWriters)
    WriteRaw(kVss, Safe, WrapInXQuotes(EncodeSettingText(VSSWriters, 0)));
  if (!TargetVolumeLabel.empty() || LabelTargetVolume)
    WriteRaw(kTvl, Safe, WrapInXQuotes(EncodeSettingText(TargetVolumeLabel, 0)));
  if (!DifferentRemoteServiceFolderL.empty() || !DifferentRemoteServiceFolderR.empty() ||
      UseDifferentRemoteServicePaths) {
    WriteText(kRfl, Safe, DifferentRemoteServiceFolderL);
    WriteText(kRfr, Safe, DifferentRemoteServiceFolderR);
    WriteText(kLfl, Safe, LocalRemoteServiceFolderL);
    WriteText(kLfr, Safe, LocalRemoteServiceFolderR);
  }
  if (!RunAsUser.empty()) {
    WriteScrambled(kRau, Safe, RunAsUser);
    WriteScrambled(kRad, Safe, RunAsDomain);
    WriteScrambled(kRap, Safe, RunAsPassword);
  }
  if (!Restrictions.empty()) WriteText(kRst, Safe, Restrictions);
  // The second test lets an emptied secret replace a stored one, while a profile that never had a
  // secret gets no key.
  if (!RemoteServiceSecret.empty() || !ReadRaw(kRss, Safe).empty())
    WriteScrambled(kRss, Safe, RemoteServiceSecret);
  if (HasSeparateNameForDatabase && !ProgramSettings.SyncNeverShareDatabase)
    WriteText(kNfb, Safe, NameForDatabase);
  if (UseDBPaths) {
    WriteText(kDbl, Safe, DBLeftBasePath);
    WriteText(kDbr, Safe, DBRightBasePath);
  }
  if (TimerLogLevel >= 5)
    TimerLogLineAnsi(DateTimeText(Now()) + " In SaveToReg, wrote " + UTF8Encode(Name) +
                     ", NextRun: " + DateTimeText(NextDateTime) +
                     ", NextFull: " + DateTimeText(NextFullRun));
  // With false, the caller must update the file itself, which allows several profiles to be saved
  // with a single write.
  if (CallUpdateIniFile) WriteMemIniFile(false);
}

// A short save that leaves the other side keys and the modification stamp alone. It does not
// update the file.
void tSyncProfileBase::SaveToRegistryJustOptAndPossiblyEncryptionPassword() {
  if (ConfigurationReadOnly || ProfileReadOnly || Name.empty()) return;
  const AnsiString Safe = ProfileSafeName(Name);
  WriteSettingAnsi("opt_" + Safe, OptionsString(true), U(SecProfiles));
  // The password is added only where none is stored; a stored one is not replaced here, even if it
  // differs.
  if (!EncryptionPassword.empty() && ReadRaw(kEpw, Safe).empty())
    WriteScrambled(kEpw, Safe, EncryptionPassword);
}

// Returns false with the profile's fields untouched when no options string exists under either
// spelling. Otherwise the result is that of LoadOptions.
bool tSyncProfileBase::ReadFromRegistry(bool CanAskQuestions, bool ExpandEnvVars) {
  ReloadMemIniIfNeeded();
  AnsiString Safe = ProfileSafeName(Name);
  AnsiString Opt = ReadOpt(Safe);
  if (Opt.empty()) {
    // Safe keeps the spelling that is tried last, so all side keys below are read under the same
    // name as the options string.
    Safe = ProfilePlainName(Name);
    Opt = ReadOpt(Safe);
  }
  if (Opt.empty()) return false;
  // Refused (and logged) before anything of the object changes; the object
  // then never saves over what is stored.
  if (Opt.size() < static_cast<size_t>(OptionsStringShortest)) {
    ProfileReadOnly = true;
    return LoadOptions(Opt, false);
  }
  const bool UTF8 = OptionsStringIsUTF8(Opt);
  SubfolderSelections = ReadText(kBfs, Safe, UTF8);
  // The prefix added on saving is removed before the marker is expanded; a value without it is
  // taken as it stands.
  if (SubfolderSelections.starts_with(U("B:"))) SubfolderSelections.erase(0, 2);
  SubfolderSelections = MarkerToMyDocs(SubfolderSelections);
  // SaveSpecificFields relies on this: a profile not yet in UTF-8 gets a full save, so that
  // options and side texts do not end up in different encodings.
  ProfileLoadedWasUTF8Already = UTF8;
  StoredFileMasks = ReadText(kMsk, Safe, UTF8);
  // The password key is consulted only for UTF-8 options longer than 2000 characters whose version
  // letter passes the test for 'j'. The position is 1-based, hence the minus one.
  if (UTF8 && Opt.size() > 2000 && VersionFrom(uint8_t(Opt[OptionsVersionPos - 1]), 'j'))
    EncryptionPassword = ReadScrambled(Name, kEpw, Safe, true);
  StoredExcludeFileMasks = ReadText(kXcl, Safe, UTF8);
  RemoteServiceSecret = ReadScrambled(Name, kRss, Safe, true);
  LastRunReport = UTF8DecodeLenient(ReadRaw(kRep, Safe));
  // Must come before the reads below, which test flags that belong to the options. If it fails,
  // the reads guarded by R are skipped and the object keeps its values for them.
  const bool R = LoadOptions(Opt, CanAskQuestions);
  if (R && DoMoveDeletedFilesIntoFolder) {
    MoveDeletedFilesIntoFolderL = ReadText(kMvd, Safe, UTF8);
    MoveDeletedFilesIntoFolderR = ReadText(kMvr, Safe, UTF8);
  }
  ExecuteBefore = ReadText(kXbf, Safe, UTF8);
  ExecuteAfter = ReadText(kXaf, Safe, UTF8);
  IntermediateRightPath = ReadText(kIrp, Safe, UTF8);
  if (R) {
    if (SplitJobWithFolderMask) CharacterPoolForFolderMask = ReadText(kChp, Safe, UTF8);
    if (UseFolderMasks) StoredFolderMasks = ReadText(kFms, Safe, UTF8);
    if (SpecifyVSSWriters) VSSWriters = ReadXQuoted(kVss, Safe, UTF8);
    if (LabelTargetVolume) TargetVolumeLabel = ReadXQuoted(kTvl, Safe, UTF8);
    if (UseDifferentRemoteServicePaths) {
      DifferentRemoteServiceFolderL = ReadText(kRfl, Safe, UTF8);
      DifferentRemoteServiceFolderR = ReadText(kRfr, Safe, UTF8);
      LocalRemoteServiceFolderL = ReadText(kLfl, Safe, UTF8);
      LocalRemoteServiceFolderR = ReadText(kLfr, Safe, UTF8);
    }
    // The three run-as values are read as a set, and only if the object has no user yet, so an
    // account already present is not mixed with the stored one.
    if (DoRunAsUser && RunAsUser.empty()) {
      RunAsUser = ReadScrambled(Name, kRau, Safe, UTF8);
      RunAsDomain = ReadScrambled(Name, kRad, Safe, UTF8);
      RunAsPassword = ReadScrambled(Name, kRap, Safe, UTF8);
    }
    if (RestrictLeftToRight || RestrictRightToLeft) Restrictions = ReadText(kRst, Safe, UTF8);
  }
  // The stored paths keep their environment variables; only the real paths get the expanded form,
  // so a later save does not fix them to this computer.
  if (ExpandEnvVars) {
    RealLeftPath = ReplaceEnvironmentVariables(StoredLeftPath, 0, false);
    RealRightPath = ReplaceEnvironmentVariables(StoredRightPath, 0, false);
  }
  if (HasSeparateNameForDatabase && !ProgramSettings.SyncNeverShareDatabase)
    NameForDatabase = ReadText(kNfb, Safe, UTF8);
  if (UseDBPaths) {
    DBLeftBasePath = ReadText(kDbl, Safe, UTF8);
    DBRightBasePath = ReadText(kDbr, Safe, UTF8);
  }
  LeftReplacementCode =
      ReadSettingString(U("replaceleft_") + UTF8DecodeLenient(Safe), U("CustomSettings"));
  RightReplacementCode =
      ReadSettingString(U("replaceright_") + UTF8DecodeLenient(Safe), U("CustomSettings"));
  if (TimerLogLevel >= 5)
    TimerLogLineAnsi(DateTimeText(Now()) + " In ReadFromReg, got " + UTF8Encode(Name) +
                     ", NextRun: " + DateTimeText(NextDateTime) +
                     ", NextFull: " + DateTimeText(NextFullRun));
  return R;
}

// Saves chosen groups of fields without overwriting option changes stored by others. With LoadData
// the stored options are loaded over the object and the chosen groups are put back: with
// SchedulerFields alone, NextDateTime stays the object's own while WarnLarger comes from storage.
// Without LoadData the object's options are written as they are. With SaveData false, the object
// is merely refreshed.
bool tSyncProfileBase::SaveSpecificFields(bool WarningFields, bool RuntimeFields,
                                          bool SchedulerFields, bool LoadData, bool SaveData) {
  if (ProfileReadOnly || Name.empty()) return false;
  const AnsiString Safe = ProfileSafeName(Name);
  ReloadMemIniIfNeeded();
  if (LoadData) {
    // Copies are taken of all groups before LoadOptions overwrites the fields; which of them are
    // put back is decided afterwards.
    const bool KDBPathsVerified = DBPathsVerified;
    const TDateTime KNext = NextDateTime, KNextFull = NextFullRun, KLastRun = LastRun,
                    KLastRunNoError = LastRunNoError;
    const char KLeftUSB = LeftDriveCheckedForUSB, KRightUSB = RightDriveCheckedForUSB;
    const int32_t KCache = CacheNotRefreshedCounter;
    const bool KOutdated = DatabaseMustBeOutdated;
    const bool KWarnLarger = WarnLarger, KWarnDeletions = WarnDeletions, KWarnNewer = WarnNewer,
               KWarnMoving = WarnMoving, KWarnReadOnly = WarnReadOnly;
    const TFTPSettings KLeft = LeftFTPSettings, KRight = RightFTPSettings;
    const AnsiString Opt = ReadOpt(Safe);
    if (Opt.empty()) return false;
    if (!LoadOptions(Opt, false)) return false;
    if (RuntimeFields) {
      FillComputerAndVolumeFields(false);
      DBPathsVerified = KDBPathsVerified;
      LeftDriveCheckedForUSB = KLeftUSB;
      RightDriveCheckedForUSB = KRightUSB;
      LastRun = KLastRun;
      LastRunNoError = KLastRunNoError;
      CacheNotRefreshedCounter = KCache;
      DatabaseMustBeOutdated = KOutdated;
      // Only the time zone findings and the flags of each side are put back. The rest of the FTP
      // settings stays as loaded, so a changed connection setting is not undone by a finished run.
      for (auto [Cur, Kept] : {std::pair{&LeftFTPSettings, &KLeft}, {&RightFTPSettings, &KRight}}) {
        Cur->ListingTimezoneOffsetMinutes = Kept->ListingTimezoneOffsetMinutes;
        Cur->SettingTimezoneOffsetMinutes = Kept->SettingTimezoneOffsetMinutes;
        Cur->LastTimezoneDetectedAt = Kept->LastTimezoneDetectedAt;
        Cur->FTPFlags = Kept->FTPFlags;
      }
    }
    if (SchedulerFields) {
      NextDateTime = KNext;
      NextFullRun = KNextFull;
      if (TimerLogLevel >= 10)
        TimerLogLineAnsi("SaveSpecificFields for " + UTF8Encode(Name) +
                         ": saved NextDateTime=" + DateTimeText(NextDateTime));
    }
    if (WarningFields) {
      WarnLarger = KWarnLarger;
      WarnDeletions = KWarnDeletions;
      WarnNewer = KWarnNewer;
      WarnMoving = KWarnMoving;
      WarnReadOnly = KWarnReadOnly;
    }
  }
  if (SaveData) {
    if (!ProfileLoadedWasUTF8Already) {
      // The full save rewrites the side texts together with the options and, with true, updates
      // the file itself.
      SaveToRegistry(true);
    } else {
      if (TimerLogLevel >= 10)
        TimerLogLineAnsi("SaveSpecificFields for " + UTF8Encode(Name) +
                         ": saving NextDateTime=" + DateTimeText(NextDateTime));
      // A path to be avoided is cleared before UseDBPaths is derived. With the left one avoided
      // and the right one empty, the flag becomes false and no base path is written.
      if (AvoidDBPathLeft) DBLeftBasePath.clear();
      if (AvoidDBPathRight) DBRightBasePath.clear();
      UseDBPaths = !DBLeftBasePath.empty() || !DBRightBasePath.empty();
      HasSeparateNameForDatabase = !ProgramSettings.SyncNeverShareDatabase &&
                                   !TrimLeadingBlanks(NameForDatabase).empty() &&
                                   !AvoidSavingSeparateNameForDatabase;
      WriteSettingAnsi("opt_" + Safe, OptionsString(true), U(SecProfiles));
      if (IsSplitJob()) SaveFolderMaskSpecificFields();
      if (!EncryptionPassword.empty() && ReadRaw(kEpw, Safe).empty())
        WriteScrambled(kEpw, Safe, EncryptionPassword);
      // The database name and base paths are side keys, so writing the options string alone would
      // not store them; they are written just for runtime saves.
      if (RuntimeFields) {
        if (HasSeparateNameForDatabase) WriteText(kNfb, Safe, NameForDatabase);
        if (UseDBPaths) {
          WriteText(kDbl, Safe, DBLeftBasePath);
          WriteText(kDbr, Safe, DBRightBasePath);
        }
      }
      WriteMemIniFile(false);
    }
  }
  return true;
}
