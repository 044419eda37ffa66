// What the dispatcher's endpoint table needs of the rooms that handle its
// rows: each room registers the handlers of its documents by name, and the
// server offers the UI queue's alert to them.
#pragma once

#include <string_view>

#include "SysUtils.h"

struct TWebRequest;
struct TWebReply;
class TSession;

inline constexpr char SessionExpiredReply[] = "Session Expired, please log in again";
inline constexpr char SessionTimeoutJson[] = "{\"error\":\"session_timeout\"}";

// A handler fills the reply; an Exception it raises becomes the dispatcher's
// "An Exception occurred:" reply.
using TWebHandler = void (*)(TWebRequest& Request, TWebReply& Reply);

// The handler of the table's row for that document name (as the table names
// it: "profiles.json", "logfiles.json", "cleanup_", ...); none until set.
void SetWebEndpointHandler(std::string_view Document, TWebHandler Handler);
TWebHandler WebEndpointHandler(std::string_view Document);

// Queues an alert for the browser (set by the server; no-op until then).
extern void (*WebAlertHook)(const UnicodeString& Text);
// Takes over a finished log count of the session (set by the log pages).
extern void (*TakeLogCountResultHook)(bool WithAlerts, TSession& Session);

// Registers the handlers of every room; the server's start calls it.
void RegisterWebGuiEndpoints();
