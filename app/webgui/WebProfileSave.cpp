#include "WebProfileSave.h"

#include <memory>

#include <openssl/evp.h>

#include "ProfileForSyncApp.h"
#include "QVJSON.h"
#include "SyncFileStuffUrls.h"
#include "WebEndpoints.h"
#include "WebInternetJson.h"
#include "WebJson.h"
#include "WebMasksJson.h"
#include "WebProfileJson.h"
#include "WebRequest.h"
#include "WebServHooks.h"
#include "WebSession.h"

namespace webprofilesave {

const UnicodeString EditorForm = u"orbapp_profile_editor_form";

// A profile object of the program's class; the free hook hears of it
// whatever happens, unless the session took it over.
struct THeldProfile {
  std::shared_ptr<tProfile> P;
  bool Kept = false;
  THeldProfile() : P(std::make_shared<tProfile>(UnicodeString())) {}
  explicit THeldProfile(std::shared_ptr<tProfile> Reused) : P(std::move(Reused)), Kept(true) {}
  ~THeldProfile() {
    if (!Kept && WebServ.FreeProfile) WebServ.FreeProfile(P.get());
  }
};

UnicodeString SaveThroughHost(tSyncProfileBase& P) {
  if (!WebServ.SaveProfile) return u"No profile store";
  const char16_t* R = WebServ.SaveProfile(&P);
  return R ? UnicodeString(R) : UnicodeString();
}

bool IsStored(const UnicodeString& Name) {
  THeldProfile Probe;
  return LoadProfileByName(Name, *Probe.P) == u"OK";
}

void AnswerPlain(TWebReply& Reply, const UnicodeString& Text) {
  Reply.ContentType = "text/plain";
  Reply.ContentDisposition = "inline";
  Reply.ContentText = UTF8Encode(Text);
}

UnicodeString ChangedMeanwhileText(const UnicodeString& Name) {
  return u"The profile \"" + Name +
         u"\" was changed since the editor opened it: it was not saved. Open it again to edit it.";
}

// Stores an edit under its (maybe new) name: a rename is whole or refused,
// as the profile list's rename is: the new name must be free, and the old
// one is removed only after the new one is stored.
UnicodeString StoreEdit(tSyncProfileBase& P, const UnicodeString& OldName) {
  const UnicodeString NewName = P.Name;
  const bool Renamed = !OldName.empty() && NewName != OldName;
  if (Renamed && IsStored(NewName))
    return u"A profile named \"" + NewName + u"\" exists already: \"" + OldName +
           u"\" was not saved.";
  const UnicodeString R = SaveThroughHost(P);
  if (R != u"OK" || !Renamed) return R;
  if (!WebServ.DeleteProfile || !WebServ.DeleteProfile(OldName.c_str())) {
    if (WebServ.DeleteProfile) WebServ.DeleteProfile(NewName.c_str());
    return u"The profile \"" + OldName +
           u"\" could not be removed under its old name: it was not renamed or saved.";
  }
  return u"OK";
}

void ApplyEditorPaths(tSyncProfileBase& P, const TJSONObject* O, const UnicodeString& Action) {
  const UnicodeString LeftDisplay = GetJsonField(O, u"LeftPathDisplay");
  const UnicodeString RightDisplay = GetJsonField(O, u"RightPathDisplay");
  if (Action != u"Browse") {
    CheckOrRaise(!LeftDisplay.empty(), u"LeftPathDisplay param is empty");
    CheckOrRaise(!RightDisplay.empty(), u"RightPathDisplay param is empty");
  }
  P.StoredLeftPath = ComposeStoredPath(GetJsonField(O, u"LeftPath"), LeftDisplay, P.StoredLeftPath);
  P.StoredRightPath =
      ComposeStoredPath(GetJsonField(O, u"RightPath"), RightDisplay, P.StoredRightPath);
}

void ApplyEditorForm(tSyncProfileBase& P, const TJSONObject* O, const UnicodeString& Action) {
  ApplyProfileDirectionKeys(P, O);
  ApplyEditorPaths(P, O, Action);
  ApplyProfileModeKeys(P, O);
  ApplyProfileScheduleKeys(P, O);
  ApplyProfileComparisonKeys(P, O);
  ApplyProfileJobKeys(P, O);
  ApplyProfileMaskKeys(P, O);
  ApplyMaskFilterKeys(P, O);
  ApplyProfileTimeFilterKeys(P, O);
  ApplyFileAgeKeys(P, O);
  ApplyProfileFolderMaskKeys(P, O);
  ApplyRestrictionKeys(P, O);
  ApplySafetySpecialKeys(P, O);
}

} // namespace webprofilesave

