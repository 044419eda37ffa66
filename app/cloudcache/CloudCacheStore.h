// The cloud layer's cache databases over the program's database of file
// states: the opener the program puts into TCloudCacheDBHooks at start.
#pragma once

#include <memory>

#include "CloudCacheDB.h"

class tSyncDatabase;

// The cache database over Db (which it owns and closes).
std::unique_ptr<TCloudCacheDB> MakeCloudCacheDB(std::unique_ptr<tSyncDatabase> Db);

// Opens File (full path) as a cache database, names compared as bytes. A
// damaged file is set aside by the engine and a new one is made in its place.
std::unique_ptr<TCloudCacheDB> OpenCloudCacheDBFile(const UnicodeString& File);

// Fills TCloudCacheDBHooks: files in the program's database folder.
void RegisterCloudCacheDatabase();
