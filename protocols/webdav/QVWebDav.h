// The WebDAV client: each operation is one request through a back-end of the
// HTTP client contract; replies become the result collections. Transport and
// HTTP failures come from the back-end as EQVSocketOrHttpError; malformed
// replies, failed members of a multi-status reply and invalid requests raise
// EQVWebDAVError. URLs are full URLs, their names percent-encoded.
#pragma once

#include <memory>
#include <vector>

#include "QVHttpBase.h"
#include "QVWebDavResults.h"

class IXMLDomDocument;
class IXMLDomNode;

class TQVWebDav : public TObject, public IQVHttpOwner {
public:
  // LibNum chooses the back-end (2, 3, else the first); AnOwner is the
  // adapter (not owned), whose trust decides about certificates. Uploads
  // name the media type of their file name where the back-end sends one.
  TQVWebDav(int32_t LibNum, TObject* AnOwner, TObject* ACookies);
  ~TQVWebDav() override;
  TQVWebDav(const TQVWebDav&) = delete;
  TQVWebDav& operator=(const TQVWebDav&) = delete;

  TObject* Owner() const { return FOwner; }
  TQVHttpBase* HTTPObject() const { return FHTTP.get(); }
  TdmDozeRAR_Base* HttpTrustAdapter() const override;

  // ---- results of the last call ----
  TQVWebDAVNameSpaceList ResourceNameSpaces;
  TQVWebDAVPropertyList AvailableProperties{ResourceNameSpaces};
  TQVWebDAVPropertyList ResourceProperties{ResourceNameSpaces};
  TQVWebDAVCapabilities Capabilities;
  TQVWebDAVLockList ActiveLocks;
  // Tokens the client holds; each is sent in an If line.
  std::vector<AnsiString> LockTokens;
  // Body and header lines of the last reply.
  const AnsiString& Response() const { return FResponse; }
  const TQVHeaderLines& ResponseHeader() const { return FResponseHeader; }
  // Whether the first line of the last parsed reply named UTF-8.
  bool XMLisUTF8() const { return FXMLisUTF8; }

  // ---- settings ----
  // Name spaces declared in request bodies; "D" = "DAV:" from the start.
  const TQVWebDAVNameSpaceList& NameSpaces() const { return FNameSpaces; }
  void SetNameSpaces(const TQVWebDAVNameSpaceList& Value) { FNameSpaces.Assign(Value); }
  TQVWebDAVDepth Depth = wdDefault;
  // Named in the declaration of request bodies; none when empty.
  AnsiString CharSet;
  AnsiString LockTimeOut = "Infinite, Second-86400";
  AnsiString LockOwner;
  TQVWebDAVLockScope LockScope = wsExclusive;
  TQVWebDAVPropertyEvent OnGetPropertyValues;

  // Forwarded to the back-end, which keeps them.
  void SetUserName(const AnsiString& V) { FHTTP->SetUserName(V); }
  void SetPassword(const AnsiString& V) { FHTTP->SetPassword(V); }
  void SetPort(int32_t V) { FHTTP->SetPort(V); }
  int32_t Timeout() const { return FHTTP->GetTimeout(); }
  void SetTimeout(int32_t Milliseconds) { FHTTP->SetTimeout(Milliseconds); }
  void SetBitsPerSec(int32_t V) { FHTTP->SetBitsPerSec(V); }
  void SetUserAgent(const AnsiString& V) { FHTTP->SetUserAgent(V); }
  void SetMaxAuthRetries(int32_t V) { FHTTP->SetMaxAuthRetries(V); }
  void SetSSLVersions(TQVSSLVersions V) { FHTTP->SetSSLVersions(V); }
  void SetAuthenticationType(TQVAuthenticationType V) { FHTTP->SetAuthenticationType(V); }
  void SetExtraCustomHeaderField(const AnsiString& V) { FHTTP->SetExtraCustomHeaderField(V); }
  void SetUseExpect100(bool V) { FHTTP->SetUseExpect100(V); }
  // Basic authentication over plain http, refused unless allowed.
  void SetAllowBasicOverHttp(bool V) { FHTTP->SetAllowBasicOverHttp(V); }
  void SetOnHttpRedirect(TQVHttpRedirectEvent V) { FHTTP->SetOnHttpRedirect(std::move(V)); }
  void SetOnHttpResponse(TQVHttpResponseEvent V) { FHTTP->SetOnHttpResponse(std::move(V)); }
  void SetOnProgress(TQVProgressEvent V) { FHTTP->SetOnProgress(std::move(V)); }

  // ---- requests ----
  // One request with an optional XML body and extra header lines (each
  // ended by CR LF); the reply goes to Response and ResponseHeader.
  void SendWebDavRequest(const AnsiString& AMethod, const AnsiString& AUrl, const AnsiString& AXml,
                         const AnsiString& AExtraHeader = AnsiString());
  // " xmlns:P="namespace"" for every entry of NameSpaces.
  AnsiString GetNameSpaceString() const;

