// An adapter of the vault side pointed at a test vault server, with short
// job waits, and its archive cache a real database of file states in a
// folder of the test's own (opened once, on the first connect), whose names
// compare as bytes, as a run opens a new one.
#pragma once

#include <memory>
#include <string>

#include "DozeRAR_AmazonGlacier.h"
#include "SyncDatabaseFast.h"
#include "peers/GlacierServer.h"

inline void WireGlacierAdapter(TDMGlacier& A, const peers::TGlacierServer& Server,
                               std::unique_ptr<tFastSyncDatabase>& Db, const std::string& Dir,
                               UnicodeString* OpenedName = nullptr) {
  A.Endpoint = {"http", Server.Host(), Server.Port()};
  A.FirstJobPollSeconds = 1;
  A.LaterJobPollSeconds = 1;
  A.Client().RetryStepMs = 10;
  A.OpenStorageDB = [&Db, Dir, OpenedName](const UnicodeString& Name) -> tSyncDatabase* {
    if (OpenedName) *OpenedName = Name;
    if (!Db) {
      Db = std::make_unique<tFastSyncDatabase>();
      if (!Db->OpenDatabase(UTF8Decode(Dir) + u"/" + Name + u".syncfdbcs", false, true, true, true))
        return nullptr;
    }
    return Db.get();
  };
}
