/*
 * Presents a Glacier vault as a folder tree by keeping a local cache database, keyed by path, that
 * answers listings, sizes, times and archive IDs, while the service is asked for uploads,
 * retrievals, deletions and the inventory. Settings come first, then FTPConnect, which finds or
 * creates the vault, opens the cache and settles the upload journal; transfers rely on the FVault,
 * StorageDB and Journal it leaves. An upload runs from journal entry to service, then to the cache
 * record, then to deletion of the replaced archive, so that a later connect can finish what was
 * cut off. Retrievals and inventories are jobs of the service, polled until they end.
 */
#include "DozeRAR_AmazonGlacier.h"
#include "GlacierProtocol.h"

#include <chrono>
#include <thread>
#include <utility>

#include "DozeRARTraverser.h"
#include "Hex.h"
#include "RemotePaths.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "QVUtilsFiles.h"
#include "QVUtilsPaths.h"
#include "QVUtilsSettings.h"
#include "SideErrors.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"
#include "SyncDatabase.h"
#include "TnTClasses.h"

namespace {

// Serves twice: files below this size (8 MiB) go up in one request, and larger ones start from it
// as their part size.
constexpr int64_t kPartSize = 8388608;
constexpr int64_t kMinPartSize = 1048576;

// The unit of every wait here: longer pauses are loops of it, so that an abort is noticed within
// about a tenth of a second.
void Sleep100() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The cache keeps a file's time to 100 ns; a listing carries it as a date,
// read back to the millisecond. Cut to its millisecond first: a date between
// two of them would come back as the later one, newer than the file itself.
TDateTime ListedTime(TFileTime T) {
  // TFileTime counts steps of 100 ns, so 10000 of them are a millisecond: 12345678 becomes
  // 12340000.
  return FileTimeToDateTimeUTC(T - T % 10000);
}

} // namespace

// Reads the text one character at a time into rows of fields, then finds the columns by the names
// in the first row and turns each later row into an archive. Quoted fields may hold commas, line
// breaks and doubled quotes.
std::vector<TInventoryArchive> ParseGlacierInventoryCsv(const AnsiString& Csv) {
  // The 28 characters are the first two column names with their comma. An empty or cut text fails
  // here as well, so a bad download is not taken for an empty vault.
  if (Csv.compare(0, 28, "ArchiveId,ArchiveDescription") != 0)
    throw EQVFTPError("Glacier Headers have changed, cannot process inventory");
  std::vector<std::vector<AnsiString>> Rows;
  std::vector<AnsiString> Row;
  AnsiString Field;
  // FieldStarted tells a quote that opens a field from one in the middle of it, which is kept as
  // text. It also marks a quoted empty field as present.
  bool Quoted = false, FieldStarted = false;
  for (size_t i = 0; i < Csv.size(); ++i) {
    const char C = Csv[i];
    if (Quoted) {
      // Two quotes inside a quoted field stand for one: "a""b" gives a"b. The second is skipped,
      // or it would end the field.
      if (C == '"' && i + 1 < Csv.size() && Csv[i + 1] == '"') {
        Field += '"';
        ++i;
      } else if (C == '"') {
        Quoted = false;
      } else {
        Field += C;
      }
    } else if (C == '"' && !FieldStarted) {
      Quoted = FieldStarted = true;
    } else if (C == ',') {
      Row.push_back(Field);
      Field.clear();
      FieldStarted = false;
    } else if (C == '\r' || C == '\n') {
      if (C == '\r' && i + 1 < Csv.size() && Csv[i + 1] == '\n') ++i;
      Row.push_back(Field);
      Field.clear();
      FieldStarted = false;
      // A blank line gives a single empty field and is dropped.
      if (!(Row.size() == 1 && Row[0].empty())) Rows.push_back(Row);
      Row.clear();
    } else {
      Field += C;
      FieldStarted = true;
    }
  }
  // The last line may lack a line break. A row that ends in a comma still gets its empty last
  // field.
  if (FieldStarted || !Row.empty()) {
    Row.push_back(Field);
    Rows.push_back(Row);
  }
  std::vector<TInventoryArchive> Out;
  if (Rows.empty()) return Out;
  // The usual column order, replaced below wherever the header names a column at another place.
  size_t Id = 0, Desc = 1, Created = 2, Size = 3, Hash = 4;
  for (size_t i = 0; i < Rows[0].size(); ++i) {
    const AnsiString& N = Rows[0][i];
    if (N == "ArchiveId") Id = i;
    if (N == "ArchiveDescription") Desc = i;
    if (N == "CreationDate") Created = i;
    if (N == "Size") Size = i;
    if (N == "SHA256TreeHash") Hash = i;
  }
  for (size_t r = 1; r < Rows.size(); ++r) {
    const std::vector<AnsiString>& F = Rows[r];
    // A row with fewer than five fields, such as a last line cut short, is skipped as a whole.
    if (F.size() < 5) continue;
    TInventoryArchive A;
    A.ArchiveId = F[Id];
    A.Description = F[Desc];
    A.CreationDate = F[Created];
    A.TreeHash = F[Hash];
    // A size that is no number, is out of range or has text after its digits ("12x" uses 2 of 3
    // characters) becomes 0; the archive itself stays in the result.
    try {
      size_t Used = 0;
      A.Size = std::stoll(F[Size], &Used);
      if (Used != F[Size].size()) A.Size = 0;
    } catch (const std::exception&) {
      A.Size = 0;
    }
    // An archive without a description has no path, so it could be neither listed nor found by
    // name.
    if (!A.Description.empty()) Out.push_back(std::move(A));
  }
  return Out;
}

// Makes the text form of a path's bytes for cache keys, such that GlacierCacheKeyBytes can restore
// the same bytes. Slashes are left alone here; the callers turn them into backslashes afterwards.
UnicodeString GlacierCacheKeyText(const AnsiString& Bytes) {
  // A byte that is no UTF-8, a backslash (the cache's delimiter) and a
  // character of the escapes' own range each become U+F700 + byte; the rest
  // stays as it was always stored.
  const UnicodeString N = FromNative(Bytes);
  UnicodeString Out;
  Out.reserve(N.size());
  for (size_t I = 0; I < N.size(); ++I) {
    const char16_t C = N[I];
    // A surrogate pair is copied whole. Its second half may lie between U+DC80 and U+DCFF and
    // would otherwise be taken for a raw byte.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < N.size() && N[I + 1] >= 0xDC00 &&
        N[I + 1] <= 0xDFFF) {
      Out += C;
      Out += N[++I];
    } else if (C == u'\\' || (C >= 0xF700 && C <= 0xF7FF)) {
      // A backslash (byte 5C) becomes U+F75C. A real U+F75C in a name is escaped through its own
      // UTF-8 bytes EF 9D 9C, giving U+F7EF U+F79D U+F79C, so the two stay distinct.
      for (const unsigned char B : UTF8Encode(UnicodeString(1, C)))
        Out += static_cast<char16_t>(0xF700 + B);
    } else if (C >= 0xDC80 && C <= 0xDCFF) {
      // A lone unit in this range carries a byte that was no UTF-8: U+DCFF stands for byte FF and
      // is stored as U+F7FF.
      Out += static_cast<char16_t>(0xF700 + (C - 0xDC00));
    } else {
      Out += C;
    }
  }
  return Out;
}

// The reverse of GlacierCacheKeyText: characters from U+F700 to U+F7FF give back their single
// byte, and the text between them is encoded as UTF-8.
AnsiString GlacierCacheKeyBytes(const UnicodeString& Text) {
  AnsiString Out;
  UnicodeString Run;
  for (const char16_t C : Text) {
    if (C >= 0xF700 && C <= 0xF7FF) {
      // The text gathered so far goes out before the byte, which keeps the order. Gathering it in
      // runs also keeps surrogate pairs together for the encoder.
      Out += UTF8Encode(Run);
      Run.clear();
      Out += static_cast<char>(C - 0xF700);
    } else {
      Run += C;
    }
  }
  return Out + UTF8Encode(Run);
}

// Turns each "%" with two hex digits into its byte. "%2541" gives "%41" and not "A", because
// reading goes on behind the escape just decoded.
AnsiString DecodeByteEscapes(const AnsiString& Text) {
  // One pass: what an escape yields is never decoded again.
  AnsiString Out;
  for (size_t i = 0; i < Text.size(); ++i) {
    // A percent sign without two hex digits behind it is copied as it stands, so a text that ends
    // in "%4" keeps both characters.
    const char C = Text[i];
    // "%00" stays as written: no name holds a NUL byte, and one would cut it.
    if (C == '%' && i + 2 < Text.size() && HexDigitValue(Text[i + 1]) >= 0 &&
        HexDigitValue(Text[i + 2]) >= 0 &&
        (HexDigitValue(Text[i + 1]) | HexDigitValue(Text[i + 2])) != 0) {
      Out += static_cast<char>(HexDigitValue(Text[i + 1]) * 16 + HexDigitValue(Text[i + 2]));
      i += 2;
      continue;
    }
    Out += C;
  }
  return Out;
}

