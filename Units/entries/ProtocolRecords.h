// What a protocol is in stored profiles and settings texts: its number, its
// name, the items its settings text holds, the names it gives the flag bits,
// the path prefixes that choose it and the rules stored profiles follow for
// it. Each protocol's folder gives its record, registered at start; this
// layer below the sides names none of them.
//
// A process that registered none (or not this one) still reads and writes
// every stored profile unchanged: a number is kept as a number, and a
// settings text naming a protocol nobody registered is kept as it was read
// and written back as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

// The items of the key-list and XML settings forms, each with its key and
// its way of writing the settings' fields.
enum class TSettingItem : uint8_t {
  Port,             // "Port"
  Passive,          // "Passive"
  ASCII,            // "ASCII"
  CanRenameFolders, // "CanRenameFolders"
  AbsolutePath,     // "AbsolutePath"
  ForceTimestamps,  // "ForceTimestamps"
  FTPCommand,       // "FTPCommand"
  Flags,            // "Flags", in the protocol's flag names
  Proxy,            // "Proxy"
  TLS,              // "TLS": mode, version and command ("expl-TLS/cmd:SSL")
  TLSVersion,       // "TLS": the version only ("TLS")
  TLSOn,            // "TLS": Y or N
  TimeZoneOffsets,  // "TimZoneOfs"
  Cert,             // "Cert"
  SSHAuth,          // "SSHAuth": "[pubkey,kbd,pass]"
  RecursiveListing, // "RecursLst"
  AuthScheme,       // "Auth": Auto, Basic, NTLM, Digest
  Cmd,              // "Cmd"
  TimestampMode,    // "TimStmpMode"
  AuthRetries,      // "AuthRetries"
  Public,           // "Public"
  StorageClass,     // "StorageClass"
  CacheControl,     // "CacheControl"
  Region,           // "Region"
  ExtProt,          // "ExtProt"
  Lib,              // "Lib"
};

// A flag bit's name in one protocol's texts: Bit ("AddtlOpt") is written as
// Own ("Turbo"). Written inside longer names too ("AddtlOpt2" as "Turbo2")
// unless WholeName; read back inside longer names always.
struct TFlagName {
  const char* Bit = "";
  const char* Own = "";
  bool WholeName = false;
};

// An external provider of a protocol (its "ExtProt" name) that writes other
// items or flag names than the protocol's own.
struct TProtocolProvider {
  std::vector<const char*> Names;
  // Empty: the protocol's items.
  std::vector<TSettingItem> Items;
  bool OwnItems = false; // Items replace the protocol's even when empty
  std::vector<TFlagName> Flags;
};

// A start of a side's path (compared exactly) that says which protocol the
// side speaks, and what choosing it sets; -1 leaves a field as it is.
struct TPathPrefix {
  const char* Prefix = "";
  // The protocol a side whose number is none of the prefix's gets.
  bool Chosen = false;
  int32_t Port = -1;
  int32_t Command = -1;
  int32_t Security = -1;
  // Set whenever the prefix matches, chosen or kept.
  int32_t SSLVersion = -1;
};

struct TProtocolRecord {
  int32_t Number = -1;
  // Its name in the settings texts ("FTP1").
  const char* Name = "";
  // The items of the key-list and XML forms in their order; empty: the
  // positional form.
  std::vector<TSettingItem> Items;
  std::vector<TFlagName> Flags;
  std::vector<TProtocolProvider> Providers;
  std::vector<TPathPrefix> PathPrefixes;
  // Profiles stored before version "V" did not resume on it: their
  // setting is cleared when they are read.
  bool NoResumeInOldProfiles = false;
  // URLs of this scheme ("XY://", any case) join bucket and host with "@":
  // an "@" there ends no login.
  const char* BucketAtHostScheme = "";
  // The kind of side its URLs name (a TSideKind of the side layer), and
  // the kind's name in messages; -1: the FTP side's.
  int32_t SideKind = -1;
  const char* SideKindName = "";
  // URLs of this scheme ("XY://", any case) name its kind of side
  // whatever the side's number.
  const char* SideScheme = "";
  // Whether a side of its kind lists through a service that may answer
  // with entries missing (false: a web service, a cloud store).
  bool ServiceListing = true;
  // Its sides connect over SSH: a profile with such a side keeps its SSH
  // options.
  bool UsesSSHOptions = false;
  // Its sides are a web server's index pages: links come late and get a
  // pass of their own, a page stands in for its folder and a size is known
  // only from the other side.
  bool ListsWebPages = false;
  // The built-in external copying tool that copies every file of its sides
  // (their adapter moves no contents), or empty.
  const char* CopyingTool = "";
  // Its name in the web GUI's dialogs ("WebDAV", "Amazon S3"); empty: its
  // sides are named by their "ExtProt" item, or shown as local ones.
  const char* WebName = "";
  // A side's path that begins with this (exactly) is of this protocol in
  // the web GUI ("ftp://"), or empty.
  const char* WebScheme = "";
  // Its number alone names it there: false where a local side keeps the
  // number too (the FTP and SSH numbers of a side's default settings).
  bool WebNameByNumber = true;
};

// Registers a protocol, replacing an earlier record of its number.
void RegisterProtocol(TProtocolRecord Record);
// Every record, replaced by Records; the previous list is returned (a test
// of a process that registered nothing, and its restoring).
std::vector<TProtocolRecord> ReplaceProtocols(std::vector<TProtocolRecord> Records);
// The record of a number, or nil.
const TProtocolRecord* FindProtocol(int32_t Number);
// The record of a settings-text name (compared exactly), or nil.
const TProtocolRecord* FindProtocolNamed(const UnicodeString& Name);
// Every record, in the order registered.
std::vector<const TProtocolRecord*> RegisteredProtocols();
// Whether URL (or its scheme alone) begins with the BucketAtHostScheme of a
// record, in any case.
bool IsBucketAtHostUrl(const UnicodeString& URL);
// The record whose SideScheme Path begins with, in any case, or nil.
const TProtocolRecord* ProtocolOfSideScheme(const UnicodeString& Path);
