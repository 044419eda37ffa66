#include "QVWebDav.h"

#include <algorithm>

#include "Classes.h"
#include "DozeRAR_BaseDM.h"
#include "LogWords.h"
#include "QVGlobal.h"
#include "QVAnsiStrings.h"
#include "QVMimeTypes.h"
#include "QVWebDavXml.h"

namespace {

// The fixed body of PROPFIND strategy 1, character for character.
const char* const PropFindFixedList =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getlastmodified/><D:getcontentlength/></D:prop></D:propfind>";

bool ProtocolLogOpen() {
  return ProtocolLoggingOn && EnsureThreadProtocolLog();
}

void LogLines(const AnsiString& Head, const AnsiString& Text) {
  if (!ProtocolLogOpen()) return;
  TTextFile& Log = ThreadProtocolLog();
  Log.Writeln(UTF8Encode(TimeStamp()) + Head);
  Log.Writeln(Text);
  Log.Writeln(AnsiString());
}

// A URL without the user and password it may carry.
AnsiString UrlForLog(const AnsiString& Url) {
  const size_t Scheme = Url.find("://");
  if (Scheme == AnsiString::npos) return Url;
  const size_t HostEnd = std::min(Url.find_first_of("/?#", Scheme + 3), Url.size());
  const size_t At = Url.rfind('@', HostEnd == 0 ? 0 : HostEnd - 1);
  if (At == AnsiString::npos || At < Scheme + 3) return Url;
  return Url.substr(0, Scheme + 3) + Url.substr(At + 1);
}

// So that the entry reaches the disk before the failure travels on.
void FlushProtocolLog() {
  if (ProtocolLogOpen()) ThreadProtocolLog().Flush();
}

AnsiString LowerASCII(AnsiString S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// A media type of XML, whatever parameters follow it.
bool IsXmlContentType(const AnsiString& ContentType) {
  AnsiString T = LowerASCII(ContentType.substr(0, ContentType.find(';')));
  T.erase(0, T.find_first_not_of(" \t"));
  T.erase(T.find_last_not_of(" \t") + 1);
  return T == "text/xml" || T == "application/xml";
}

// Scheme and authority of a URL ("http://host:port"); empty when it has none.
AnsiString UrlOrigin(const AnsiString& Url) {
  const size_t Scheme = Url.find("://");
  if (Scheme == AnsiString::npos) return AnsiString();
  return Url.substr(0, Url.find_first_of("/?#", Scheme + 3));
}

// RFC 3986's removal of "." and ".." segments from a path.
AnsiString RemoveDotSegments(AnsiString In) {
  AnsiString Out;
  auto DropLastSegment = [&Out] {
    const size_t Slash = Out.rfind('/');
    Out.erase(Slash == AnsiString::npos ? 0 : Slash);
  };
  while (!In.empty()) {
    if (In.compare(0, 3, "../") == 0) {
      In.erase(0, 3);
    } else if (In.compare(0, 2, "./") == 0) {
      In.erase(0, 2);
    } else if (In.compare(0, 3, "/./") == 0 || In == "/.") {
      In.replace(0, In == "/." ? 2 : 3, "/");
    } else if (In.compare(0, 4, "/../") == 0 || In == "/..") {
      In.replace(0, In == "/.." ? 3 : 4, "/");
      DropLastSegment();
    } else if (In == "." || In == "..") {
      In.clear();
    } else {
      const size_t End = In.find('/', In[0] == '/' ? 1 : 0);
      Out += In.substr(0, End);
      In.erase(0, End);
    }
  }
  return Out;
}

} // namespace

AnsiString ResolveWebDAVHref(const AnsiString& Base, const AnsiString& Href) {
  if (LowerASCII(Href.substr(0, 4)) == "http") return Href;
  const AnsiString Origin = UrlOrigin(Base);
  if (Href.compare(0, 2, "//") == 0) return Origin.substr(0, Origin.find("://") + 1) + Href;
  // Query and fragment of the href stay as written.
  const size_t Tail = Href.find_first_of("?#");
  const AnsiString HrefPath = Href.substr(0, Tail);
  const AnsiString HrefRest = Tail == AnsiString::npos ? AnsiString() : Href.substr(Tail);
  AnsiString BasePath = Base.substr(Origin.size());
  BasePath = BasePath.substr(0, BasePath.find_first_of("?#"));
  if (HrefPath.empty()) return Origin + (BasePath.empty() ? "/" : BasePath) + HrefRest;
  if (HrefPath[0] == '/') return Origin + RemoveDotSegments(HrefPath) + HrefRest;
  const size_t Slash = BasePath.rfind('/');
  const AnsiString Dir = Slash == AnsiString::npos ? "/" : BasePath.substr(0, Slash + 1);
  return Origin + RemoveDotSegments(Dir + HrefPath) + HrefRest;
}

// ===========================================================================

TQVWebDav::TQVWebDav(int32_t LibNum, TObject* AnOwner, TObject*)
    : FOwner(AnOwner), FHTTP(MakeQVHttpClient(LibNum, this)) {
  FHTTP->SetMimeTypeLookup(
      [](const std::string& FileName) { return MimeTypeForFileName(UTF8DecodeLenient(FileName)); });
  FNameSpaces.Add("D", "DAV:");
  Reset();
}

TQVWebDav::~TQVWebDav() {
  FHTTP.reset(); // the back-end first: it may still call its owner
}

TdmDozeRAR_Base* TQVWebDav::HttpTrustAdapter() const {
  return dynamic_cast<TdmDozeRAR_Base*>(FOwner);
}

void TQVWebDav::Reset() {
  Capabilities.Clear();
  AvailableProperties.Clear();
  ResourceProperties.Clear();
  ResourceNameSpaces.Clear();
  ActiveLocks.Clear();
  LockTokens.clear();
}

void TQVWebDav::DoGetPropertyValues(TQVWebDAVProperty& AProperty, const AnsiString& AXml) {
  if (OnGetPropertyValues) OnGetPropertyValues(this, AProperty, AXml);
}

AnsiString TQVWebDav::GetNameSpaceString() const {
  AnsiString R;
  for (int32_t i = 0; i < FNameSpaces.Count(); ++i)
    R += " xmlns:" + FNameSpaces[i]->Prefix + "=\"" +
         WebDAVXmlText(FNameSpaces[i]->NameSpace, "name space") + "\"";
  return R;
}

void TQVWebDav::SendWebDavRequest(const AnsiString& AMethod, const AnsiString& AUrl,
                                  const AnsiString& AXml, const AnsiString& AExtraHeader) {
  LogLines(" WEBDAV REQUEST", AMethod + " " + UrlForLog(AUrl) + "\r\n" + AXml);
  FHTTP->StartNewRequest();
  if (!AXml.empty()) FHTTP->MakeXMLRequest(AXml, CharSet);
  FHTTP->AssignExtraFields(AExtraHeader);
  FResponseHeader.clear();
  TMemoryStream Body;
  try {
    FHTTP->SendRequest(AMethod, AUrl, &FResponseHeader, &Body);
  } catch (...) {
    if (!AXml.empty()) FHTTP->ClearRequestXML();
    throw;
  }
  if (!AXml.empty()) FHTTP->ClearRequestXML();
  FResponse.assign(static_cast<const char*>(Body.Memory()), static_cast<size_t>(Body.Size()));
  NormaliseWebDAVReplyBody(FResponse);
  LogLines(" RESPONSE: Status Code " + std::to_string(FHTTP->StatusCode()), FResponse);
}

IXMLDomNode* TQVWebDav::LoadReplyDocument(IXMLDomDocument& Document) {
  FXMLisUTF8 = WebDAVReplyIsUTF8(FResponse);
  try {
    return LoadWebDAVReply(FResponse, Document);
  } catch (const EQVWebDAVError& E) {
    if (ProtocolLogOpen()) {
      ThreadProtocolLog().Writeln(UTF8Encode(TimeStamp()) +
                                  " INVALID WEBDAV RESPONSE: " + E.ResponseText());
      ThreadProtocolLog().Writeln(FResponse);
      FlushProtocolLog();
    }
    throw;
  }
}

void TQVWebDav::CheckSuccess(const AnsiString& AMethod, const AnsiString& AUrl) {
  const int32_t Code = FHTTP->StatusCode();
  if (Code >= 200 && Code <= 299) return;
  throw EQVSocketOrHttpError(AMethod + " " + UrlForLog(AUrl) + ": HTTP ERROR " +
                                 std::to_string(Code) + " " + FHTTP->StatusText(),
                             Code);
}

void TQVWebDav::ParseProperties(TQVWebDAVPropertyList& AList, bool KeepFailed) {
  IXMLDomDocument Doc;
  ParseWebDAVPropertyReply(
      ResourceNameSpaces, AList, LoadReplyDocument(Doc), FResponse,
      [this](TObject*, TQVWebDAVProperty& P, const AnsiString& Xml) {
        DoGetPropertyValues(P, Xml);
      },
      this, !KeepFailed);
}

AnsiString TQVWebDav::PropFindBody(const AnsiString& Inner) const {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  return WebDAVXMLHeader(CharSet) + "<" + P + ":propfind" + GetNameSpaceString() + ">" + Inner +
         "</" + P + ":propfind>";
}

void TQVWebDav::SendPropFind(const AnsiString& AUrl, const AnsiString& ABody) {
  SendWebDavRequest("PROPFIND", AUrl, ABody, WebDAVDepthHeader(Depth));
}

void TQVWebDav::GetCapabilities(const AnsiString& AUrl) {
  FHTTP->StartNewRequest();
  FResponseHeader.clear();
  FHTTP->SendRequest("OPTIONS", AUrl, &FResponseHeader, nullptr);
  CheckSuccess("OPTIONS", AUrl);
  Capabilities.ParseHeader(FResponseHeader);
}

void TQVWebDav::GetAvailableProperties(const AnsiString& AUrl) {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  SendPropFind(AUrl, PropFindBody("<" + P + ":propname/>"));
  ParseProperties(AvailableProperties);
}

void TQVWebDav::PropFindAll(const AnsiString& AUrl, int32_t Strategy,
                            TQVWebDAVPropertyList& AList) {
  const AnsiString Body = Strategy == 1 ? AnsiString(PropFindFixedList)
                          : Strategy == 2
                              ? AnsiString()
                              : PropFindBody("<" + FNameSpaces.GetDavPrefix() + ":allprop/>");
  SendPropFind(AUrl, Body);
  const int32_t Code = FHTTP->StatusCode();
  if (Code < 200 || Code > 299) {
    const AnsiString Msg = "HTTP ERROR " + std::to_string(Code) + " " + FHTTP->StatusText();
    if (ProtocolLogOpen()) {
      ThreadProtocolLog().Writeln(UTF8Encode(TimeStamp()) + " " + Msg);
      FlushProtocolLog();
    }
    throw Exception(Msg.c_str());
  }
  ParseProperties(AList);
}

void TQVWebDav::GetAllProperties(const AnsiString& AUrl, int32_t Strategy) {
  PropFindAll(AUrl, Strategy, ResourceProperties);
}

void TQVWebDav::ListDir(const AnsiString& AUrl) {
  TQVWebDAVPropertyList Found(ResourceNameSpaces);
  PropFindAll(AUrl, 0, Found);
  ResourceProperties.Clear();
  const AnsiString* Previous = nullptr;
  for (int32_t i = 0; i < Found.Count(); ++i) {
    const TQVWebDAVProperty* P = Found[i];
    const bool Repeat = Previous != nullptr && Previous->size() == P->Uri().size() &&
                        LowerASCII(*Previous) == LowerASCII(P->Uri());
    Previous = &P->Uri();
    if (Repeat) continue;
    ResourceProperties.Add()->Fill(ResolveWebDAVHref(AUrl, P->Uri()), P->StatusCode(),
                                   P->Description(), P->Name(), P->Value());
  }
}

void TQVWebDav::GetProperties(const AnsiString& AUrl,
                              const std::vector<AnsiString>& APropertyNames) {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  SendPropFind(AUrl, PropFindBody("<" + P + ":prop>" + WebDAVPropNames(APropertyNames, P) + "</" +
                                  P + ":prop>"));
  ParseProperties(ResourceProperties);
}

AnsiString TQVWebDav::GetProperty(const AnsiString& AUrl, const AnsiString& APropertyName) {
  GetProperties(AUrl, {APropertyName});
  return ResourceProperties.Count() == 1 ? ResourceProperties[0]->Value() : AnsiString();
}

void TQVWebDav::SetProperties(const AnsiString& AUrl, const std::vector<AnsiString>& APropertyNames,
                              const std::vector<AnsiString>& APropertyValues, bool SpecialSyntax,
                              const AnsiString& NameSpace, const AnsiString& NameSpaceString) {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  const AnsiString Body =
      WebDAVXMLHeader(CharSet) + "<" + P + ":propertyupdate" + NameSpaceString + "><" + P +
      ":set><" + P + ":prop>" +
      WebDAVPropValues(APropertyNames, APropertyValues, SpecialSyntax, NameSpace, P) + "</" + P +
      ":prop></" + P + ":set></" + P + ":propertyupdate>";
  LogLines(" WEBDAV PROPPATCH", UrlForLog(AUrl) + "\r\n" + Body);
  SendPropPatch(AUrl, Body);
}

void TQVWebDav::SetProperty(const AnsiString& AUrl, const AnsiString& APropertyName,
                            const AnsiString& APropertyValue) {
  SetProperties(AUrl, {APropertyName}, {APropertyValue}, false, AnsiString(), GetNameSpaceString());
}

void TQVWebDav::RemoveProperties(const AnsiString& AUrl,
                                 const std::vector<AnsiString>& APropertyNames) {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  const AnsiString Body = WebDAVXMLHeader(CharSet) + "<" + P + ":propertyupdate" +
                          GetNameSpaceString() + "><" + P + ":remove><" + P + ":prop>" +
                          WebDAVPropNames(APropertyNames, P) + "</" + P + ":prop></" + P +
                          ":remove></" + P + ":propertyupdate>";
  SendPropPatch(AUrl, Body);
}

void TQVWebDav::SendPropPatch(const AnsiString& AUrl, const AnsiString& ABody) {
  SendWebDavRequest("PROPPATCH", AUrl, ABody, WebDAVIfHeader(LockTokens, AnsiString()));
  CheckSuccess("PROPPATCH", AUrl);
  // lighttpd says a whole success with 204 and no body.
  if (FHTTP->StatusCode() != 207 && FResponse.find_first_not_of(" \t\r\n") == AnsiString::npos) {
    ResourceNameSpaces.Clear();
    ResourceProperties.Clear();
    return;
  }
  // A property the server refused is no success of the whole request.
  ParseProperties(ResourceProperties, true);
  CheckWebDAVMultiStatusErrors(ResourceProperties, FResponse);
}

void TQVWebDav::Get(const AnsiString& AUrl, TStream* ADestination) {
  FHTTP->Get(AUrl, ADestination);
}

void TQVWebDav::Put(const AnsiString& AUrl, TStream* ASource, TDateTime* UploadedTimestamp) {
  FResponseHeader.clear();
  FHTTP->Put(AUrl, ASource, &FResponseHeader);
  // apache2 answers a write under another client's lock this way: the
  // status of each resource in the way is the request's failure.
  if (FHTTP->StatusCode() == 207) {
    FResponse = FHTTP->PutMultiStatus();
    NormaliseWebDAVReplyBody(FResponse);
    IXMLDomDocument Doc;
    ParseWebDAVMultiStatus(ResourceNameSpaces, ResourceProperties, LoadReplyDocument(Doc),
                           FResponse);
    CheckWebDAVMultiStatusErrors(ResourceProperties, FResponse);
  }
  if (UploadedTimestamp == nullptr) return;
  for (const AnsiString& Line : FResponseHeader)
    if (Line.size() >= 6 && LowerASCII(Line.substr(0, 6)) == "date: ") {
      *UploadedTimestamp = ParseRFCDate(Line.substr(6, 100));
      return;
    }
}

void TQVWebDav::ReadMultiStatusReply(const AnsiString& AMethod, const AnsiString& AUrl) {
  CheckSuccess(AMethod, AUrl);
  if (FHTTP->StatusCode() != 207) {
    ResourceNameSpaces.Clear();
    ResourceProperties.Clear();
    return;
  }
  IXMLDomDocument Doc;
  ParseWebDAVMultiStatus(ResourceNameSpaces, ResourceProperties, LoadReplyDocument(Doc), FResponse);
  // Some member could not be deleted, copied or moved.
  CheckWebDAVMultiStatusErrors(ResourceProperties, FResponse);
}

void TQVWebDav::Delete(const AnsiString& AUrl) {
  SendWebDavRequest("DELETE", AUrl, AnsiString(), WebDAVIfHeader(LockTokens, AnsiString()));
  ReadMultiStatusReply("DELETE", AUrl);
}

void TQVWebDav::MakeDir(const AnsiString& AUrl) {
  SendWebDavRequest("MKCOL", AUrl, AnsiString(), AnsiString());
  CheckSuccess("MKCOL", AUrl);
  ResourceNameSpaces.Clear();
  ResourceProperties.Clear();
}

void TQVWebDav::SendCopyOrMove(const AnsiString& AMethod, const AnsiString& ASourceUrl,
                               const AnsiString& ADestinationUrl, const AnsiString& ExtraLines,
                               bool IsOverwrite) {
  AnsiString Lines = WebDAVHeaderLine("Destination", ADestinationUrl);
  if (!IsOverwrite) Lines += "Overwrite: F\r\n";
  // The caller's lines, each checked like ours.
  for (size_t P = 0; P < ExtraLines.size();) {
    size_t E = ExtraLines.find('\n', P);
    if (E == AnsiString::npos) E = ExtraLines.size();
    AnsiString L = ExtraLines.substr(P, E - P);
    while (!L.empty() && (L.back() == '\r' || L.back() == ' '))
      L.pop_back();
    P = E + 1;
    if (L.empty()) continue;
    const size_t Colon = L.find(':');
    if (Colon == AnsiString::npos)
      throw EQVWebDAVError("Invalid request header: " + L, -202, AnsiString());
    Lines += WebDAVHeaderLine(L.substr(0, Colon), L.substr(Colon + 1 + (L[Colon + 1] == ' ')));
  }
  Lines += WebDAVDepthHeader(Depth);
  SendWebDavRequest(AMethod, ASourceUrl, AnsiString(), Lines);
  ReadMultiStatusReply(AMethod, ASourceUrl);
}

void TQVWebDav::Copy(const AnsiString& ASourceUrl, const AnsiString& ADestinationUrl,
                     bool IsOverwrite) {
  SendCopyOrMove("COPY", ASourceUrl, ADestinationUrl, WebDAVIfHeader(LockTokens, ADestinationUrl),
                 IsOverwrite);
}

void TQVWebDav::Move(const AnsiString& ASourceUrl, const AnsiString& ADestinationUrl,
                     bool IsOverwrite, const AnsiString& theExtraHeaders) {
  SendCopyOrMove("MOVE", ASourceUrl, ADestinationUrl,
                 WebDAVIfHeader(LockTokens, AnsiString()) + theExtraHeaders, IsOverwrite);
}

void TQVWebDav::GetActiveLocks(const AnsiString& AUrl) {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  SendPropFind(AUrl, PropFindBody("<" + P + ":prop><" + P + ":lockdiscovery/></" + P + ":prop>"));
  IXMLDomDocument Doc;
  ParseWebDAVLockReply(ResourceNameSpaces, ActiveLocks, LoadReplyDocument(Doc), FResponse);
}

namespace {

// The Timeout line of a LOCK: the values of the list with "Infinite" last.
// The order leaves the choice to the server all the same, and lighttpd
// loops without an answer on a list that begins with "Infinite,".
AnsiString LockTimeoutLine(const AnsiString& List) {
  if (List.empty()) return AnsiString();
  AnsiString Finite, Endless;
  for (size_t From = 0; From <= List.size();) {
    size_t To = List.find(',', From);
    if (To == AnsiString::npos) To = List.size();
    AnsiString V = List.substr(From, To - From);
    const size_t B = V.find_first_not_of(" \t");
    const size_t E = V.find_last_not_of(" \t");
    V = B == AnsiString::npos ? AnsiString() : V.substr(B, E - B + 1);
    AnsiString& Into = V.size() == 8 && AnsiUpperCaseASCII(V) == "INFINITE" ? Endless : Finite;
    if (!V.empty()) Into += (Into.empty() ? "" : ", ") + V;
    From = To + 1;
  }
  return WebDAVHeaderLine("Timeout",
                          Finite + (Finite.empty() || Endless.empty() ? "" : ", ") + Endless);
}

} // namespace

AnsiString TQVWebDav::Lock(const AnsiString& AUrl) {
  const AnsiString P = FNameSpaces.GetDavPrefix();
  AnsiString Body = WebDAVXMLHeader(CharSet) + "<" + P + ":lockinfo" + GetNameSpaceString() + "><" +
                    P + ":lockscope><" + P + ":" + WebDAVLockScopeText[LockScope] + "/></" + P +
                    ":lockscope><" + P + ":locktype><" + P + ":write/></" + P + ":locktype>";
  if (!LockOwner.empty())
    Body += "<" + P + ":owner><" + P + ":href>" + WebDAVXmlText(LockOwner, "lock owner") + "</" +
            P + ":href></" + P + ":owner>";
  Body += "</" + P + ":lockinfo>";
  const AnsiString Lines = LockTimeoutLine(LockTimeOut) + WebDAVDepthHeader(Depth);
  SendWebDavRequest("LOCK", AUrl, Body, Lines);
  CheckSuccess("LOCK", AUrl);
  // Servers name XML as text/xml or application/xml, with a character set.
  if (!IsXmlContentType(FHTTP->ResponseHeaderContentType())) return AnsiString();
  IXMLDomDocument Doc;
  TQVWebDAVLock Found;
  ParseWebDAVActiveLock(Found, LoadReplyDocument(Doc), FResponse);
  if (Found.LockToken.empty()) return AnsiString();
  // The token goes into header lines of later requests.
  WebDAVIfHeader({Found.LockToken}, AnsiString());
  LockTokens.push_back(Found.LockToken);
  return Found.LockToken;
}

void TQVWebDav::RefreshLock(const AnsiString& AUrl, const AnsiString& ALockToken) {
  AnsiString Lines = LockTimeoutLine(LockTimeOut);
  if (!ALockToken.empty()) Lines += WebDAVIfHeader({ALockToken}, AnsiString());
  SendWebDavRequest("LOCK", AUrl, AnsiString(), Lines);
  CheckSuccess("LOCK", AUrl);
  if (!ALockToken.empty() &&
      std::find(LockTokens.begin(), LockTokens.end(), ALockToken) == LockTokens.end())
    LockTokens.push_back(ALockToken);
}

void TQVWebDav::Unlock(const AnsiString& AUrl, const AnsiString& ALockToken) {
  if (ALockToken.find_first_of("<>") != AnsiString::npos)
    throw EQVWebDAVError("Invalid text in the request header Lock-Token: " + ALockToken, -202,
                         AnsiString());
  SendWebDavRequest("UNLOCK", AUrl, AnsiString(),
                    ALockToken.empty() ? AnsiString()
                                       : WebDAVHeaderLine("Lock-Token", "<" + ALockToken + ">"));
  CheckSuccess("UNLOCK", AUrl);
  LockTokens.erase(std::remove(LockTokens.begin(), LockTokens.end(), ALockToken), LockTokens.end());
}
