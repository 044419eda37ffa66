// The XML of the WebDAV client: the texts of request bodies and header
// lines, and the walks that turn multi-status and lock replies into the
// result collections. Replies are read through the project's XML layer,
// which splits element names at the first ":", so every element is found by
// its local name whatever prefix or default name space the server used.
//
// Every name and value that goes into a request is checked and escaped: a
// name that is no XML name, or a text with a control character, raises
// EQVWebDAVError -202 before anything is sent.
#pragma once

#include <vector>

#include "IEDIXML.h"
#include "QVWebDavResults.h"

// ---- request texts ----

// & < > " ' as entities; other bytes (UTF-8 included) as they are. A
// control character other than tab, LF and CR raises EQVWebDAVError -202
// naming What.
AnsiString WebDAVXmlText(const AnsiString& S, const char* What);
// An XML name with at most one prefix: prefix and local name each begin
// with a letter, "_" or a byte from 128 on, then may hold digits, "." and "-".
bool IsWebDAVXmlName(const AnsiString& S);
// "<?xml version="1.0"" + the encoding when CharSet is given + "?>".
AnsiString WebDAVXMLHeader(const AnsiString& CharSet);
// Name unchanged when it holds ":", else Prefix + ":" + Name; raises -202
// when the result is no XML name.
AnsiString WebDAVQualifyName(const AnsiString& Name, const AnsiString& Prefix);
// "<P:name/>" for each name.
AnsiString WebDAVPropNames(const std::vector<AnsiString>& Names, const AnsiString& Prefix);
// "<Q:name>value</Q:name>" for each pair, Q the prefix NameSpace or else
// DavPrefix. With SpecialSyntax a name may carry attributes after a blank
// (getlastmodified xmlns="DAV:"): they are kept, their values escaped, and
// the end tag names the element alone. Lists of different length raise
// "The property set is invalid" (-202).
AnsiString WebDAVPropValues(const std::vector<AnsiString>& Names,
                            const std::vector<AnsiString>& Values, bool SpecialSyntax,
                            const AnsiString& NameSpace, const AnsiString& DavPrefix);
// A header line "Name: value" + CR LF; a value with a control character
// (a CR LF would start another header) raises EQVWebDAVError -202.
AnsiString WebDAVHeaderLine(const AnsiString& Name, const AnsiString& Value);
// One "If:" line per token: the tagged form "<Tag>" when Tag is given.
AnsiString WebDAVIfHeader(const std::vector<AnsiString>& LockTokens, const AnsiString& Tag);
// "Depth: 0" etc.; empty for wdDefault.
AnsiString WebDAVDepthHeader(TQVWebDAVDepth Depth);

// ---- replies ----

// A reply body as the parser wants it: a UTF-16 body (by its byte-order
// mark) becomes UTF-8 with "utf-16" in its declaration changed to "utf-8";
// a UTF-8 byte-order mark is dropped.
void NormaliseWebDAVReplyBody(AnsiString& Body);
// Whether the first line of Body names UTF-8 (letter case ignored).
bool WebDAVReplyIsUTF8(const AnsiString& Body);

// Parses Body into Doc and answers the element after the declaration (a
// declaration is put before a body without one). Comments and document type
// declarations are dropped, CDATA sections read as the text they hold, and
// character references to characters from U+0080 on become their UTF-8
// bytes unless the body declares another encoding. A body without an
// element, or one that ends before its element is closed, raises
// "Bad server response" (-201).
IXMLDomNode* LoadWebDAVReply(const AnsiString& Body, IXMLDomDocument& Doc);

// "HTTP/1.1 200 OK" -> 200; 0 without a reason phrase or a number.
int32_t WebDAVStatusCode(const AnsiString& StatusLine);
// Description trimmed when given, else the reason phrase of StatusLine.
AnsiString WebDAVStatusText(const AnsiString& Description, const AnsiString& StatusLine);

// The first child element named exactly AName (a local name); nullptr when none.
IXMLDomNode* WebDAVChild(IXMLDomNode* Node, const char* AName);
// Its text trimmed of blanks and control characters; empty when absent.
AnsiString WebDAVChildText(IXMLDomNode* Node, const char* AName);
// Adds an entry for every attribute "xmlns:<prefix>" of Node.
void ReadWebDAVNameSpaces(TQVWebDAVNameSpaceList& List, IXMLDomNode* Node);

// The properties of a multi-status reply: one entry per property element of
// each propstat, with the response's href and the propstat's status;
// entries with status 400 or above are dropped unless DropFailed is false. A root that is no
// multistatus, or a response without href, raises "Bad server response"
// (-201 and -1) with ResponseText.
void ParseWebDAVPropertyReply(TQVWebDAVNameSpaceList& NameSpaces, TQVWebDAVPropertyList& Properties,
                              IXMLDomNode* Root, const AnsiString& ResponseText,
                              const TQVWebDAVPropertyEvent& OnProperty, TObject* Sender,
                              bool DropFailed = true);
// One entry per response element (href, status, description), nothing
// dropped: the caller decides about failed resources.
void ParseWebDAVMultiStatus(TQVWebDAVNameSpaceList& NameSpaces, TQVWebDAVPropertyList& Properties,
                            IXMLDomNode* Root, const AnsiString& ResponseText);
// The first entry with status 400 or above (a 424, failed dependency, only
// when no other fails) raises EQVWebDAVError with that status:
// "<description> - error occured while processing <href>", and the
// property's name when it has one.
void CheckWebDAVMultiStatusErrors(const TQVWebDAVPropertyList& Properties,
                                  const AnsiString& ResponseText);
// Fills Lock from the activelock elements below Element (a later one
// overwrites an earlier one); true when the last element on the way down
// the last children is an activelock. An activelock without locktoken
// raises -201.
bool ParseWebDAVActiveLock(TQVWebDAVLock& Lock, IXMLDomNode* Element,
                           const AnsiString& ResponseText);
// The locks of a lockdiscovery reply; the first lock with status 400 or
// above raises EQVWebDAVError with that status.
void ParseWebDAVLockReply(TQVWebDAVNameSpaceList& NameSpaces, TQVWebDAVLockList& Locks,
                          IXMLDomNode* Root, const AnsiString& ResponseText);

// The bytes an href names: every "%" with two hexadecimal digits becomes
// that byte; anything else ("+", a "%" without digits) stays as written.
AnsiString WebDAVDecodeHref(const AnsiString& Href);