// Undoes EncodeArchiveDescription when an inventory is read, so that an archive found there gets
// the path it was uploaded under.
AnsiString DecodeArchiveDescription(const AnsiString& Description) {
  // An upload escapes bytes, never writes an entity: text that looks like
  // one is the name's own, as the cache lists it.
  return DecodeByteEscapes(Description);
}

// The older name holds region and vault alone, so two accounts or endpoints with the same vault
// name would share it. It is still the beginning of the present name and the fallback of
// GlacierCacheNameToOpen.
UnicodeString FormerGlacierCacheName(const AnsiString& RegionCode, const AnsiString& Vault) {
  return u"AmazonGlacier_Cache_" + UTF8Decode(RegionCode) + u"_" + UTF8Decode(Vault);
}

// Adds the account, and the host and port of an endpoint of one's own: vault "v_1" in "eu-west-1"
// for account "AK" ends in "_v_1_AK", and with host "localhost" and port 9000 in
// "_v_1_AK@localhost+9000".
UnicodeString GlacierCacheName(const AnsiString& RegionCode, const AnsiString& Vault,
                               const AnsiString& Account, const TGlacierEndpoint& Endpoint) {
  // No "_" in what follows the vault (its names may hold one), nor
  // anything a file name cannot: two settings never share a name.
  const auto Safe = [](const AnsiString& S) {
    // The underscore is among the encoded characters, so the last one in the finished name is the
    // border between vault and account.
    return PercentEncodeWhere(S, [](unsigned char C) {
      return !((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               C == '.' || C == '-');
    });
  };
  AnsiString Tail = Safe(Account);
  if (!Endpoint.Host.empty())
    Tail += "@" + Safe(Endpoint.Host) + "+" + std::to_string(unsigned(Endpoint.Port));
  return FormerGlacierCacheName(RegionCode, Vault) + u"_" + UTF8Decode(Tail);
}

UnicodeString GlacierCacheNameToOpen(const AnsiString& RegionCode, const AnsiString& Vault,
                                     const AnsiString& Account, const TGlacierEndpoint& Endpoint,
                                     const std::function<bool(const UnicodeString& Name)>& Exists) {
  const UnicodeString Name = GlacierCacheName(RegionCode, Vault, Account, Endpoint);
  // The service's cache of an earlier version keeps serving its users.
  const UnicodeString Former = FormerGlacierCacheName(RegionCode, Vault);
  // The older cache is chosen while no cache of the present name exists, and just for the
  // service's own endpoint: a local service must not read or change the records of the real vault.
  // Without an Exists function the present name is used.
  if (Endpoint.Host.empty() && Exists && !Exists(Name) && Exists(Former)) return Former;
  return Name;
}

TDMGlacier::TDMGlacier() : FGlacier(std::make_unique<TGlacier>()) {
  // Program settings of section Main: another endpoint ("scheme://host:port",
  // a local service), the waits of a job, the part threads.
  auto Int = [](const char16_t* Key, int32_t Default) {
    // An empty setting and one that is no number both give the default.
    const UnicodeString V = Trim(ReadSettingString(Key, u"Main"));
    return V.empty() ? Default : static_cast<int32_t>(AnsiStrToIntDef(UTF8Encode(V), Default));
  };
  const AnsiString E = UTF8Encode(Trim(ReadSettingString(u"GlacierEndpoint", u"Main")));
  if (const size_t Sep = E.find("://"); Sep != AnsiString::npos) {
    Endpoint.Scheme = E.substr(0, Sep);
    AnsiString HostPort = E.substr(Sep + 3);
    HostPort = HostPort.substr(0, HostPort.find('/'));
    const size_t Colon = HostPort.rfind(':');
    // A colon with "]" somewhere behind it is part of a bracketed IPv6 address and starts no port:
    // "[::1]" has none, "[::1]:9000" has 9000.
    if (Colon != AnsiString::npos && HostPort.find(']', Colon) == AnsiString::npos) {
      Endpoint.Port = static_cast<uint16_t>(AnsiStrToIntDef(HostPort.substr(Colon + 1), 0));
      HostPort.erase(Colon);
    }
    Endpoint.Host = HostPort;
  }
  // At least one second: with 0 the sleeping loop of WaitForJob would not run, and its abort check
  // with it.
  FirstJobPollSeconds = std::max(1, Int(u"GlacierFirstJobPollSeconds", 10));
  LaterJobPollSeconds = std::max(1, Int(u"GlacierLaterJobPollSeconds", 60));
  UploadThreads = Int(u"S3MaxUploadThreads", 3);
  if (UploadThreads < 1) UploadThreads = 3;
  // Both directions report through ProgressOf, whose Cancel flag is how an abort gets into a
  // request that is already running.
  const auto Progress = [this](TObject*, int64_t Pos, int64_t Total, bool& Cancel) {
    ProgressOf(Pos, Total, Cancel);
  };
  FGlacier->OnUploadProgress = Progress;
  FGlacier->OnDownloadProgress = Progress;
}

TDMGlacier::~TDMGlacier() = default;

void TDMGlacier::Log(const UnicodeString& Line) {
  ThreadLogLine(Line);
  GlacierProtocolLog(UTF8Encode(Line));
}

// ---------------------------------------------------------------------------
// Settings and connection

void TDMGlacier::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                  bool& ForceUTCAlways) {
  FTPSettings = Settings;
  Aborting = false;
  // The cache's times are read back as UTC (see ListedTime), whatever the profile says.
  ForceUTCAlways = true;
  FGlacier->SetAccessKeyID(Params.User);
  FGlacier->SetSecretAccessKey(Params.Password);
  // For this protocol the SSHAuth setting carries the index of the region. An index outside the
  // region list falls back to the first region.
  const int32_t Region = Settings.SSHAuth;
  FGlacier->SetCurrentRegionIndex(
      Region < 0 || Region >= static_cast<int32_t>(FGlacier->EndPoints().size()) ? 0 : Region);
  // Every positive proxy type is used as an HTTP proxy; with 0 or less the proxy settings stay
  // untouched.
  if (Settings.ProxyType > 0) {
    FGlacier->HttpSettings().Proxy.Kind = TNetProxy::Http;
    FGlacier->HttpSettings().Proxy.Host = Settings.sProxyHost;
    FGlacier->HttpSettings().Proxy.Port = static_cast<uint16_t>(Settings.ProxyPort);
  }
  // The server field of the profile holds the vault's name. The base folder loses the slashes at
  // both ends ("/a/b/" becomes "a/b"), the form in which FolderIsThere compares it.
  VaultName = Params.Server;
  BaseFolder = Params.BaseFolder;
  while (!BaseFolder.empty() && BaseFolder.front() == '/')
    BaseFolder.erase(0, 1);
  while (!BaseFolder.empty() && BaseFolder.back() == '/')
    BaseFolder.pop_back();
  KnownFolders.clear();
}

