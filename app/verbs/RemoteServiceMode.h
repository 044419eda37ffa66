// "/REMOTESERVICE": the program as the remote service of this machine. It
// serves the folders of its configuration, each with its own secret and the
// roots it may list, answering the listing and checksum requests that runs
// on other machines leave there, until it is stopped (Q, q + Enter, SIGTERM,
// SIGINT).
//
// Settings, section Main, for n from 1 to RemoteServiceMaxFolders:
// "RemoteServiceFolder<n>" the communication folder, "RemoteServiceRoots<n>"
// the further folders it serves (a comma text, as requests carry lists),
// "RemoteServiceSecret<n>" its secret, scrambled as the program stores
// passwords (SET /RemoteServiceSecret<n>=- or =@file).
#pragma once

#include <cstdint>
#include <vector>

#include "SyncRemoteService.h"
#include "SysUtils.h"

class tSyncAppBase;

constexpr int32_t RemoteServiceMaxFolders = 50;
// Shorter secrets can be guessed from one answer and its authentication.
constexpr size_t RemoteServiceMinSecretLength = 16;
// Without a change notice the folders are looked at this often: a folder
// written from another machine over the network sends none.
constexpr int32_t RemoteServiceLookMs = 2000;

// "RemoteService" + What + N, e.g. "RemoteServiceSecret1".
UnicodeString RemoteServiceKey(const char16_t* What, int32_t N);
// N of a key "RemoteServiceSecret<N>" (any case), else 0.
int32_t RemoteServiceSecretNumber(const UnicodeString& Key);

// The served folders of the configuration. False with Err naming the key
// (never a secret) when one cannot be used or none is set.
bool ReadRemoteServiceSettings(std::vector<TRemoteServiceSettings>& Out, UnicodeString& Err);

// Serves until stopped; the outcome goes to App's exit code (0 after a
// stop, 1 for settings that cannot be used).
void RunRemoteServiceMode(tSyncAppBase& App);
