// What the WebDAV client hands to its caller: name-space bindings, the
// properties of resources, active locks and a server's capabilities, and the
// client's error class. Texts are 8-bit, byte for byte as the server sent
// them (after XML entity decoding).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QVHttpBase.h"
#include "SysUtils.h"

enum TQVWebDAVDepth : uint8_t { wdDefault, wdResourceOnly, wdResourceAndChildren, wdInfinity };
enum TQVWebDAVLockScope : uint8_t { wsExclusive, wsShared };

// The Depth header value of each depth (none for wdDefault) and the element
// name of each lock scope.
extern const char* const WebDAVDepthText[4];
extern const char* const WebDAVLockScopeText[2];

// A malformed reply, an invalid request or a failed lock. ErrorCode: -1
// malformed property reply, -200 missing name space, -201 malformed reply
// or lock reply, -202 invalid property set, else the HTTP status of the
// failed resource.
class EQVWebDAVError : public EQVSocketOrHttpError {
public:
  EQVWebDAVError(const AnsiString& AErrorMsg, int64_t AErrorCode, const AnsiString& AResponseText)
      : EQVSocketOrHttpError(AErrorMsg, AErrorCode), FResponseText(AResponseText) {}
  const AnsiString& ResponseText() const { return FResponseText; }

private:
  AnsiString FResponseText;
};

// Owned items, created by the list and freed with it; pointers to items stay
// valid until the item is deleted or the list cleared.
template <class T> class TQVWebDAVItems {
public:
  T* Add() { return FItems.emplace_back(std::make_unique<T>()).get(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Index errors raise EListError.
  T* Items(int32_t Index) const;
  T* operator[](int32_t Index) const { return Items(Index); }
  void Delete(int32_t Index);
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<T>> FItems;
};

class TQVWebDAVNameSpace {
public:
  AnsiString Prefix;    // as written before ":" in element names, e.g. "D"
  AnsiString NameSpace; // e.g. "DAV:"
  void Assign(const TQVWebDAVNameSpace& Source) {
    Prefix = Source.Prefix;
    NameSpace = Source.NameSpace;
  }
};

class TQVWebDAVNameSpaceList : public TQVWebDAVItems<TQVWebDAVNameSpace> {
public:
  TQVWebDAVNameSpace* Add(const AnsiString& APrefix, const AnsiString& ANameSpace);
  using TQVWebDAVItems::Add;
  // The first entry whose NameSpace equals ANameSpace exactly; nullptr when none.
  TQVWebDAVNameSpace* ItemByNameSpace(const AnsiString& ANameSpace) const;
  // The prefix bound to "DAV:"; raises EQVWebDAVError -200 when none is.
  AnsiString GetDavPrefix() const;
  // Copies every entry of Source (prefix and name space) into this list.
  void Assign(const TQVWebDAVNameSpaceList& Source);
};

class TQVWebDAVProperty {
public:
  // Local name of the property element (no prefix), e.g. getlastmodified.
  const AnsiString& Name() const { return FName; }
  // The element's text, or the local name of its first child when it has none.
  const AnsiString& Value() const { return FValue; }
  // Of the propstat (or response) that holds it; 0 when the status line has
  // no reason phrase or is missing.
  int32_t StatusCode() const { return FStatusCode; }
  // The responsedescription, else the reason phrase of the status line.
  const AnsiString& Description() const { return FDescription; }
  // The href of the resource as the server wrote it (absolute after ListDir).
  const AnsiString& Uri() const { return FUri; }
  AnsiString Tag; // the caller's; the client never sets it

  void Fill(const AnsiString& AUri, int32_t AStatusCode, const AnsiString& ADescription,
            const AnsiString& AName, const AnsiString& AValue);

private:
  AnsiString FName, FValue, FDescription, FUri;
  int32_t FStatusCode = 0;
};

class TQVWebDAVPropertyList : public TQVWebDAVItems<TQVWebDAVProperty> {
public:
  // The name spaces that qualify names (not owned; must outlive the list).
  explicit TQVWebDAVPropertyList(const TQVWebDAVNameSpaceList& ANameSpaces)
      : FNameSpaces(ANameSpaces) {}
  // AName unchanged when it holds ":"; else the prefix bound to ANameSpace
  // (to "DAV:" when ANameSpace is empty) + ":" + AName. EQVWebDAVError -200
  // when no entry binds that name space.
  AnsiString QualifyPropertyName(const AnsiString& AName, const AnsiString& ANameSpace) const;
  // The first entry whose Uri equals AUri (ASCII case ignored) and whose
  // Name is the local part of the qualified name; nullptr when none.
  TQVWebDAVProperty* FindItem(const AnsiString& AUri, const AnsiString& AName,
                              const AnsiString& ANameSpace) const;
  const TQVWebDAVNameSpaceList& NameSpaces() const { return FNameSpaces; }

private:
  const TQVWebDAVNameSpaceList& FNameSpaces;
};

class TQVWebDAVLock {
public:
  int32_t StatusCode = 0;
  AnsiString Description; // responsedescription or reason phrase
  AnsiString Uri;         // href of the locked resource
  AnsiString TimeOut;     // text of the timeout element
  AnsiString LockToken;   // the href inside locktoken
  AnsiString LockType;    // local name of the element inside locktype
  AnsiString Owner;       // the href inside owner
  TQVWebDAVLockScope LockScope = wsExclusive;
};

class TQVWebDAVLockList : public TQVWebDAVItems<TQVWebDAVLock> {
public:
  // The first lock whose Uri equals AUri, ASCII case ignored; nullptr when none.
  TQVWebDAVLock* ItemByUri(const AnsiString& AUri) const;
};

// Cuts Value at every comma and adds each trimmed, non-empty part in order.
void ParseMethodList(std::vector<AnsiString>& List, const AnsiString& Value);

// What an OPTIONS reply says.
class TQVWebDAVCapabilities {
public:
  const AnsiString& WebDavClass() const { return FWebDavClass; }
  const std::vector<AnsiString>& PublicMethods() const { return FPublicMethods; }
  const std::vector<AnsiString>& AllowedMethods() const { return FAllowedMethods; }
  void Clear();
  // From header lines up to the first empty one (a first line without a
  // colon, the status line, is passed over): "DAV", "Public" and "Allow",
  // names in any letter case, values trimmed, folded continuation lines
  // joined, a field given on several lines joined with ", ".
  void ParseHeader(const std::vector<AnsiString>& AHeader);

private:
  AnsiString FWebDavClass;
  std::vector<AnsiString> FPublicMethods, FAllowedMethods;
};

// The value of the header field AName in the lines up to the first empty
// one, as ParseHeader reads it; empty when the field is missing.
AnsiString WebDAVHeaderValue(const std::vector<AnsiString>& AHeader, const AnsiString& AName);

// Called once for every property read from a reply, after it is filled;
// AXml is the element's one-line summary ("<name> = value").
using TQVWebDAVPropertyEvent =
    std::function<void(TObject* Sender, TQVWebDAVProperty& AProperty, const AnsiString& AXml)>;