// Accepts 1 to 255 ASCII letters, digits, dots, hyphens and underscores. It is checked before a
// connection is made, and the name also becomes part of the cache's name.
bool TDMGlacier::VaultNameValid() const {
  if (VaultName.empty() || VaultName.size() > 255) return false;
  for (const char C : VaultName)
    if (!((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
          C == '.' || C == '_'))
      return false;
  return true;
}

// Runs Op until it returns or HandleException gives up, which also does the waiting between
// attempts. Op can run up to 21 times (attempts 0 to 20), so it has to bear repetition. Errors
// marked as not to be retried pass straight through.
template <class F> auto TDMGlacier::Retried(F&& Op) -> decltype(Op()) {
  for (int32_t Attempt = 0;; ++Attempt) {
    try {
      return Op();
    } catch (const EQVFTPErrorDoNotRetry&) {
      throw;
    } catch (const std::exception& E) {
      if (!HandleException(E, Attempt)) throw;
    }
  }
}

// Goes from connection to vault to cache to journal, each step needing the one before. A vault
// that is not in the account's list is created, after a question if someone is there to answer.
void TDMGlacier::FTPConnect(int32_t, bool AUnattended, bool) {
  // The run's databases and questions, where the adapter was given none
  // of its own.
  if (const tQVFTPFolderTraverse* T = Traverser()) {
    const TRemoteRunHooks& H = T->RunHooks;
    if (!OpenStorageDB) OpenStorageDB = H.OpenStorageDB;
    if (!StorageDBExists) StorageDBExists = H.StorageDBExists;
    if (!AskYesNo) AskYesNo = H.AskYesNo;
  }
  if (!VaultNameValid()) throw EQVFTPProtocolReplyError("Vault name is not allowed: " + VaultName);
  Unattended = AUnattended;
  // FTPAbort sets both this flag and the client's own, so both are cleared before new requests are
  // made.
  Aborting = false;
  FGlacier->ResetAbort();
  FGlacier->SetEndpoint(Endpoint);
  FGlacier->Connect(VaultName);
  // A pointer left from an earlier connection would be taken for a match, since the loop below
  // keeps the first vault it finds.
  FVault = nullptr;
  GlacierProtocolLog("Looking for vault " + VaultName);
  for (int32_t i = 0; i < FGlacier->VaultsCount(); ++i) {
    GlacierProtocolLog("Vault " + std::to_string(i) + " is " + FGlacier->GetVault(i)->VaultName);
    if (!FVault && FGlacier->GetVault(i)->VaultName == VaultName) FVault = FGlacier->GetVault(i);
  }
  if (!FVault) {
    const UnicodeString Region =
        UTF8Decode(FGlacier->RegionsList()[FGlacier->CurrentRegionIndex()]);
    // In an unattended run, or without a question hook, the vault is created without asking. A
    // "no" ends the connect.
    if (!Unattended && AskYesNo &&
        !AskYesNo(
            UTF8Decode(VaultName) + u" in " + Region +
                u"\r\n\r\nDer Vault existiert noch nicht.\r\n\r\nSoll der Vault erstellt werden?",
            true, 60))
      throw EQVFTPProtocolReplyError("Vault does not exist");
    Log(u"Vault wird erstellt" + UTF8Decode(VaultName));
    try {
      FVault = Retried([this] { return FGlacier->CreateVault(VaultName); });
    } catch (const std::exception& E) {
      Log(u"Fehler: " + UTF8Decode(E.what()));
      // The error is recognised by its text, compared in capitals. A conflict or a length error is
      // reported as a vault name that is not available; other errors go on unchanged.
      AnsiString Upper = E.what();
      for (char& C : Upper)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
      if (Upper.find("CONFLICT") != AnsiString::npos ||
          Upper.find("LENGTH REQ") != AnsiString::npos)
        throw EQVFTPProtocolReplyError(u"Vault-Name nicht verfügbar");
      throw;
    }
    if (!FVault) throw EQVFTPProtocolReplyError("Vault does not exist");
  }
  // The cache comes after the vault is certain, so that no cache is opened for a vault that could
  // not be found or created.
  if (!OpenStorageDB) throw EQVFTPError("No cache database for the vault " + VaultName);
  const AnsiString RegionCode = FGlacier->EndPoints()[FGlacier->CurrentRegionIndex()];
  const UnicodeString Name = GlacierCacheNameToOpen(RegionCode, VaultName, FGlacier->AccessKeyID(),
                                                    Endpoint, StorageDBExists);
  StorageDB = OpenStorageDB(Name);
  if (!StorageDB) throw EQVFTPError(u"Cannot open the cache database " + Name);
  Log(u"Using Glacier File List Cache Database: " + StorageDB->dbfilename + u" (" +
      StorageDB->StatisticsString() + u")");
  // Tells CachedRecord and CaseTwinInCache that a record found may bear a name that differs in
  // case.
  CacheFoldsCase = !StorageDB->FCaseSensitive;
  if (CacheFoldsCase)
    Log(u"The cache database " + StorageDB->dbfilename +
        u" compares names without case: a name whose case twin it holds is not uploaded");
  // The journal lies beside the cache file under its name plus ".uploads", so each cache has its
  // own. Settling comes last because it uses FVault, StorageDB and CacheFoldsCase.
  Journal = std::make_unique<TGlacierUploadJournal>(UTF8Encode(StorageDB->dbfilename) + ".uploads");
  SettleJournal();
  NotifyFTPStatus(u"Glacier Connect Successful", true);
}

void TDMGlacier::FTPDisconnect() {
  // The records written are made lasting, and the journal keeps only what
  // is still in flight (unless the run closed the cache first).
  if (Journal && FVault && StorageDB && StorageDB->Open && FGlacier->Connected()) {
    // A failure to settle is logged and goes no further, so that the connection is closed in any
    // case.
    try {
      SettleJournal();
    } catch (const std::exception& E) {
      Log(UTF8Decode(E.what()));
    }
  }
  FGlacier->Disconnect();
  // The vault object came from FGlacier, so the pointer is dropped together with the connection.
  FVault = nullptr;
}

bool TDMGlacier::FTPConnected() {
  return FGlacier->Connected();
}

AnsiString TDMGlacier::FTPRetrieveCurrentDir() {
  return FTPCurrentDir;
}

// True after FetchInventory, which lists the whole vault at once; the next FTPListDirectory resets
// it.
bool TDMGlacier::FTPListingIsRecursive() {
  return ProbablyRecursive;
}

// The list stays owned by this object and is replaced by the next FTPListDirectory, so the caller
// must not free it or hold it longer.
TQVFTPListItems* TDMGlacier::FTPDirectoryListing() {
  return DirectoryListing.get();
}

// Enters a folder after checking that it exists. FTPCurrentDir changes last, so a failed call
// leaves the former folder in force.
void TDMGlacier::FTPChangeDir(const AnsiString& AFolder) {
  if (!FGlacier->Connected()) throw EQVFTPNotConnected("Not connected");
  if (AFolder.empty()) throw EQVFTPError("No folder given");
  // Entering a folder also ends the state of a previous abort, on this side and in the client.
  Aborting = false;
  FGlacier->ResetAbort();
  const AnsiString New = AFolder[0] == '/' ? AFolder : FTPCurrentDir + "/" + AFolder;
  // Only a folder the cache holds (or this adapter made) can be entered: a
  // missing one is "not found", never an empty one.
  AnsiString Folder = MakeFullPath(New);
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  if (!FolderIsThere(Folder))
    throw ESideError::FolderNotFound(u"Folder not found: /" + UTF8DecodeLenient(Folder));
  if (New != FTPCurrentDir) {
    FTPCurrentDir = New;
    RecursivelyDefinitelyEmpty = false;
  }
}

// Built from the vaults the client already holds. The returned list is owned here and replaced by
// the next call.
TStringList* TDMGlacier::FTPGetContainerList() {
  FVaultList = std::make_unique<TStringList>();
  for (int32_t i = 0; i < FGlacier->VaultsCount(); ++i)
    FVaultList->Add(UTF8Decode(FGlacier->GetVault(i)->VaultName));
  return FVaultList.get();
}

// The flag is set first, so that a loop woken by its ended request already sees it. Multipart
// uploads are cancelled one by one, as their parts may run in threads of their own.
void TDMGlacier::FTPAbort() {
  Aborting = true;
  FGlacier->Abort();
  if (FVault)
    for (int32_t i = 0; i < FVault->MultipartUploadsCount(); ++i)
      FVault->GetMultipartUpload(i)->CancelAll();
}

// Decides whether a failed request is worth another attempt and waits before saying yes. The error
// is judged by words in its text; a text with none of them counts as final.
bool TDMGlacier::HandleException(const std::exception& E, int32_t RetryNumber) {
  if (RetryNumber >= 20 || Aborting || EnquireAbort()) return false;
  AnsiString Upper = E.what();
  for (char& C : Upper)
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  bool Passing = false;
  for (const char* W : {"SOCKET", "BAD REQUEST", "COMMUNICATION PROBLEM", "INTERNAL SERVER"})
    Passing = Passing || Upper.find(W) != AnsiString::npos;
  if (!Passing) return false;
  // The wait grows by 100 ms with each attempt: 0.1 s after the first failure, 2 s after the
  // twentieth, 21 s in all. An abort ends it early and turns the answer into no.
  for (int32_t i = 0; i <= RetryNumber && !Aborting; ++i)
    Sleep100();
  return !Aborting;
}

void TDMGlacier::CheckAborting() {
  if (Aborting || EnquireAbort()) throw EQVFTPError(u"Operation abgebrochen");
}

// Transfers below 100 KiB return at once, without a report and without asking for an abort. While
// Transferring is off, as in the download of an inventory, nothing is reported but an abort still
// sets Cancel.
void TDMGlacier::ProgressOf(int64_t Position, int64_t Total, bool& Cancel) {
  if (Total < 102400) return;
  if (Transferring) {
    if (Position == 0) NotifyFTPWorkBegin(0, true);
    NotifyFTPWork(Position, 0, true);
  }
  Cancel = Aborting || EnquireAbort();
}

// ---------------------------------------------------------------------------
// Names and the cache

AnsiString TDMGlacier::MakeFullPath(const AnsiString& Path) const {
  // The result has no leading slash. In current folder "/a", "b" gives "a/b", while "/x/y" gives
  // "x/y" wherever one is.
  AnsiString Full =
      !Path.empty() && Path[0] == '/' ? Path : CleanPathDelimsAnsi(FTPCurrentDir + "/" + Path, '/');
  while (!Full.empty() && Full[0] == '/')
    Full.erase(0, 1);
  return Full;
}

// Makes the cache key of a file or folder: "/docs/a.txt" gives "\docs\a.txt", and the top folder
// gives "\".
UnicodeString TDMGlacier::MakePathForDBW(const AnsiString& AFile) const {
  // The escapes must come before the slashes are replaced. A backslash inside a name is then
  // already U+F75C and cannot be mistaken for a separator.
  UnicodeString Key = GlacierCacheKeyText(MakeFullPath(AFile));
  for (char16_t& C : Key)
    if (C == u'/') C = u'\\';
  if (Key.empty() || Key[0] != u'\\') Key.insert(Key.begin(), u'\\');
  return Key;
}

// Writes a path as the archive's description, escaping control characters and bytes from 80 up:
// the UTF-8 bytes C3 A4 become "%C3%A4". The percent sign is escaped too, so a name that holds
// "%41" becomes "%2541" and decodes to itself.
AnsiString TDMGlacier::EncodeArchiveDescription(const AnsiString& Path) {
  static const char Hex[] = "0123456789ABCDEF";
  AnsiString Out;
  for (const unsigned char C : Path) {
    if (C == '%' || C >= 0x80 || C <= 0x1F) {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out;
}

// An empty result means that the cache knows no archive for the path. FTPGet and FTPDelete then
// report it as not found, and FTPPut has nothing to replace.
AnsiString TDMGlacier::GetCachedArchiveID(const AnsiString& AFile) {
  return ArchiveIDOfKey(MakePathForDBW(AFile));
}

// Looks a key up and copies its record into Rec. False means that there is no cache, no such
// record, an unreadable one or one that differs in case.
bool TDMGlacier::CachedRecord(UnicodeString Key, tDatabaseRec& Rec, const UnicodeString& Where) {
  NewDatabaseRec(Rec);
  if (!StorageDB) return false;
  const UnicodeString Wanted = Key;
  const int64_t Idx = StorageDB->FindRecord(Key, true, false, false, false);
  if (Idx < 1) return false;
  const bool Read = StorageDB->ReadRecord(Idx, Rec);
  // A record found is held in use until released, so this happens whether or not it could be read.
  StorageDB->UnlockListUsage(Idx, Where);
  // Names are bytes: a cache that folds case finds a twin too.
  if (Read && CacheFoldsCase && Rec.GetName() != Wanted) {
    NewDatabaseRec(Rec);
    return false;
  }
  return Read;
}

// Returns the stored name that clashes with Key by case alone, or an empty text. With
// "\Docs\a.txt" in the cache, the key "\docs\b.txt" gives "\Docs". A cache that tells case apart
// needs no search.
UnicodeString TDMGlacier::CaseTwinInCache(const UnicodeString& Key) {
  if (!StorageDB || !CacheFoldsCase) return {};
  UnicodeString K = Key;
  const int64_t Idx = StorageDB->FindRecord(K, true, false, false, false);
  if (Idx > 0) {
    tDatabaseRec Rec;
    NewDatabaseRec(Rec);
    const bool Read = StorageDB->ReadRecord(Idx, Rec);
    StorageDB->UnlockListUsage(Idx, u"GlacierCaseTwin");
    // The search ignores case, so a hit under any other spelling than Key is the twin.
    if (Read && Rec.GetName() != Key) return Rec.GetName();
  }
  // A folder of the path held under other case: its records show how.
  const size_t Slash = Key.rfind(u'\\');
  // No backslash, or one at the start alone as in "\a.txt", means that the file lies in the top
  // folder, which has no spelling to compare.
  if (Slash == UnicodeString::npos || Slash == 0) return {};
  const UnicodeString Folder = Key.substr(0, Slash);
  bool Unreadable = false;
  const int64_t First = StorageDB->GotoFolder(Folder, false, 0, 1, Unreadable);
  if (First <= 0) return {};
  tDatabaseRec Rec;
  NewDatabaseRec(Rec);
  const bool Read = StorageDB->ReadRecord(First, Rec);
  StorageDB->UnlockListUsage(First, u"GlacierCaseTwin");
  if (!Read) return {};
  const UnicodeString Name = Rec.GetName();
  const size_t Last = Name.rfind(u'\\');
  // The same spelling up to the last backslash means that the folder is the very one wanted.
  if (Last == UnicodeString::npos || Name.substr(0, Last) == Folder) return {};
  return Name.substr(0, Last);
}

// The cache record keeps the archive's ID in name field 1 and its tree hash in field 2, as
// AddCacheRecord writes them.
AnsiString TDMGlacier::ArchiveIDOfKey(UnicodeString Key) {
  tDatabaseRec Rec;
  return CachedRecord(Key, Rec, u"GlacierGetIDFor") ? AnsiString(Rec.OrigNamesUTF8[1])
                                                    : AnsiString();
}

// Answers from the cache without a request. A path it does not know gives -1 with a zero time.
int64_t TDMGlacier::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                     TDateTime& Timestamp, bool& IsDirectory) {
  Timestamp = 0;
  IsDirectory = false;
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = true;
  tDatabaseRec Rec;
  if (!CachedRecord(MakePathForDBW(ASourceFile), Rec, u"GlacierSizeAndTime")) return -1;
  // A stored time of 0 means that none is known; it stays 0 instead of becoming a date at the
  // start of the file time's own count.
  if (Rec.VolData[1].FileTime != 0) Timestamp = ListedTime(Rec.VolData[1].FileTime);
  IsDirectory = (Rec.VolData[1].Flags & 4) != 0;
  return Rec.VolData[1].FileSize;
}

// Expects a path without slashes at its ends. The base folder and those above it count as present
// without a record, as do folders in KnownFolders; then the cache is asked.
bool TDMGlacier::FolderIsThere(const AnsiString& Folder) {
  // The added slash makes whole names compare: with base "a/b", folder "a" matches by "a/", but a
  // folder "a" is not found above a base "ab".
  if (Folder.empty() || Folder == BaseFolder ||
      BaseFolder.compare(0, Folder.size() + 1, Folder + "/") == 0 || KnownFolders.count(Folder))
    return true;
  if (FolderRecords(Folder) >= 0) return true;
  tDatabaseRec Rec;
  return CachedRecord(MakePathForDBW("/" + Folder), Rec, u"GlacierFolderIsThere") &&
         (Rec.VolData[1].Flags & 4) != 0;
}

// Gives 0 for no record, 1 for a file and 2 for a folder, which the flag bit of value 4 tells
// apart.
int32_t TDMGlacier::KindInCache(const AnsiString& Full) {
  tDatabaseRec Rec;
  if (!CachedRecord(MakePathForDBW("/" + Full), Rec, u"GlacierKind")) return 0;
  return (Rec.VolData[1].Flags & 4) ? 2 : 1;
}

// A missing database counts as no folder. An unreadable one raises, so that damage is not taken
// for an absent or empty folder.
int32_t TDMGlacier::FolderRecords(const AnsiString& Folder) {
  if (!StorageDB) return -1;
  UnicodeString Key = u"\\" + GlacierCacheKeyText(Folder);
  for (char16_t& C : Key)
    if (C == u'/') C = u'\\';
  // Below 0: no such folder; 0: a folder without records; above: its first
  // record, which stays held until released.
  bool Unreadable = false;
  const int64_t Idx = StorageDB->GotoFolder(Key, false, 0, 1, Unreadable);
  if (Idx > 0) StorageDB->UnlockListUsage(Idx, u"GlacierFolderIsThere");
  if (Unreadable)
    throw EQVFTPError(u"The archive cache cannot be read: " + UTF8DecodeLenient(Folder));
  return Idx < 0 ? -1 : Idx == 0 ? 0 : 1;
}

// Works on the cache alone, as the service has no folders. The top folder, a file of that name and
// a folder with records are refused before anything changes.
void TDMGlacier::FTPRemoveDir(const AnsiString& AFolderName) {
  AnsiString Folder = MakeFullPath(AFolderName);
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  const UnicodeString Shown = u"/" + UTF8DecodeLenient(Folder);
  if (Folder.empty()) throw ESideError(TSideErrorKind::Refused, u"The top folder stays", 5);
  const int32_t Kind = KindInCache(Folder);
  if (Kind == 1) throw ESideError(TSideErrorKind::GiveUp, u"A file has this name: " + Shown, 267);
  const int32_t Records = FolderRecords(Folder);
  if (Records > 0) throw EQVFTPFolderNotEmpty(u"Ordner ist nicht leer");
  // Without a record and without contents the folder can exist just in KnownFolders, and taking it
  // out there is all there is to do.
  if (Kind == 0 && Records < 0) {
    if (KnownFolders.erase(Folder)) return;
    throw ESideError::FolderNotFound(u"Folder not found: " + Shown);
  }
  KnownFolders.erase(Folder);
  const UnicodeString Key = MakePathForDBW("/" + Folder);
  StorageDB->DeleteFolderContents(Key, false, false);
  StorageDB->DeleteRecord(Key);
  StorageDB->Commit();
}

// Makes the folder, and those above it, as cache records; no request goes to the service. An empty
// path means the top folder, which needs no making.
void TDMGlacier::FTPMakeDir(const AnsiString& AFolderName) {
  AnsiString Folder = MakeFullPath(AFolderName);
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  if (Folder.empty()) return;
  if (!StorageDB) throw EQVFTPNotConnected("Not connected");
  // Each level down: a file in the way is no folder to make.
  for (size_t S = Folder.find('/');; S = Folder.find('/', S + 1)) {
    // For "a/b/c" the levels checked are "a", "a/b" and "a/b/c"; the last turn has no further
    // slash and ends the loop.
    const AnsiString Level = S == AnsiString::npos ? Folder : Folder.substr(0, S);
    if (KindInCache(Level) == 1)
      throw ESideError(TSideErrorKind::GiveUp,
                       u"A file has this name: /" + UTF8DecodeLenient(Level), 267);
    if (S == AnsiString::npos) break;
  }
  // Turns days into file time: 109205 moves the zero day of one count to that of the other, a day
  // has 864000000000 steps of 100 ns, and 0.5 rounds to the nearest step.
  const TFileTime Now = static_cast<TFileTime>((NowUTC() + 109205.0) * 864000000000.0 + 0.5);
  StorageDB->MakeSurePathExists(MakePathForDBW("/" + Folder), u"", 1, Now, false, true, true);
  StorageDB->Commit();
  // The record is read back, and a folder that did not arrive in the cache is reported as a
  // failure.
  if (KindInCache(Folder) != 2)
    throw EQVFTPError(u"The folder could not be kept in the archive cache: /" +
                      UTF8DecodeLenient(Folder));
}

// Writes the record of an archive the service has already stored. An error is therefore logged and
// does not reach the caller, for whom the upload itself succeeded.
void TDMGlacier::AddCacheRecord(const UnicodeString& Key, int64_t Size, TFileTime Time,
                                const AnsiString& ArchiveID, const AnsiString& Checksum) {
  try {
    tDatabaseRec Rec;
    NewDatabaseRec(Rec);
    Rec.SetName(Key);
    Rec.VolData[1].FileSize = Size;
    Rec.VolData[1].FileTime = Time;
    // This value has the bit of value 4 clear, so readers of the record take it for a file.
    Rec.VolData[1].Flags = 0x4003;
    Rec.OrigNamesUTF8[1] = ArchiveID;
    Rec.OrigNamesUTF8[2] = Checksum;
    GlacierProtocolLog("Adding to vault DB: " + UTF8Encode(Key));
    // The folders of the path, so that listings of their parents show them.
    const UnicodeString Folder = Key.substr(0, Key.rfind(u'\\') + 1);
    // The folder part keeps its last backslash: "\a\b.txt" gives "\a\". A file at the top gives
    // "\" and needs no folder.
    if (Folder != u"\\") StorageDB->MakeSurePathExists(Folder, u"", 1, Time, false, true, true);
    StorageDB->AddRecord(Key, Rec, false, false, true);
  } catch (const std::exception& E) {
    Log(u"Error adding \"" + Key + u"\" to vault DB: " + UTF8Decode(E.what()));
  }
}

// A status of 403 marks the entry as failed; a status of 500 or a lost connection leaves it open
// for SettleJournal.
void TDMGlacier::NoteIfRefused(const std::exception& E, const std::string& Entry) {
  // A request the service refused stored nothing; one that got no answer,
  // or a failure of the service's own, may have (the next connect says so).
  const auto* G = dynamic_cast<const EGlacierError*>(&E);
  if (Journal && ((G && G->Status >= 400 && G->Status < 500) ||
                  dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E)))
    Journal->NoteFailed(Entry);
}

// Finishes what earlier uploads and deletions left half done, judging each entry by how far it
// got: deleted, stored, begun in parts, or unconfirmed. The function given to the journal returns
// the Ids of the entries it could not settle.
void TDMGlacier::SettleJournal() {
  Journal->Settle([this](const std::vector<TGlacierJournalEntry>& Entries) {
    std::vector<std::string> Unsettled;
    bool UploadsListed = false;
    auto Gone = [](const std::exception& E) {
      const auto* G = dynamic_cast<const EGlacierError*>(&E);
      return G && G->Status == 404;
    };
    for (const TGlacierJournalEntry& E : Entries) {
      // A failed entry left nothing on the service, and one without a key names no path: neither
      // needs work.
      if (E.Failed || E.Key.empty()) continue;
      const UnicodeString Key = UTF8DecodeLenient(E.Key);
      try {
        // The record goes if it still holds the deleted ID. If the path was uploaded again since,
        // it holds another ID and stays.
        if (!E.GoneID.empty()) {
          // The service deleted it; the record may not have gone with it.
          if (ArchiveIDOfKey(Key) == E.GoneID) {
            StorageDB->DeleteRecord(Key);
            Log(u"Deleted from vault DB: " + Key);
          }
          continue;
        }
        if (!E.ArchiveID.empty()) {
          if (ArchiveIDOfKey(Key) != E.ArchiveID) {
            AddCacheRecord(Key, E.Size, E.Time, E.ArchiveID, E.TreeHash);
            Log(u"The archive " + UTF8Decode(E.ArchiveID) + u" of " + Key +
                u", stored by a run that ended before it recorded it, is taken into the cache");
          }
          // The replaced archive is deleted once the new one is in the cache. An answer of 404
          // means that it is already gone and counts as done.
          if (!E.OldGone && !E.OldArchiveID.empty() && E.OldArchiveID != E.ArchiveID) {
            try {
              Retried([&] {
                FVault->DeleteArchive(E.OldArchiveID);
                return 0;
              });
              Log(u"The archive " + UTF8Decode(E.OldArchiveID) + u" that " + Key +
                  u" replaced is deleted");
            } catch (const std::exception& X) {
              if (!Gone(X)) throw;
            }
          }
          continue;
        }
        if (!E.UploadID.empty()) {
          // The open uploads are fetched at the first entry that needs them and serve the rest of
          // the run through the journal.
          if (!UploadsListed) {
            Retried([&] {
              FVault->LoadMultipartUploads();
              return 0;
            });
            UploadsListed = true;
          }
          TMultiPartUpload* Open = nullptr;
          for (int32_t i = 0; i < FVault->MultipartUploadsCount() && !Open; ++i)
            if (FVault->GetMultipartUpload(i)->MultiPartUploadId == E.UploadID)
              Open = FVault->GetMultipartUpload(i);
          // An upload the service no longer lists may have been completed without its answer
          // arriving, so such an entry goes on to the message below.
          if (Open) {
            Open->Delete();
            Log(u"The multipart upload of " + Key +
                u" that a run left unfinished is aborted on the service");
            continue;
          }
        }
        Log(u"An upload of " + Key + u" (" + IntToStr(E.Size) +
            u" bytes) was never confirmed by the service: the vault may hold an archive of it "
            u"that the cache does not know (the vault's inventory shows it); a run uploads the "
            u"file again");
      } catch (const std::exception& X) {
        // One entry that fails does not stop the others.
        Log(u"What a run left of " + Key + u" cannot be settled now: " + UTF8Decode(X.what()));
        Unsettled.push_back(E.Id);
      }
    }
    // The records are committed before the journal gets its answer, so that no entry is dropped
    // while its record could still be lost.
    StorageDB->Commit();
    return Unsettled;
  });
}

// ---------------------------------------------------------------------------
// Listing from the cache

void TDMGlacier::FTPListDirectory(const AnsiString&, uint32_t, bool, bool, bool, bool) {
  // The listing comes from the cache. The service is turned to when the folder has no records,
  // nothing was seen in the cache before, the vault reports archives and the user agrees to fetch
  // the inventory.
  DirectoryListing = std::make_unique<TQVFTPListItems>();
  ++ListingGeneration;
  RecursiveListingDetected = false;
  ProbablyRecursive = false;
  if (!StorageDB) return;
  AnsiString Folder = FTPCurrentDir;
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  UnicodeString Key = GlacierCacheKeyText(Folder);
  for (char16_t& C : Key)
    if (C == u'/') C = u'\\';
  // Names are bytes: only the same folder, exactly.
  const UnicodeString Want = Key;
  // The search needs "\" for the top folder, but Want stays empty, since that is what remains of
  // "\a.txt" when it is cut at its last backslash.
  if (Key.empty()) Key = u"\\";
  bool Unreadable = false;
  int64_t Idx = StorageDB->GotoFolder(Key, false, 0, 1, Unreadable);
  // A folder the cache does not hold is not there, unless this adapter
  // made it or it is the side's base.
  AnsiString Full = Folder;
  while (!Full.empty() && Full.front() == '/')
    Full.erase(0, 1);
  if (Idx < 0 && !FolderIsThere(Full))
    throw ESideError::FolderNotFound(u"Folder not found: /" + UTF8DecodeLenient(Full));
  if (Idx <= 0) {
    // Once a record has been seen, a folder without any is simply empty. Before that, an empty
    // result may mean a lost or foreign cache, and the vault's archive count decides.
    if (CacheNotEmpty || !FVault) return ListFoldersOnTheWayToBase(Full);
    Log(UTF8Decode("Vault status: local cache empty, online archive count: " +
                   std::to_string(FVault->NumberOfArchives)));
    if (FVault->NumberOfArchives <= 0) return ListFoldersOnTheWayToBase(Full);
    if (!Unattended && FVault->LastInventoryDate > 0 && !ListingDenied && AskYesNo &&
        AskYesNo(u"Would you like to get the inventory from Glacier (this will "
                 u"normally take 3 to 5 hours)?",
                 false, 0)) {
      FetchInventory();
      return;
    }
    // Remembered, so that the question is not put again for each folder.
    ListingDenied = true;
    // An empty listing here would upload every file again beside the
    // archives already stored, and a restore would take the vault for
    // empty.
    throw ESideError(TSideErrorKind::GiveUp,
                     UTF8Decode("The vault " + VaultName + " holds " +
                                std::to_string(FVault->NumberOfArchives) +
                                " archives that the local archive cache does not know: nothing "
                                "is uploaded into it nor restored from it. Run the profile "
                                "attended to fetch the vault's inventory (3 to 5 hours), or "
                                "give it the cache that belongs to the vault."));
  }
  CacheNotEmpty = true;
  do {
    tDatabaseRec Rec;
    NewDatabaseRec(Rec);
    // In this loop "continue" goes to the condition below, so an unreadable record is passed over
    // and the next one is still fetched.
    if (!StorageDB->ReadRecord(Idx, Rec)) continue;
    const UnicodeString Path = Rec.GetName();
    const size_t Slash = Path.rfind(u'\\');
    const UnicodeString Parent =
        Slash == UnicodeString::npos ? UnicodeString() : Path.substr(0, Slash);
    // The first record with another parent ends the folder. In a cache that folds case, records of
    // "\Docs" are thereby not listed for "\docs".
    if (Parent != Want) break;
    TQVFTPListItem* Item = DirectoryListing->Add();
    Item->SetUTF8FileName(GlacierCacheKeyBytes(Path.substr(Slash + 1)));
    Item->SetSize(Rec.VolData[1].FileSize);
    Item->SetModifiedDate(ListedTime(Rec.VolData[1].FileTime));
    if (Rec.VolData[1].Flags & 4) Item->SetItemType(ditDirectory);
    GlacierProtocolLog("Cached glacier item: " + UTF8Encode(Path.substr(Slash + 1)));
  } while (StorageDB->AdvanceToNextFile(Idx, nullptr));
  ListFoldersOnTheWayToBase(Full);
}

// With base "a/b/c", the top folder gets an entry "a" and folder "a" an entry "b"; the base itself
// and folders beside the way get none.
void TDMGlacier::ListFoldersOnTheWayToBase(const AnsiString& Full) {
  // A folder holds nothing until an archive lies below it, and the cache
  // has no record of it before: the base folder and the folders above it
  // are there all the same (a new vault's folder is an empty one to fill).
  if (BaseFolder.empty() || !DirectoryListing) return;
  AnsiString Below;
  if (Full.empty())
    Below = BaseFolder;
  else if (BaseFolder.size() > Full.size() + 1 &&
           BaseFolder.compare(0, Full.size() + 1, Full + "/") == 0)
    Below = BaseFolder.substr(Full.size() + 1);
  else
    return;
  const AnsiString Name = Below.substr(0, Below.find('/'));
  // If the cache already listed the name, a second entry would show the folder twice.
  for (int32_t I = 0; I < DirectoryListing->Count(); ++I)
    if (DirectoryListing->GetItems(I)->UTF8FileName() == Name) return;
  TQVFTPListItem* Item = DirectoryListing->Add();
  Item->SetUTF8FileName(Name);
  Item->SetSize(0);
  Item->SetItemType(ditDirectory);
  GlacierProtocolLog("Base folder on the way: " + Name);
}

// Finds or starts an inventory job, waits for it, and turns its table into cache records and one
// recursive listing of the whole vault. This can block for hours; an abort ends the wait.
void TDMGlacier::FetchInventory() {
  AnsiString JobID;
  TJobStatus Status = jsFailed;
  try {
    if (!JobsLoaded) {
      NotifyFTPStatus(u"Getting Glacier Job List", false);
      FVault->LoadJobs();
      JobsLoaded = true;
    }
    for (int32_t i = 0; i < FVault->JobsCount(); ++i) {
      const TJob* J = FVault->GetJob(i);
      // A job from before the vault's last inventory would bring an outdated list, so just a newer
      // one is taken over.
      if (J->Action == jaInventoryRetrieval && J->CreationDate > FVault->LastInventoryDate) {
        JobID = J->JobId;
        Status = J->Status;
        break;
      }
    }
  } catch (const std::exception&) {
    // If the job list cannot be read, a new job is started instead.
    JobID.clear();
  }
  if (JobID.empty() || Status == jsFailed) {
    NotifyFTPStatus(u"Initiating Glacier Inventory Job", false);
    JobID = FVault->InitiateInventoryJob(irfCSV, "Get Inventory for " + VaultName, "");
    Status = jsInProgress;
    // The list in memory lacks the job just started, so the next use loads it again.
    JobsLoaded = false;
  }
  NotifyFTPStatus(u"Waiting for Glacier Inventory", false);
  std::unique_ptr<TJob> Job = Status == jsInProgress ? WaitForJob(JobID, "the inventory")
                                                     : FGlacier->GetVaultJob(FVault, JobID);
  // An inventory that did not come is no empty vault.
  if (Job->Status != jsSucceeded)
    throw EQVFTPError(UTF8Decode("The Glacier inventory of " + VaultName + " failed" +
                                 (Job->StatusMessage.empty() ? "" : ": " + Job->StatusMessage)));
  NotifyFTPStatus(u"Downloading Glacier Inventory", false);
  TStringStream Csv;
  Job->GetOutput(&Csv);
  std::vector<TInventoryArchive> Archives = ParseGlacierInventoryCsv(Csv.DataString());
  // Of several archives of one path the latest wins (of equal dates the
  // first of the inventory).
  std::stable_sort(Archives.begin(), Archives.end(),
                   [](const TInventoryArchive& A, const TInventoryArchive& B) {
                     return A.Description < B.Description;
                   });
  RecursiveListingDetected = true;
  ProbablyRecursive = true;
  UnicodeString LastFolder;
  for (size_t i = 0; i < Archives.size();) {
    // After sorting, archives of one path stand side by side, and i to j spans them: for paths a,
    // a, b the first turn covers 0 and 1 and goes on at 2.
    size_t Best = i, j = i + 1;
    for (; j < Archives.size() && Archives[j].Description == Archives[i].Description; ++j)
      if (ISO8601ToDateTime(Archives[j].CreationDate) >
          ISO8601ToDateTime(Archives[Best].CreationDate))
        Best = j;
    const TInventoryArchive& A = Archives[Best];
    i = j;
    AnsiString PathBytes = DecodeArchiveDescription(A.Description);
    // Leading slashes go, so that the key built below starts with exactly one backslash.
    while (!PathBytes.empty() && PathBytes[0] == '/')
      PathBytes.erase(0, 1);
    const UnicodeString Path = GlacierCacheKeyText(PathBytes);
    const TDateTime Created = ISO8601ToDateTime(A.CreationDate);
    // The inventory knows when an archive was made, not the time of its file, so the creation date
    // takes that place. A date that gives no positive value is stored as 0, no time.
    const TFileTime Time =
        Created > 0 ? static_cast<TFileTime>((Created + 109205.0) * 864000000000.0 + 0.5) : 0;
    UnicodeString Key = u"\\" + Path;
    for (char16_t& C : Key)
      if (C == u'/') C = u'\\';
    // An archive that cannot be recorded is logged and still appears in this listing.
    try {
      const UnicodeString Folder = Key.substr(0, Key.rfind(u'\\') + 1);
      // Sorted paths bring files of one folder mostly together, so remembering the last folder
      // saves making the same path for each file.
      if (Folder != LastFolder) {
        LastFolder = Folder;
        if (Folder != u"\\") StorageDB->MakeSurePathExists(Folder, u"", 1, Time, false, true, true);
      }
      tDatabaseRec Rec;
      NewDatabaseRec(Rec);
      Rec.SetName(Key);
      Rec.VolData[1].FileSize = A.Size;
      Rec.VolData[1].FileTime = Time;
      Rec.VolData[1].Flags = 0x4003;
      Rec.OrigNamesUTF8[1] = A.ArchiveId;
      Rec.OrigNamesUTF8[2] = A.TreeHash;
      GlacierProtocolLog("Adding to vault DB: " + UTF8Encode(Key));
      StorageDB->AddRecord(Key, Rec, false, false, true);
    } catch (const std::exception& E) {
      Log(u"Error adding \"" + Key + u"\" to vault DB: " + UTF8Decode(E.what()));
    }
    TQVFTPListItem* Item = DirectoryListing->Add();
    Item->SetUTF8FileName(PathBytes);
    Item->SetSize(A.Size);
    Item->SetModifiedDate(Created);
  }
  CacheNotEmpty = true;
  Log(UTF8Decode("Glacier Inventory Processing Complete, Items in File List: " +
                 std::to_string(DirectoryListing->Count())));
}

// ---------------------------------------------------------------------------
// Uploads

void TDMGlacier::FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                        const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                        const AnsiString& AnActualExistingDestFile, int64_t SourceSize,
                        int64_t AAppend, TDateTime* UploadedTimestamp) {
  NotifyFTPWorkBegin(0, false);
  // The stream has to outlive the upload. It does, because the call below returns after its part
  // threads have ended.
  TTnTFileStream Source(ASourceFile, fmOpenRead);
  FTPPut(&Source, timestamp, creationtimestamp, ADestFile, AnActualExistingDestFile, SourceSize,
         AAppend, UploadedTimestamp);
}

