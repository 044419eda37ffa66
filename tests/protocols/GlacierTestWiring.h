// An adapter of the vault side pointed at a test vault server, with short
// job waits, and its archive cache a real database of file states in a
// folder of the test's own (opened once, on the first connect), whose names
// compare as bytes, as a run opens a new one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "DozeRAR_AmazonGlacier.h"
#include "SyncDatabaseFast.h"
#include "peers/GlacierServer.h"

// The archive cache as a run opens it: a real database in Dir, opened once.
inline std::function<tSyncDatabase*(const UnicodeString&)>
GlacierTestStorage(std::unique_ptr<tFastSyncDatabase>& Db, const std::string& Dir,
                   UnicodeString* OpenedName = nullptr) {
  return [&Db, Dir, OpenedName](const UnicodeString& Name) -> tSyncDatabase* {
    if (OpenedName) *OpenedName = Name;
    if (!Db) {
      Db = std::make_unique<tFastSyncDatabase>();
      if (!Db->OpenDatabase(UTF8Decode(Dir) + u"/" + Name + u".syncfdbcs", false, true, true, true))
        return nullptr;
    }
    return Db.get();
  };
}

// The adapter pointed at the test server, with short job waits.
inline void WireGlacierEndpoint(TDMGlacier& A, const peers::TGlacierServer& Server) {
  A.Endpoint = {"http", Server.Host(), Server.Port()};
  A.FirstJobPollSeconds = 1;
  A.LaterJobPollSeconds = 1;
  A.Client().RetryStepMs = 10;
}

inline void WireGlacierAdapter(TDMGlacier& A, const peers::TGlacierServer& Server,
                               std::unique_ptr<tFastSyncDatabase>& Db, const std::string& Dir,
                               UnicodeString* OpenedName = nullptr) {
  WireGlacierEndpoint(A, Server);
  A.OpenStorageDB = GlacierTestStorage(Db, Dir, OpenedName);
}
