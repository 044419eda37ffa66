// What the cloud drivers' tests share: the test services' JSON replies,
// the texts put into requests, file contents of a given size, and the
// driver's own tree: an item by path, the tree as text, a download and an
// upload as the bridge makes them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "Classes.h"
#include "CloudItems.h"
#include "CloudStorage.h"
#include "QVJSON.h"
#include "SysUtils.h"

namespace cloud_driver_test {

// A service's reply as a JSON object; null when it is not one.
inline std::unique_ptr<TJSONObject> ParseReply(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  try {
    return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, static_cast<int32_t>(B.size()), true)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A text member of a JSON object, empty when missing or null.
inline std::string JStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

// A JSON string literal.
inline std::string Q(const std::string& S) {
  std::string Out = "\"";
  for (char C : S) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

inline std::string PercentEncode(const std::string& S) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : S) {
    if (isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~') {
      Out += char(C);
    } else {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    }
  }
  return Out;
}

// N bytes that Seed always makes the same.
inline std::string Bytes(size_t N, unsigned Seed) {
  std::string S(N, '\0');
  uint32_t X = Seed * 2654435761u + 1;
  for (char& C : S) {
    X = X * 1103515245u + 12345u;
    C = static_cast<char>(X >> 24);
  }
  return S;
}

// An account name of the running test's own: the services keep each
// account's tokens for the whole process.
inline UnicodeString AccountOfTheTest() {
  return UTF8Decode(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                    "_" + std::to_string(getpid()));
}

// The item at Path ("/a/b") below the collection C; null when none.
inline TCustomCloudItem* ItemAt(TCustomCloudItems* C, const std::string& Path) {
  size_t From = 1;
  while (C) {
    const size_t Slash = Path.find('/', From);
    const std::string Seg = Path.substr(From, Slash == std::string::npos ? Slash : Slash - From);
    TCustomCloudItem* Found = nullptr;
    for (TCustomCloudItem* It : C->List())
      if (It->FileNameUTF8() == Seg) Found = It;
    if (!Found || Slash == std::string::npos) return Found;
    C = Found->Folder();
    From = Slash + 1;
  }
  return nullptr;
}

// path -> "folder" or "file SIZE HASH" of a collection, recursively.
inline void WalkSizesAndHashes(TCustomCloudItems* Items, const std::string& Prefix,
                               std::map<std::string, std::string>& Out) {
  if (!Items) return;
  for (TCustomCloudItem* It : Items->List()) {
    const bool F = It->ItemType() == ciFolder;
    const std::string P = Prefix + "/" + It->FileNameUTF8();
    Out[P] = F ? "folder" : "file " + std::to_string(It->Size()) + " " + It->md5Checksum();
    if (F) WalkSizesAndHashes(It->Folder(), P, Out);
  }
}

// "path kind size" lines of a collection, sorted, recursively.
inline void WalkKindsAndSizes(TCustomCloudItems* Items, const std::string& Prefix,
                              std::set<std::string>& Out) {
  if (!Items) return;
  for (TCustomCloudItem* It : Items->List()) {
    const bool F = It->ItemType() == ciFolder;
    const std::string P = Prefix + "/" + It->FileNameUTF8();
    Out.insert(P + (F ? " folder" : " file " + std::to_string(It->Size())));
    if (F) WalkKindsAndSizes(It->Folder(), P, Out);
  }
}

// A folder's items as the drive knows them: "name ID" of each, with
// "unindexed" where the drive's ID index does not give that very item for
// its ID, and the drive's count of the items below its base folder.
struct TKnownItems {
  std::set<std::string> Items;
  int32_t Counted = 0;
  bool operator==(const TKnownItems& O) const { return Items == O.Items && Counted == O.Counted; }
};
inline TKnownItems KnownItems(TCustomCloudStorage* D, TCustomCloudItems* C) {
  TKnownItems K;
  TCustomCloudStorage* Main = D->GetMainDrive();
  K.Counted = Main->FTotalItemCountWithinBaseFolder;
  TCloudIDIndex* Index = CloudIDIndex(Main);
  for (TCustomCloudItem* It : C->List()) {
    std::string Line = It->FileNameUTF8() + " " + It->FileIDUTF8();
    uint32_t Offline = 0;
    if (!It->FileIDUTF8().empty() && Main->UseIDIndexing &&
        (!Index || Index->Find(It->IDView(), Offline) != It))
      Line += " unindexed";
    K.Items.insert(Line);
  }
  return K;
}
inline void PrintTo(const TKnownItems& K, std::ostream* Os) {
  *Os << "counted " << K.Counted << ":";
  for (const std::string& L : K.Items)
    *Os << " [" << L << "]";
}

inline std::string DownloadText(TCustomCloudStorage* D, TCustomCloudItem* It) {
  TMemoryStream S;
  EXPECT_TRUE(D->DownloadToStream(It, &S));
  return std::string(static_cast<const char*>(S.Memory()), size_t(S.Size()));
}

// An upload through the drive D into Folder (nullptr: the base folder)
// under Name (sent as TempName when one is given), as the bridge makes it:
// a new item, or Existing's. NeedUpdate: where the drive's answer goes.
inline TCustomCloudItem* UploadThrough(TCustomCloudStorage* D, TCustomCloudItem* Folder,
                                       const std::string& Name, const std::string& Data,
                                       const int64_t* Ft, TCustomCloudItem* Existing,
                                       const std::string& TempName = "",
                                       bool* NeedUpdate = nullptr) {
  TCustomCloudItem* It = Existing;
  if (!It) {
    TCustomCloudItems* Into = Folder ? Folder->Folder() : GetBaseFolderItems(D);
    It = Into->Add();
    It->SetFileNameUTF8(Name);
  }
  TStringStream Src(Data);
  TDateTime Serv = 0, Uploaded = 0;
  bool Need = false;
  D->UploadFromStream(Folder, It, UTF8Decode(TempName.empty() ? Name : TempName), UTF8Decode(Name),
                      &Src, Serv, u"", Ft, nullptr, &Uploaded, Need);
  if (NeedUpdate) *NeedUpdate = Need;
  return It;
}

} // namespace cloud_driver_test
