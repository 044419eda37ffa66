// One request of the web GUI as its handlers see it, and the reply they fill,
// whichever HTTP server carried it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

class TSession;

struct TWebRequest {
  AnsiString Method;      // "GET", "POST"
  UnicodeString Document; // the URL's path, percent-decoded, with its leading "/"
  AnsiString RemoteIP;
  bool OverTls = false; // the connection is TLS
  // Query and form parameters as "name=value" lines, decoded, in the order
  // sent: the query's first, then a form-encoded body's.
  std::vector<UnicodeString> Params;
  AnsiString QueryParams; // the raw query text after "?"
  // The raw body of a form-encoded POST (the JSON endpoints post JSON so);
  // the mobile client's decoding writes its result back here.
  AnsiString FormParams;
  AnsiString PostStream; // the raw body of a POST of any other content type
  AnsiString UserAgent;
  std::vector<std::pair<AnsiString, AnsiString>> Headers; // as sent, names kept
  // The session this request holds after a successful token check; the
  // dispatcher releases it when the request ends.
  TSession* Session = nullptr;

  // The value of the first parameter of that name (exact letter case), or "".
  UnicodeString Param(const UnicodeString& Name) const;
  // The first parameter line, or "" without parameters.
  UnicodeString FirstParamLine() const { return Params.empty() ? UnicodeString() : Params[0]; }
  // The value of the first header of that name (any letter case), or "".
  AnsiString Header(const AnsiString& Name) const;
};

struct TWebReply {
  int ResponseCode = 200;
  AnsiString ContentType; // empty: the server's default
  AnsiString ContentDisposition = "inline";
  // The body's bytes (UTF-8 for texts); unused when ContentFile is set.
  AnsiString ContentText;
  // A file sent as the body, opened by the server.
  AnsiString ContentFile;
  std::vector<std::pair<AnsiString, AnsiString>> Headers; // extra reply headers
};