UnicodeString ProfileStampOf(tSyncProfileBase& P) {
  // A file-age filter's range is now less the age, worked out anew at every
  // load: taken into the stamp, it made every save a second after the
  // editor opened the profile a save of a profile changed meanwhile. The
  // stamp takes the range as the store keeps it then (none).
  const bool AgeRange = P.FromDaysOld != 365000 || P.ToDaysOld != 0 || P.HoursOld != 0;
  const TDateTime Min = P.MinDate, Max = P.MaxDate;
  if (AgeRange) {
    P.MinDate = 0;
    P.MaxDate = 109574;
  }
  const UnicodeString EditorKeys = ProfileSettingsJson(P) + ProfileMasksSafetyJson(P);
  P.MinDate = Min;
  P.MaxDate = Max;
  const AnsiString Bytes = UTF8Encode(EditorKeys);
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  if (EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Size, EVP_sha256(), nullptr) != 1)
    throw Exception(u"The profile's stamp could not be computed");
  static const char Hex[] = "0123456789abcdef";
  UnicodeString S;
  for (unsigned int I = 0; I < Size; ++I) {
    S += char16_t(Hex[Digest[I] >> 4]);
    S += char16_t(Hex[Digest[I] & 15]);
  }
  return S;
}

UnicodeString StoredProfileStamp(const UnicodeString& Name) {
  webprofilesave::THeldProfile Fresh;
  if (LoadProfileByName(Name, *Fresh.P) != u"OK") return {};
  return ProfileStampOf(*Fresh.P);
}

void SetNewProfileDefaults(tProfile& P) {
  P.RegisterTheFields();
  P.SetDefaultsFromFieldInfoTable();
  P.FreeTheFields();
  P.SetInternetDefaultsForProtocols();
}

UnicodeString ComposeStoredPath(const UnicodeString& PostedPath, const UnicodeString& DisplayPath,
                                const UnicodeString& CurrentStoredPath) {
  const UnicodeString Posted = PostedPath.empty() ? DisplayPath : PostedPath;
  if (DisplayPath.find(u"://") == UnicodeString::npos) return DisplayPath;
  UnicodeString PScheme, PHost, PPath, User, Password;
  ParseUrlParts(Posted, false, false, PScheme, PHost, PPath, User, Password);
  UnicodeString Scheme, Host, Path, DUser, DPassword;
  ParseUrlParts(DisplayPath, false, false, Scheme, Host, Path, DUser, DPassword);
  const UnicodeString Folder = Host + u"/" + StripLeading(Path, u"/");
  // Without a login there is nothing to carry between the separators.
  if (User.empty() && Password.empty()) return Scheme + Folder;
  return PathKeepingStoredPassword(
      Scheme + User + UserPasswordSeparator + Password + LoginMarker + Folder, CurrentStoredPath);
}

void ApplyProfileForm(tSyncProfileBase& P, const UnicodeString& FormName,
                      const UnicodeString& ProfileName, const TJSONObject* O, UnicodeString& Result,
                      const UnicodeString& Action) {
  Result = u"OK";
  P.Name = ProfileName;
  if (FormName == webprofilesave::EditorForm)
    webprofilesave::ApplyEditorForm(P, O, Action);
  else if (FormName.starts_with(u"internet_settings_"))
    ApplyInternetSettingsForm(P, FormName, O);
}