// The order protects the data: find the old ID, note the upload, send, note the new ID, write the
// record, delete the old archive. The old ID must be read first because the new record takes its
// place.
void TDMGlacier::FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime*,
                        const AnsiString& ADestFile, const AnsiString&, int64_t SouceSize, int64_t,
                        TDateTime* UploadedTimestamp) {
  if (!FGlacier->Connected()) throw EQVFTPNotConnected("Not connected");
  // The archive the cache knows for the path goes only after the new one
  // is stored and confirmed: a failed upload keeps the old backup.
  const AnsiString OldID = GetCachedArchiveID(ADestFile);
  const AnsiString Description = EncodeArchiveDescription(MakeFullPath(ADestFile));
  // A size below 1 means that the caller does not know it, and the stream is asked.
  const int64_t Size = SouceSize < 1 ? ASource->Size() : SouceSize;
  CheckAborting();
  const UnicodeString Key = MakePathForDBW(ADestFile);
  const TFileTime Time = timestamp ? *timestamp : 0;
  // Stored, it would take the twin's record and its archive would go.
  if (const UnicodeString Twin = CaseTwinInCache(Key); !Twin.empty())
    throw ESideError(TSideErrorKind::Refused,
                     u"Not uploaded: " + Key + u" is one name with " + Twin +
                         u" in the cache database " + StorageDB->dbfilename +
                         u", which compares names without case",
                     5);
  // Settled now and then, so that the journal of a long run stays short.
  if (Journal && ++UploadsSinceSettle > 1000) {
    // Reached at the 1001st upload since the last time. The present upload has no entry yet, so
    // settling does not touch it.
    UploadsSinceSettle = 0;
    try {
      SettleJournal();
    } catch (const std::exception& E) {
      Log(UTF8Decode(E.what()));
    }
  }
  // Noted before anything reaches the service, settled once it is recorded.
  const std::string Entry = Journal ? Journal->Begin(UTF8Encode(Key), Size, Time, OldID) : "";
  // Ends the journal entry on every way out, exceptions included. It is declared after Entry and
  // so is destroyed before the text it refers to.
  struct TFinish {
    TGlacierUploadJournal* J;
    const std::string& E;
    ~TFinish() {
      if (J) J->Finish(E);
    }
  } Finish{Journal.get(), Entry};
  AnsiString ID, Checksum, Date;
  // A file of exactly 8388608 bytes already takes the second way, as an upload of one part.
  if (Size < kPartSize) {
    Transferring = true;
    try {
      ID = FVault->UploadArchive(ASource, Description, Checksum, Date);
    } catch (const std::exception& E) {
      Transferring = false;
      NoteIfRefused(E, Entry);
      throw;
    }
    Transferring = false;
  } else {
    ID = UploadMultipart(ASource, Size, Description, Checksum, Date, Entry);
  }
  // Thrown before the cache or the old archive is touched, so the previous backup stays in place.
  if (ID.empty()) throw EQVFTPError("Glacier Upload Failed: no archive id for " + ADestFile);
  if (Journal) {
    // The archive is stored by now, so a journal that cannot be written is logged and the upload
    // goes on to its cache record.
    try {
      Journal->NoteStored(Entry, ID, Checksum);
    } catch (const std::exception& E) {
      Log(UTF8Decode(E.what()));
    }
  }
  Log(UTF8Decode("Glacier ID for " + ADestFile + " is " + ID + ", size is " + std::to_string(Size) +
                 ", checksum is " + Checksum));
  if (UploadedTimestamp) *UploadedTimestamp = NowUTC();
  // Written before the old archive is deleted: if the run ends in between, the cache names an
  // archive that exists.
  AddCacheRecord(Key, Size, Time, ID, Checksum);
  // Holds what was stored, with the time cut to the millisecond as a later listing will show it.
  PutAnswer.Known = true;
  PutAnswer.Size = Size;
  PutAnswer.TimeSet = timestamp != nullptr;
  PutAnswer.Time = timestamp ? ListedTime(*timestamp) : 0;
  PutAnswer.TimeIsUtc = true;
  // The comparison keeps the archive just stored from being deleted if the service answered with
  // the ID already known.
  if (!OldID.empty() && OldID != ID) {
    try {
      Retried([this, &OldID] {
        FVault->DeleteArchive(OldID);
        return 0;
      });
      if (Journal) Journal->NoteOldGone(Entry);
    } catch (const std::exception& E) {
      // The new archive is stored and recorded; the old one is only left over.
      Log(UTF8Decode("The replaced archive " + OldID + " of " + ADestFile +
                     " could not be deleted: " + E.what()));
    }
  }
}

