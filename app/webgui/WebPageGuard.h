// What the web servers hold against pages of other origins: every reply
// tells the browser to run no script but the server's own files and to
// take every type as sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The GUI's pages: scripts and styles of its own files only.
inline constexpr char WebGuiPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// The status page runs no script at all; its few styles are in the page.
inline constexpr char WebStatusPagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// "X-Content-Type-Options: nosniff" and the policy.
void AddWebPageHeaders(std::vector<std::pair<std::string, std::string>>& Headers,
                       const char* Policy);