  // OPTIONS: fills Capabilities.
  void GetCapabilities(const AnsiString& AUrl);
  // PROPFIND propname: fills AvailableProperties.
  void GetAvailableProperties(const AnsiString& AUrl);
  // PROPFIND by strategy (1 a fixed list of three properties, 2 no body,
  // other allprop), Depth as set: fills ResourceProperties. A status outside
  // 200 to 299 raises "HTTP ERROR <code> <text>".
  void GetAllProperties(const AnsiString& AUrl, int32_t Strategy);
  void ListDirDetailed(const AnsiString& AUrl) { GetAllProperties(AUrl, 0); }
  // allprop PROPFIND; one ResourceProperties entry per resource (its first
  // property: an entry repeating the href before it, letter case aside, is
  // passed over), its href resolved against AUrl.
  void ListDir(const AnsiString& AUrl);
  // PROPFIND of the named properties: fills ResourceProperties.
  void GetProperties(const AnsiString& AUrl, const std::vector<AnsiString>& APropertyNames);
  // The value of the one entry GetProperties found; empty unless exactly one.
  AnsiString GetProperty(const AnsiString& AUrl, const AnsiString& APropertyName);
  // PROPPATCH set; NameSpace is the prefix for names without one (the DAV
  // prefix when empty), NameSpaceString the declarations of the body. A
  // property the server did not set raises EQVWebDAVError with its status.
  void SetProperties(const AnsiString& AUrl, const std::vector<AnsiString>& APropertyNames,
                     const std::vector<AnsiString>& APropertyValues, bool SpecialSyntax,
                     const AnsiString& NameSpace, const AnsiString& NameSpaceString);
  void SetProperty(const AnsiString& AUrl, const AnsiString& APropertyName,
                   const AnsiString& APropertyValue);
  void RemoveProperties(const AnsiString& AUrl, const std::vector<AnsiString>& APropertyNames);
  void RemoveProperty(const AnsiString& AUrl, const AnsiString& APropertyName) {
    RemoveProperties(AUrl, {APropertyName});
  }

  void Get(const AnsiString& AUrl, TStream* ADestination);
  // UploadedTimestamp, when given, gets the server's Date of the reply (UTC).
  void Put(const AnsiString& AUrl, TStream* ASource, TDateTime* UploadedTimestamp = nullptr);
  void Delete(const AnsiString& AUrl);
  void MakeDir(const AnsiString& AUrl);
  void Copy(const AnsiString& ASourceUrl, const AnsiString& ADestinationUrl, bool IsOverwrite);
  // theExtraHeaders: further header lines, each ended by CR LF.
  void Move(const AnsiString& ASourceUrl, const AnsiString& ADestinationUrl, bool IsOverwrite,
            const AnsiString& theExtraHeaders = AnsiString());

  // PROPFIND lockdiscovery: fills ActiveLocks.
  void GetActiveLocks(const AnsiString& AUrl);
  // LOCK: the new token (also kept in LockTokens), empty when the reply held none.
  AnsiString Lock(const AnsiString& AUrl);
  void RefreshLock(const AnsiString& AUrl, const AnsiString& ALockToken);
  void Unlock(const AnsiString& AUrl, const AnsiString& ALockToken);

  void Abort() { FHTTP->Abort(); }
  void ResetAbortFlag() { FHTTP->ResetAbortFlag(); }
  void Close() { FHTTP->Close(); }
  // Empties the results and the held lock tokens (not NameSpaces).
  void Reset();

protected:
  virtual void DoGetPropertyValues(TQVWebDAVProperty& AProperty, const AnsiString& AXml);

private:
  // Parses Response; answers its element.
  IXMLDomNode* LoadReplyDocument(IXMLDomDocument& Document);
  void SendPropFind(const AnsiString& AUrl, const AnsiString& ABody);
  // allprop or a strategy's PROPFIND into AList.
  void PropFindAll(const AnsiString& AUrl, int32_t Strategy, TQVWebDAVPropertyList& AList);
  void ParseProperties(TQVWebDAVPropertyList& AList, bool KeepFailed = false);
  // A status outside 200 to 299 that the back-end let through.
  void CheckSuccess(const AnsiString& AMethod, const AnsiString& AUrl);
  void SendCopyOrMove(const AnsiString& AMethod, const AnsiString& ASourceUrl,
                      const AnsiString& ADestinationUrl, const AnsiString& ExtraLines,
                      bool IsOverwrite);
  void SendPropPatch(const AnsiString& AUrl, const AnsiString& ABody);
  // The reply of DELETE, COPY and MOVE.
  void ReadMultiStatusReply(const AnsiString& AMethod, const AnsiString& AUrl);
  AnsiString PropFindBody(const AnsiString& Inner) const;

  TObject* FOwner;
  std::unique_ptr<TQVHttpBase> FHTTP;
  TQVWebDAVNameSpaceList FNameSpaces;
  AnsiString FResponse;
  TQVHeaderLines FResponseHeader;
  bool FXMLisUTF8 = false;
};

// Href resolved against the URL Base as a browser resolves a link; an href
// beginning "http" (any letter case) stays as it is.
AnsiString ResolveWebDAVHref(const AnsiString& Base, const AnsiString& Href);