// Sends the file in parts from up to UploadThreads threads, starts failed parts again and
// completes the upload. On any failure the upload is cancelled and removed from the service before
// the error goes on.
AnsiString TDMGlacier::UploadMultipart(TStream* Source, int64_t Size, const AnsiString& Description,
                                       AnsiString& Checksum, AnsiString& Date,
                                       const std::string& Entry) {
  int64_t PartSize = kPartSize;
  // Keeps the upload to 1000 parts with a part size that is a power of two. For 10000000000 bytes
  // Need is 10000000, Bits ends at 23, and parts of 16777216 bytes make 597 of them.
  if (static_cast<double>(Size) / kPartSize > 1000) {
    const int64_t Need = (Size + 999) / 1000;
    int Bits = 0;
    while ((int64_t(1) << (Bits + 1)) <= Need)
      ++Bits;
    PartSize = int64_t(1) << (Bits + 1);
  }
  if (PartSize < kMinPartSize) PartSize = kMinPartSize;
  const int32_t Threads = UploadThreads < 1 ? 3 : UploadThreads;
  // The parts read one source from several threads, so they go through this wrapper and not to the
  // stream itself.
  TThreadsafeStream Shared(Source);
  TMultiPartUpload* U = nullptr;
  try {
    U = FVault->InitiateMultipartUpload(PartSize, Description);
  } catch (const std::exception& E) {
    NoteIfRefused(E, Entry);
    throw;
  }
  U->Stream = &Shared;
  if (Journal) {
    try {
      Journal->NoteMultipart(Entry, U->MultiPartUploadId);
    } catch (...) {
      // Without a note of its ID a later run could not find this upload, so it is removed at once
      // and the file fails.
      U->Delete();
      throw;
    }
  }
  Transferring = true;
  // Rounds up, so the rest counts as a part: 20000000 bytes in parts of 8388608 make 3.
  const int64_t Parts = (Size + PartSize - 1) / PartSize;
  std::vector<int32_t> Failures(static_cast<size_t>(Parts), 0);
  std::vector<bool> Done(static_cast<size_t>(Parts), false);
  int64_t NextPart = 0;
  UnicodeString Failure;
  try {
    // Part threads only note their bytes; progress is told from here.
    auto PartProgress = [this](TObject*, int64_t, int64_t, bool& Cancel) {
      // Part threads look at the flag alone; EnquireAbort is left to the loop below, in the
      // calling thread.
      Cancel = Cancel || Aborting;
    };
    auto StartPart = [&](int64_t N) {
      GlacierProtocolLog(" Starting Glacier Upload from offset " + std::to_string(N * PartSize) +
                         " for URL " + Description);
      TArchivePart* P = U->UploadPart(N * PartSize);
      // Set before the part starts, as with one thread the part is over when ExecuteInThisThread
      // returns.
      P->OnUploadProgress = PartProgress;
      if (Threads > 1)
        P->Start();
      else
        P->ExecuteInThisThread();
    };
    // At most Threads parts run; a failed one is sent again, at most
    // PartRestarts times, then the upload fails.
    for (;;) {
      if (Aborting || EnquireAbort()) {
        // EnquireAbort may be the one that said yes. Setting the flag makes the check after the
        // loop report a cancelled upload.
        Aborting = true;
        U->CancelAll();
        break;
      }
      int32_t Running = 0;
      int64_t Sent = 0;
      std::vector<int64_t> Restart;
      for (int32_t i = 0; i < U->ArchivePartsCount(); ++i) {
        TArchivePart* P = U->GetArchivePart(i);
        const auto N = static_cast<size_t>(P->RangeStart() / PartSize);
        Sent += P->UploadCount();
        const TPartUploadStatus St = P->PartUploadStatus();
        if (St == pusInProgress) ++Running;
        if (St == pusCompleted) Done[N] = true;
        // A failed attempt no longer matters once its part has been completed.
        if ((St == pusFailed || St == pusCancelled) && !Done[N])
          Restart.push_back(static_cast<int64_t>(N));
      }
      bool Stop = false;
      // Bytes of repeated parts may be counted again, so the sum is held to the file's size.
      ProgressOf(std::min(Sent, Size), Size, Stop);
      for (const int64_t N : Restart) {
        // With PartRestarts at 3, the first three failures of a part send it again and the fourth
        // ends the upload.
        if (++Failures[static_cast<size_t>(N)] > PartRestarts) {
          Failure = UTF8Decode("the part from offset " + std::to_string(N * PartSize) + " failed " +
                               std::to_string(Failures[static_cast<size_t>(N)]) + " times");
          break;
        }
        Log(UTF8Decode(" ERROR: FAILED / RETRYING Glacier Upload from offset " +
                       std::to_string(N * PartSize)));
        StartPart(N);
        ++Running;
      }
      if (!Failure.empty()) break;
      // With one thread a part is finished when StartPart returns, yet it raises Running, so each
      // round sends one new part and the abort check comes between parts.
      while (Running < Threads && NextPart < Parts && !Aborting) {
        StartPart(NextPart++);
        ++Running;
      }
      if (std::all_of(Done.begin(), Done.end(), [](bool B) { return B; })) break;
      // Nothing runs, nothing is left to start or repeat, and still a part is missing: without
      // this the loop would go on for ever.
      if (Running == 0 && Restart.empty() && NextPart >= Parts && Threads > 1) {
        Failure = u"parts ended without a result";
        break;
      }
      if (Threads > 1) Sleep100();
    }
    // All threads must be done before their results are added up and before Shared ends with this
    // method.
    for (int32_t i = 0; i < U->ArchivePartsCount(); ++i)
      U->GetArchivePart(i)->WaitFor();
    if (Aborting) throw EQVFTPCanceled(u"Operation abgebrochen");
    // The completed parts must add up to the file's size exactly; a missing part or one counted
    // twice stops the upload before it is completed.
    int64_t Completed = 0;
    for (int32_t i = 0; i < U->ArchivePartsCount(); ++i)
      if (U->GetArchivePart(i)->PartUploadStatus() == pusCompleted)
        Completed += U->GetArchivePart(i)->PartSize();
    if (!Failure.empty() || Completed != Size)
      throw EQVFTPIncomplete(UTF8Decode("Glacier Upload Failed: Bytes Transferred " +
                                        std::to_string(Completed) + " of " + std::to_string(Size)) +
                             (Failure.empty() ? UnicodeString() : u" (" + Failure + u")"));
    const AnsiString ID = Retried([&] { return U->Complete(Checksum, Date); });
    U->Stream = nullptr;
    U->Delete();
    Transferring = false;
    return ID;
  } catch (...) {
    Transferring = false;
    // Threads are cancelled and waited for before the upload is deleted, since they still read
    // from Shared.
    U->CancelAll();
    for (int32_t i = 0; i < U->ArchivePartsCount(); ++i)
      U->GetArchivePart(i)->WaitFor();
    // An upload that will not be completed is aborted on the service, so
    // that its parts are not kept (and paid for) there.
    const bool WasAborting = Aborting.load();
    // The abort itself would stop the request that removes the upload, so it is lifted for that
    // request and put back afterwards.
    Aborting = false;
    FGlacier->ResetAbort();
    try {
      U->Delete();
      // Marked as failed once the deletion went through. Otherwise the mark is left out, because
      // SettleJournal passes over failed entries.
      if (Journal) Journal->NoteFailed(Entry);
    } catch (const std::exception& E) {
      Log(UTF8Decode(std::string("The unfinished upload could not be aborted: ") + E.what()));
    }
    Aborting = WasAborting;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Retrieval

std::unique_ptr<TJob> TDMGlacier::WaitForJob(const AnsiString& JobID, const AnsiString& File) {
  // Counts failed queries in a row; one good answer resets it and the tenth failure is thrown. The
  // wait has no time limit of its own and ends with the job, an error or an abort.
  int32_t QueryFailures = 0;
  for (int32_t Round = 0;; ++Round) {
    // With the defaults of 10 and 60 seconds the queries come about 10, 70 and 130 seconds after
    // the start.
    const int32_t Seconds = Round == 0 ? FirstJobPollSeconds : LaterJobPollSeconds;
    for (int32_t Step = 0; Step < Seconds * 10; ++Step) {
      Sleep100();
      CheckAborting();
    }
    try {
      std::unique_ptr<TJob> J = FGlacier->GetVaultJob(FVault, JobID);
      QueryFailures = 0;
      // A job that failed is returned too, so the callers have to look at its status.
      if (J->Status != jsInProgress) return J;
    } catch (const EGlacierError& E) {
      // A job the service no longer knows has expired: no wait brings it back.
      if (E.Status == 404)
        throw EQVFTPError(UTF8Decode("Glacier retrieval of " + File + " has expired: " + E.what()));
      if (++QueryFailures >= 10) throw;
      Log(u"Error querying Glacier job");
    }
  }
}

void TDMGlacier::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile, bool,
                        bool AResume) {
  TTnTFileStream Dest(ADestFile, fmCreate | fmShareExclusive);
  FTPGet(ASourceFile, &Dest, AResume);
}

// Goes from the path to the archive ID in the cache, from there to a retrieval job, and writes the
// job's output when it is ready. The last parameter, resume, is not used: the output is written
// from its beginning.
void TDMGlacier::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  if (!FGlacier->Connected()) throw EQVFTPNotConnected("Not connected");
  const AnsiString ID = GetCachedArchiveID(ASourceFile);
  // No archive of the name: not there, which the run tells from a failure.
  if (ID.empty())
    throw ESideError(TSideErrorKind::NotFound,
                     UTF8Decode("Cannot download because ID is not known: " + ASourceFile), 2);
  AnsiString JobID;
  TJobStatus Status = jsFailed;
  try {
    if (!JobsLoaded) {
      FVault->LoadJobs();
      JobsLoaded = true;
    }
    // A retrieval of the same archive that an earlier run started is taken over, whether still
    // running or finished, which saves hours of waiting.
    for (int32_t i = 0; i < FVault->JobsCount(); ++i)
      if (FVault->GetJob(i)->ArchiveId == ID) {
        JobID = FVault->GetJob(i)->JobId;
        Status = FVault->GetJob(i)->Status;
        break;
      }
  } catch (const std::exception&) {
    JobID.clear();
  }
  // Reached without a known job or with a failed one. JobsLoaded is cleared below so that the next
  // file reads a list that includes the new job.
  if (JobID.empty() || Status == jsFailed) {
    JobID = Retried([&] {
      const AnsiString J = FVault->InitiateArchiveRetrieveJob(ID, "Download " + ASourceFile, "");
      if (J.empty()) throw EQVFTPError("Error downloading from Amazon Glacier");
      return J;
    });
    Status = jsInProgress;
    JobsLoaded = false;
  }
  std::unique_ptr<TJob> Job;
  if (Status == jsInProgress) {
    Log(UTF8Decode("Waiting for file: " + ASourceFile));
    Job = WaitForJob(JobID, ASourceFile);
  } else {
    Job = FGlacier->GetVaultJob(FVault, JobID);
  }
  // A failed retrieval is no download of empty content.
  if (Job->Status != jsSucceeded || !Job->Completed)
    throw EQVFTPError(UTF8Decode("Glacier retrieval of " + ASourceFile + " failed" +
                                 (Job->StatusMessage.empty() ? "" : ": " + Job->StatusMessage)));
  // Switched on for the download alone, so that the long wait before it is not reported as a
  // transfer.
  Transferring = true;
  try {
    Job->GetOutput(ADest);
  } catch (...) {
    Transferring = false;
    throw;
  }
  Transferring = false;
}

