// What the units of the Azure blob client share: the parameter records of
// one request, the texts of its coded errors and the small codecs (Base64,
// HMAC, dates, XML text) the requests and replies need.
#pragma once

#include <string>

#include "SBWinAzureDataStorage.h"

class IXMLDomNode;

inline const char* const SAzureHttpFailed = "HTTP request failed with code %d, message is %s";

struct TElWinAzureBaseParams {
  std::string ContainerName, Name;
  const TAzureLines* Headers = nullptr;
  std::string SharedAccessSignature;
};

struct TElWinAzureObjectListParams : TElWinAzureBaseParams {
  std::string Prefix, Delimiter;
  int32_t MaxKeys = -1;
  bool IncludeSnapshots = false, IncludeMetadata = false, IncludeUncommittedBlobs = false;
  TAzureLines* Prefixes = nullptr;
  std::string LastMarker;
  bool ListAll = true;
};

struct TElWinAzureObjectWriteParams : TElWinAzureBaseParams {
  std::string ContentType, ContentEncoding, ContentLanguage, ContentMD5;
  const TAzureLines* Metadata = nullptr;
  std::string LeaseID;
};

struct TElWinAzureObjectReadParams : TElWinAzureBaseParams {
  TSBWinAzureObjectAccessCondition Condition = msoaNone;
  TDateTime DateTime = 0;
  std::string ETag;
  TAzureLines* Metadata = nullptr;
  std::string ObjContentType, ObjContentEncoding, ObjContentLanguage, ObjContentMD5, ObjETag;
};

struct TElWinAzureObjectCopyParams : TElWinAzureBaseParams {
  std::string DestContainerName, DestName;
  TSBWinAzureObjectAccessCondition Condition = msoaNone;
  TDateTime DateTime = 0;
  std::string ETag;
  TSBWinAzureObjectAccessCondition DestCondition = msoaNone;
  TDateTime DestDateTime = 0;
  std::string DestETag;
  const TAzureLines* Metadata = nullptr;
  std::string DestSharedAccessSignature;
  std::string LeaseID;
  bool Wait = false;
};

namespace azure_parts {

[[noreturn]] void Raise(const std::string& Msg, int32_t Code, int32_t Suppl = 0);
std::string HttpFailedText(long Status, const std::string& Reason);

std::string Base64(const void* Data, size_t Len);
inline std::string Base64(const std::string& S) {
  return Base64(S.data(), S.size());
}
// Padding and line breaks optional; invalid text gives what decoded so far.
std::string Base64Decode(const std::string& S);
std::string HmacSha256(const std::string& Key, const std::string& Message);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string IsoTime(TDateTime T);
// That form, a fraction of a second allowed; false otherwise.
bool TryParseIsoTime(const std::string& S, TDateTime& T);

// The root element of an XML text, which must be named Root and be closed
// at the end of the text (a cut-off reply is no whole listing); nullptr
// otherwise.
IXMLDomNode* LoadRoot(const std::string& Body, const char* Root, class IXMLDomDocument& Doc);
// The first direct child of that name, or nullptr.
IXMLDomNode* Child(IXMLDomNode* N, const char* Name);
// The first element of that name below N, depth first, or nullptr.
IXMLDomNode* Find(IXMLDomNode* N, const char* Name);
std::string Text(IXMLDomNode* N);
int32_t ChildCount(IXMLDomNode* N);
IXMLDomNode* ChildAt(IXMLDomNode* N, int32_t I);

// Name and value of "Name: value" (value trimmed); false without a colon.
bool SplitHeader(const std::string& Line, std::string& Name, std::string& Value);
std::string Trim(const std::string& S);
// Header names compare without regard to ASCII letter case.
bool SameName(const std::string& A, const char* B);
// -1 (or Default) for a text that is no number.
int64_t ToInt64(const std::string& S, int64_t Default = -1);
// The condition's header line, empty for none; Source: the copy source's form.
std::string ConditionLine(TSBWinAzureObjectAccessCondition C, TDateTime DT, const std::string& ETag,
                          bool Source);

} // namespace azure_parts
