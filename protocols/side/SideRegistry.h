// The registry from a side's path and protocol settings to the traverser
// that reaches it. The local side is its first member; each protocol
// registers itself at start, and a kind nobody registered is refused by
// name, never listed as empty.
#pragma once

#include <functional>
#include <memory>

#include "SideCapabilities.h"
#include "SysUtils.h"

class tQVFolderTraverse;
struct TProtocolRecord;
// What the run offers a side's traverser (InternetSide.h).
struct TRemoteRunHooks;

// Kinds of side a base path can name: a value of the registry's slots. A
// protocol's folder names its own kind (a new protocol takes a value of its
// own, kept as stored); here stand only the kinds shared code needs itself.
enum TSideKind : uint8_t {
  skLocal = 0,
  // A remote side whose protocol number no record gives: taken for the
  // default protocol's (number 0's) kind.
  skDefaultRemote = 1,
  // Shares reached by "SMB://" paths, which no protocol's folder builds.
  skSMB = 12,
  // The plug-in kind: every external protocol or cloud service (protocol
  // 16) is one side kind told apart by its provider's name, so the shared
  // provider quirks, setting rows and plug-ins key on it, not on a folder.
  skExternal = 13,
};
// The kind of a side from its path and protocol settings: the kind the
// record of its number gives (skDefaultRemote for a number without one).
TSideKind SideKindOf(const UnicodeString& Path, const TFTPSettings& Settings);
// The kind's name for messages ("FTP"), from the protocols' records;
// "unknown" for a kind none gives.
UnicodeString SideKindName(TSideKind Kind);
// The first record that gives a kind, or nil: what shared code asks of a
// side's protocol beyond its capabilities.
const TProtocolRecord* KindRecord(TSideKind Kind);
// What every side of a kind can do, as far as the kind alone tells: the
// capabilities a registration starts from.
TSideCapabilities KindCapabilities(TSideKind Kind);

struct TSideRegistration {
  TSideKind Kind = skLocal;
  // Makes the side's traverser, not yet connected: the very object the
  // run drives, given what the run offers it (none outside a run).
  std::function<tQVFolderTraverse*(TFTPSettings& Settings, const TRemoteRunHooks& Hooks,
                                   bool isRightSide)>
      Make;
  // What a side of this kind can do before it is connected.
  TSideCapabilities Capabilities;
  // For a kind whose members differ (the protocols of a plug-in kind): what
  // the member the settings name can do, from Capabilities; empty: the
  // kind's Capabilities stand.
  std::function<TSideCapabilities(const TSideCapabilities& Kind, const TFTPSettings& Settings)>
      MemberCapabilities;
  // Settings the kind's provider needs changed before connecting (the
  // provider's quirks), or empty.
  std::function<void(const UnicodeString& Path, TFTPSettings& Settings)> CorrectSettings;
};

// Registers a kind (replacing an earlier registration of it); an empty Make
// removes it. The local side (tQVWindowsFolderTraverse) is registered from
// the start; removing it brings the built-in one back.
void RegisterSide(TSideRegistration Registration);
// The registration of a kind, or nil.
const TSideRegistration* FindSide(TSideKind Kind);
// What the side a base path and its settings name can do before it is
// connected; a kind nobody registered answers its KindCapabilities.
TSideCapabilities CapabilitiesOfSide(const UnicodeString& BasePath, const TFTPSettings& Settings);