// ---------------------------------------------------------------------------
// Deletion and renaming

void TDMGlacier::FTPDelete(const AnsiString& AFileName) {
  if (!FGlacier->Connected()) throw EQVFTPNotConnected("Not connected");
  const AnsiString ID = GetCachedArchiveID(AFileName);
  // No archive of the name: nothing there, which a run tells from a failure.
  if (ID.empty())
    throw ESideError(TSideErrorKind::NotFound,
                     UTF8Decode("Cannot delete " + AFileName + ", does not exist or ID not known."),
                     2);
  try {
    // The service comes first: if it refuses, the cache record stays and the archive can still be
    // found.
    Retried([&] {
      FVault->DeleteArchive(ID);
      return 0;
    });
  } catch (const std::exception& E) {
    throw EQVFTPError(E.what());
  }
  try {
    // Noted between the two deletions, so that if the run ends here SettleJournal can remove the
    // record of the archive already gone.
    if (Journal) Journal->NoteDeleted(UTF8Encode(MakePathForDBW(AFileName)), ID);
  } catch (const std::exception& E) {
    Log(UTF8Decode(E.what()));
  }
  StorageDB->DeleteRecord(MakePathForDBW(AFileName));
}

// Changes the time in the cache record; the archive on the service is not touched. A time of 0 is
// refused, as it stands for no time in a record.
bool TDMGlacier::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp, TFileTime) {
  if (!StorageDB || !timestamp) return false;
  UnicodeString Key = MakePathForDBW(aFileName);
  tDatabaseRec Rec;
  if (!CachedRecord(Key, Rec, u"GlacierSetTime")) return false;
  Rec.VolData[1].FileTime = timestamp;
  StorageDB->AddRecord(Key, Rec, false, false, true);
  return true;
}

void TDMGlacier::FTPRename(const AnsiString&, const AnsiString&, const TFileTime*,
                           const TFileTime*) {
  // The path lives in the archive's description, which is fixed when it is uploaded; the
  // registration below offers no renaming either.
  throw EQVFTPError("Glacier cannot rename");
}

void RegisterGlacierSide() {
  // What its profiles and settings texts hold of it.
  RegisterGlacierProtocol();
  RegisterAdapter(15, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TDMGlacier(); });
  TSideRegistration R = RemoteSideRegistration(skGlacier);
  // Left at its defaults, to match FTPRename, which throws.
  R.Capabilities.Rename = TRenameAbilities();
  R.Capabilities.Hashes = false;
  R.Capabilities.Resume = false;
  // As the adapter's traverser says before it connects: archive times are
  // kept, to the second, in the cache records.
  R.Capabilities.SetFileTimes = cstDefinitelySo;
  // Given in steps of 100 ns, of which 10000000 make one second.
  R.Capabilities.TimePrecision = 10000000;
  // A vault's folders exist only as the names of its archives.
  R.Capabilities.DeleteFolders = false;
  RegisterSide(std::move(R));
}
