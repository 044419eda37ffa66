// Queries the database tests make of the engine's tables directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FbClient.h"
#include "SyncSQLDatabase.h"

// The column "V" of the first row Sql answers.
inline int64_t Scalar(tSQLSyncDatabase& Db, const std::string& Sql) {
  fbdb::TFbStatement Q(*Db.dmSQLDatabase->IB_Connection, Sql);
  Q.Open();
  EXPECT_TRUE(Q.Fetch()) << Sql;
  return Q.AsInt("V");
}
