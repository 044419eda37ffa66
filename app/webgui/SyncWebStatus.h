// The status page of a process: a small read-only HTML page on its own port
// of this machine (8998, a runner 8997, each lower port while one is taken,
// 8000 the last), with what the process is and runs, its logs and a thread
// report, and a few commands. It opens only with the key the process writes
// into an owner-only file; the commands are POSTs with the page's token.
#pragma once

#include <cstdint>
#include <memory>

#include "HttpServer.h"
#include "SysUtils.h"

class TOrbWebStatusServ {
public:
  TOrbWebStatusServ();
  ~TOrbWebStatusServ();
  TOrbWebStatusServ(const TOrbWebStatusServ&) = delete;
  TOrbWebStatusServ& operator=(const TOrbWebStatusServ&) = delete;

  // Opens the first free port from the first one down to 8000; false (and a
  // line on standard output) when none opens.
  bool Start();
  void Stop();
  bool Active() const { return FServer.Active(); }
  uint16_t Port() const { return FPort; }
  // The key that opens the page, and the file that names the page's address
  // with it (readable by this user only; removed at the stop).
  const AnsiString& Key() const { return FKey; }
  const UnicodeString& AddressFile() const { return FAddressFile; }

  void ServerCommandGet(const THttpServerRequest& Request, THttpServerReply& Reply);

private:
  AnsiString Answer(const AnsiString& Page, const THttpServerRequest& Request,
                    THttpServerReply& Reply);
  AnsiString MainStatus();
  AnsiString LogFileLinks();

  THttpServer FServer;
  uint16_t FPort = 0;
  AnsiString FKey;
  AnsiString FFormToken; // in the page's forms, asked of its commands
  UnicodeString FAddressFile;
};

// The first port of this process: the setting "WebStatusPort" of section
// "WebServer" (8998 when unset), one lower in a runner process.
uint16_t WebStatusFirstPort();

// Sets the process's status-page flag and starts the page when none runs.
void StartWebStatusServer();
// Clears the flag and stops and frees the page when one runs.
void StopWebStatusServer();
bool WebStatusServerWanted();
// The process's page, or null.
TOrbWebStatusServ* WebStatusServer();
