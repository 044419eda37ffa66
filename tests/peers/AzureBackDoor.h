// A blob client of the emulator's account of its own, for tests that put
// and read blobs beside the side under test: it names blobs by their bytes
// (it percent-encodes them itself), never through the adapter under test.
#pragma once

#include "HttpEngine.h"
#include "SBWinAzureDataStorage.h"
#include "peers/AzureServers.h"

namespace peers {

struct TAzureBackDoor {
  THttpEngine Engine;
  TElWinAzureDataStorage Client;
  explicit TAzureBackDoor(const TAzuriteServer& Server) {
    Client.HTTPClient = &Engine;
    Engine.Settings().CaFile = Server.CaFile();
    Client.AccountName = kAzuriteAccount;
    Client.AccountKey = kAzuriteKey;
    Client.DevMode = true;
    Client.UseSSL = false;
    Client.Endpoint = Server.Endpoint();
    Client.UseURLEncoding = true;
    Client.UsePadding = false;
  }
  TAzureBackDoor(const TAzureBackDoor&) = delete;
  TAzureBackDoor& operator=(const TAzureBackDoor&) = delete;
};

} // namespace peers
