// What the web servers hold against pages of other origins (another port of
// this machine is one, and its cookies are the same): requests such a page
// makes are refused, and every reply tells the browser to run no script but
// the server's own files and to take every type as sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HttpServer.h"

// The GUI's pages: scripts and styles of its own files only.
inline constexpr char WebGuiPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// The status page runs no script at all; its few styles are in the page.
inline constexpr char WebStatusPagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Whether the request names an origin other than the server's own (its
// scheme and Host): by its Origin, or, for a method other than GET and HEAD,
// by its Referer.
bool WebFromOtherOrigin(const THttpServerRequest& Request);

// The 403 answered to such a request, with the page headers.
void WebRefuseOtherOrigin(THttpServerReply& Reply, const char* Policy);

// "X-Content-Type-Options: nosniff" and the policy.
void AddWebPageHeaders(std::vector<std::pair<std::string, std::string>>& Headers,
                       const char* Policy);
