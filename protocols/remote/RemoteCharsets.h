// Remote names between the engine's UTF-16 names and the server's bytes.
// A server with UTF-8 names (FTPFlags bit 0, or an adapter that converts
// itself) gets the name's UTF-8 bytes; any other server gets the name in its
// character set (an iconv name). Names are bytes: a server byte that is no
// character of the set comes back as the escape U+DC00 + byte and goes out
// as that byte again, and a name is sent only when the server's bytes read
// back as the very name, so no character is lost and two names never
// become one. The user's replacements (bits 4, 5, 8) and the upper- or
// lower-casing of sent names (bits 17, 18) apply on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RemoteEncoding.h"
#include "SysUtils.h"

struct TFTPSettings;

// Bits of FTPFlags used here.
constexpr int32_t ftpfUTF8Names = 0x1;
constexpr int32_t ftpfNameConversions = 0x10; // bits 5, 8, 17, 18 count only with it
constexpr int32_t ftpfColonAsteriskLocal = 0x20;
constexpr int32_t ftpfCustomReplacements = 0x100;
constexpr int32_t ftpfSendUpperCase = 0x20000;
constexpr int32_t ftpfSendLowerCase = 0x40000;

// Local stand-ins for ":" and "*", which Windows names cannot hold.
constexpr char16_t LocalColon = u'\u00F7';
constexpr char16_t LocalAsterisk = u'\u00D7';

// The character set of a server without UTF-8 names unless a side names
// another.
inline const char* const DefaultServerCharSet = "CP1252";

// The program-wide replacement pairs as a comma text ("local","server",...)
// from "CustomReplacementsUtf8" of section "Main" (the older
// "CustomReplacements" when that is empty), tab characters removed. Read once
// per process.
UnicodeString LoadCustomReplacements();
// Makes CommaText the program-wide list at once and writes it to
// "CustomReplacementsUtf8".
void SaveCustomReplacements(const UnicodeString& CommaText);
// The list is read from the settings again at the next use (a test's new
// settings).
void ForgetCustomReplacements();

class TRemoteCharsets {
public:
  // Settings: the traverser's own copy, which outlives this object; only
  // FTPFlags is read. ServerCharSet: for servers without UTF-8 names; an
  // unknown set, or one that does not keep "/" as it is, raises
  // EFTPEncodingError naming it.
  explicit TRemoteCharsets(const TFTPSettings& Settings,
                           const std::string& ServerCharSet = DefaultServerCharSet);
  ~TRemoteCharsets();
  TRemoteCharsets(const TRemoteCharsets&) = delete;
  TRemoteCharsets& operator=(const TRemoteCharsets&) = delete;

  // The adapter's view (its FTPHandlesEncoding); ebDumbRaw without adapter.
  TEncodingBehavior Behavior = ebDumbRaw;
  // For ebHandlesEncoding: whether the adapter can send the name.
  std::function<bool(const UnicodeString&)> CheckFilenameAgainstCharacterEncoding;

  const std::string& ServerCharSet() const { return FCharSet; }

  // What Connect does: with bits 4 and 8 the pairs of LoadCustomReplacements,
  // else none.
  void PrepareReplacementList();
  // Entry 2i is the text in local names, 2i + 1 the text on the server; a
  // trailing single entry is ignored. Threads converting meanwhile see the
  // old list or the new one, never a part.
  void SetReplacementList(const std::vector<UnicodeString>& Entries);
  void SetReplacementListText(const UnicodeString& CommaText);
  bool HasReplacementList() const;

  // A local name or path as the server's bytes. Raises EFTPEncodingError
  // "This filename cannot be encoded, please switch to UTF-8." when the
  // server cannot hold it: a character outside the server's set, or bytes
  // that would read back as another name. In a case-sensitive run
  // (GetCaseSensitiveMode) a name that bits 17 or 18 would change is
  // refused too: it would share its server name with another.
  AnsiString WideToFTPCharSet(const UnicodeString& a) const;
  // Server bytes as a local name. With ReachedBack given: whether
  // WideToFTPCharSet of the result gives these bytes again, so that the
  // entry can be reached by the name (false for a name that the
  // replacements or the casing would send as another).
  UnicodeString FTPToWideCharSet(const AnsiString& a, bool* ReachedBack = nullptr) const;
  // The server-to-local replacements; Changed: the result differs from a.
  // The casing of sent names is not undone.
  UnicodeString FTPWideReplacementsFTP2Local(const UnicodeString& a, bool& Changed) const;

private:
  using TPairs = std::vector<std::pair<UnicodeString, UnicodeString>>;
  std::shared_ptr<const TPairs> Pairs() const;
  bool UTF8Route() const;
  int32_t Flags() const;
  UnicodeString ToLocal(const UnicodeString& a, const TPairs* P) const;
  // The name with the conversions to the server applied; Cased gets the
  // name with only the casing applied (what the server's name reads back as).
  UnicodeString ToServer(const UnicodeString& a, const TPairs* P, UnicodeString& Cased) const;
  // Raw conversion of a converted name; false when the set cannot hold it.
  bool Encode(const UnicodeString& Name, AnsiString& Bytes) const;
  UnicodeString Decode(const AnsiString& Bytes) const;

  const TFTPSettings& FSettings;
  std::string FCharSet;
  mutable std::mutex FLock;
  std::shared_ptr<const TPairs> FPairs;
};