void ReplySaveProfile(TWebRequest& Request, TWebReply& Reply) {
  using namespace webprofilesave;
  DecodeClientParams(Request);
  std::unique_ptr<TJSONValue> Parsed;
  try {
    Parsed.reset(ParseFormParamsJson(Request));
  } catch (const std::exception& E) {
    throw Exception(u"Could not parse profile settings (" + UTF8Decode(E.what()) + u")");
  }
  if (!Parsed) {
    // No JSON at all, or an empty body.
    if (Request.FormParams.empty()) throw Exception(u"fv=Nil");
    throw Exception(u"Could not parse profile settings (not a JSON text)");
  }
  const auto* O = dynamic_cast<const TJSONObject*>(Parsed.get());
  if (!O) throw Exception(u"Could not parse profile settings (not a JSON object)");
  const UnicodeString Name = GetJsonField(O, u"ProfileName");
  const UnicodeString Original = GetJsonField(O, u"OriginalProfileName");
  const UnicodeString FormName = GetJsonField(O, u"FormName");
  const UnicodeString Action = GetJsonField(O, u"Action");
  const UnicodeString Token = GetJsonField(O, u"token");
  if (Action.empty()) return AnswerPlain(Reply, u"Inserted");
  CheckOrRaise(!Name.empty(), u"Profile name is empty!");
  CheckOrRaise(Action == u"Edit" || Action == u"Insert" || Action == u"Browse",
               u"Unknown profile action for saving:" + Action);
  if (!WebCheckSession(Request, Token)) return AnswerPlain(Reply, UTF8Decode(SessionExpiredReply));
  TSession& S = *Request.Session;

  std::unique_ptr<THeldProfile> Held;
  if (S.FBrowseDummyProfile && Action == u"Browse" && FormName != EditorForm) {
    if (auto Reused = std::dynamic_pointer_cast<tProfile>(S.FBrowseDummyProfile))
      Held = std::make_unique<THeldProfile>(std::move(Reused));
  }
  if (!Held) {
    if (S.FBrowseDummyProfile) {
      if (WebServ.FreeProfile) WebServ.FreeProfile(S.FBrowseDummyProfile.get());
      S.FBrowseDummyProfile.reset();
    }
    Held = std::make_unique<THeldProfile>();
  }
  tProfile& P = *Held->P;
  // A new profile holds what its form showed and what ADD would store.
  if (!Held->Kept && (Action == u"Insert" || (Action == u"Browse" && Original.empty())))
    SetNewProfileDefaults(P);

  const UnicodeString LoadName = Original.empty() ? Name : Original;
  UnicodeString Result = u"OK";
  if (Action == u"Edit" || (Action == u"Browse" && !Original.empty() && !Held->Kept)) {
    Result = LoadProfileByName(LoadName, P);
    // The stamp the editor read must still be the stored profile's: an
    // edit never overwrites what another user or process stored meanwhile.
    if (Result == u"OK" && Action == u"Edit" &&
        GetJsonField(O, ProfileStampKey) != StoredProfileStamp(LoadName))
      Result = ChangedMeanwhileText(LoadName);
  }
  if (Result == u"OK") ApplyProfileForm(P, FormName, Name, O, Result, Action);
  if (Result == u"OK") {
    if (Action == u"Browse") {
      if (!Held->Kept) S.FBrowseDummyProfile = Held->P;
      Held->Kept = true;
    } else {
      // A value the stored profile cannot hold is refused, nothing stored.
      RaiseIfProfileWouldBeStoredChanged(P);
      RefuseValuesThatDoNotFit(P);
      if (Action == u"Insert" && IsStored(Name))
        Result = u"A profile named \"" + Name + u"\" exists already: it was not overwritten.";
      else
        Result = Action == u"Edit" ? StoreEdit(P, LoadName) : SaveThroughHost(P);
    }
  }
  if (Result != u"OK") return AnswerPlain(Reply, Result);
  AnswerPlain(Reply, Action == u"Edit" ? u"Edited" : u"Inserted");
}
