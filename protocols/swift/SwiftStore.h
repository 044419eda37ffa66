// The requests of an OpenStack object store that the Rackspace and hubiC
// drivers send: container names and creation, listing pages, whole-object
// uploads checked by their MD5, downloads checked by size and MD5, and
// deletions. Every request carries the storage token as X-Auth-Token; a
// request refused with 401 renews the token once and is sent once more,
// never again. The token never appears in a log line or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpEngine.h"

class TStream;

namespace swift {

// A request that got an answer the caller cannot use.
class ESwiftStatus : public std::runtime_error {
public:
  ESwiftStatus(const std::string& What, long AStatus, std::string ABody)
      : std::runtime_error(What), Status(AStatus), Body(std::move(ABody)) {}
  long Status;
  std::string Body;
};

struct TSwiftObject {
  std::string Name;
  // -1 when the listing gave no number.
  int64_t Bytes = -1;
  std::string Hash, ContentType, LastModified;
  // A listing entry with a name but no object: a folder of a delimited
  // listing ("subdir").
  bool Subdir = false;
};

struct TSwiftReply {
  long Status = 0;
  std::string Body;
  THttpResponse Response;
};

// Percent-encoding of one path (every byte but the unreserved ones and
// "/"), and of a query value (also "/").
std::string EncodePath(const std::string& Bytes);
std::string EncodeQuery(const std::string& Bytes);
// MD5 of Data as 32 lower-case hex digits.
std::string Md5Hex(const std::string& Data);
// The text with every occurrence of Secret (when not empty) starred out.
std::string MaskSecret(std::string Text, const std::string& Secret);

// One request of an identity or account service (no store token): Body
// sent when Method is POST, the reply's body (at most 4 MiB) in Reply.
// Throws what the engine throws.
long PlainRequest(const std::string& Method, const std::string& Url,
                  const std::vector<std::string>& Headers, const std::string& Body,
                  std::string& Reply, int TimeoutMs);

class TSwiftStore {
public:
  TSwiftStore();
  ~TSwiftStore();

  // Read anew by every request, so that a token another connection renewed
  // is taken.
  std::function<std::string()> Token, StorageUrl;
  // Asked once when the store refused the token (401); true when a new
  // token was obtained.
  std::function<bool()> Renew;
  // True when the job stops: the running request ends at once.
  std::function<bool()> Stopping;
  // Bytes sent or received so far in the running transfer, of its size
  // (-1: not known).
  std::function<void(int64_t, int64_t)> Progress;

  THttpSettings& Settings() { return FEngine.Settings(); }
  int64_t RequestsSent() const { return FEngine.RequestsSent(); }
  // Ends the running request (from any thread).
  void Abort() { FEngine.Abort(); }

  // One request to StorageUrl + Path (Path percent-encoded, may hold a
  // query), answered whatever its status, its body kept (at most 64 MiB).
  TSwiftReply Send(const std::string& Method, const std::string& Path,
                   std::vector<std::string> Headers = {}, const std::string& Body = {});

  // The account's container names (GET of the storage URL); Status gets
  // the answer's status (200 or 204 when listed).
  std::vector<std::string> ContainerNames(long& Status);
  // PUT of the container: the status (201 made, 202 was there already).
  long CreateContainer(const std::string& Container);
  // One listing page of at most Limit entries after Marker; Prefix and
  // Delimiter as the store takes them (empty: none). Json or XML format.
  std::vector<TSwiftObject> ListPage(const std::string& Container, const std::string& Marker,
                                     int Limit, const std::string& Prefix,
                                     const std::string& Delimiter, bool Json);
  // Stores Source (from its start, Size bytes) under Object with its MD5 as
  // ETag: the store keeps the object only when every byte came and the
  // digest fits, so a broken upload leaves nothing under the name. Returns
  // the lower-case MD5 hex; throws ESwiftStatus for any status but 201.
  // OnlyIfAbsent: the store refuses it (412) where an object of that name
  // stands, such as one another client stored after the listing.
  std::string PutObject(const std::string& Container, const std::string& Object, TStream* Source,
                        const std::string& ContentType, bool OnlyIfAbsent = false);
  // The store's own time of Object (its X-Timestamp, "1798651842.13384"):
  // the time its listings show; empty when the store answers none. ETag,
  // when given, gets the MD5 of the version of that time (lower case).
  std::string StoredTimestamp(const std::string& Container, const std::string& Object,
                              std::string* ETag = nullptr);
  // An empty object of ContentType (a folder marker).
  long PutEmpty(const std::string& Container, const std::string& Object,
                const std::string& ContentType);
  // Fetches Object into Dest. Throws ESwiftStatus for a status outside
  // 2xx (Dest untouched) and when the bytes received differ from
  // ExpectedSize (>= 0) or from the MD5 the store answered with.
  void GetObject(const std::string& Container, const std::string& Object, TStream* Dest,
                 int64_t ExpectedSize);
  // DELETE of Object: the status.
  long DeleteObject(const std::string& Container, const std::string& Object);

private:
  // Performs R to the storage URL + Path with the token; on 401 asks Renew
  // once and sends R again (Rewind called before).
  THttpResponse Perform(THttpRequest R, const std::string& Path,
                        const std::function<void()>& Rewind);
  std::string Url(const std::string& Path) const;
  THttpEngine FEngine;
};

} // namespace swift
