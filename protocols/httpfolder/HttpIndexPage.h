// Reading a web server's folder from its HTML pages: the links a page holds
// (with the size and time an index page writes after each), and where each
// link leads relative to the folder the page lists. A link that leaves the
// folder (another host, another scheme, ".." above it) leads nowhere here:
// nothing outside a side's base is ever requested or written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

struct THtmlLink {
  // The attribute's value as the page has it, bytes below 32 removed.
  std::string Value;
  // An "<a href=": only these get a size and a time from an index page.
  bool Anchor = false;
  int64_t Size = -1;
  bool SizeApproximate = false;
  // 0 when the page gave none.
  TDateTime Time = 0;
};

struct THtmlPage {
  // The page has "<html", "<a href" or "<img" at all.
  bool Html = false;
  // "<title>Index of /": a server's directory index.
  bool Index = false;
  std::vector<THtmlLink> Links;
};

// The links of the page's href, src and background attributes, in page
// order; fragment-only values ("#...") are left out. The scan is bounded by
// the page's length.
THtmlPage ScanHtmlPage(const std::string& Page);

// A size as index pages write it: "1234", "1.2K", "3,5 M", "2G"; -1 when the
// text is no size. Approximate tells that a unit letter rounded it.
int64_t ParseSizeText(const std::string& Text, bool& Approximate);

// "/./" inside, "./" in front and "/." at the end removed, ".." resolved.
std::string NormalizeURLPath(const std::string& Path);

// Percent-decoding; false for an escape that is no two hexadecimal digits.
bool PercentDecode(const std::string& Text, std::string& Out);

// Where a link of the page of the folder Folder (server-rooted, no trailing
// "/", "/" for the top) on the server Origin ("http://host:port") leads.
struct TLinkTarget {
  enum TKind { Outside, File, Folder } Kind = Outside;
  // The name in Folder (decoded bytes): the file, or the first folder on
  // the way to a deeper place.
  std::string Name;
};
TLinkTarget ResolveFolderLink(const std::string& Link, const std::string& Origin,
                              const std::string& Folder);

// Where a link of a page in the folder PageFolder leads, as the decoded
// segments of a server-rooted path below Base (both server-rooted, "/" for
// the top); false for a link that leaves Base or names Base itself.
// Folder tells that the link ends in "/".
bool ResolveSiteLink(const std::string& Link, const std::string& Origin,
                     const std::string& PageFolder, const std::string& Base,
                     std::vector<std::string>& Path, bool& Folder);
