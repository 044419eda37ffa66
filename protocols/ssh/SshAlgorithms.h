// The profile's SSH options (compression and the four algorithm sets) as
// the SSH layer takes them. Each bit of a stored set keeps its meaning; it
// enables the algorithms of the layer that bit names, offered in the
// layer's order of preference. A bit of an algorithm the layer lacks enables
// nothing; the cipher "none" and the MAC "none" are never offered.
#pragma once

#include <cstdint>
#include <string>

#include "SftpClient.h"
#include "SshSession.h"
#include "SyncProtocolSharedTypes.h"

enum class TSshAlgorithmSet { Encryption, KeyExchange, HostKey, Mac };

// Every encryption algorithm of the stored set (bits 0 to 36).
inline constexpr int64_t AllSshEncryptionBits = (int64_t(1) << 37) - 1;
// Every key-exchange method of the stored set (methods 1 to 23).
inline constexpr int64_t AllSshKeyExchangeBits = (int64_t(1) << 23) - 1;

// The layer's names the bits of a set enable, comma-separated; empty when
// they enable none.
std::string SshAlgorithmNames(TSshAlgorithmSet Set, int64_t Bits);

// Applies the profile's options to Options when all four sets are non-zero
// (otherwise the layer keeps its defaults for all of them) and answers
// whether it did. A set that enables nothing the layer has raises
// ESideError naming the set and its algorithms.
bool ApplySshProfileOptions(const TSSHOptions& Profile, TSshOptions& Options);

// The requests in flight the SFTP client keeps at the least where the
// profile leaves the transfer sizes to it: fewer were slower against
// OpenSSH's server.
inline constexpr uint32_t AutoSftpPipeline = 64;
// Bytes the SFTP adapter reads and hands to the client at once.
inline constexpr int32_t AutoSftpUploadBlock = 256 * 1024;

// Applies the profile's SFTP options under the same condition (otherwise
// the client keeps its defaults) and answers whether it did. With the
// automatic transfer-block adjustment the client takes its request sizes
// from the server's limits and keeps at least AutoSftpPipeline requests in
// flight (the profile's pipeline length where longer); without it the
// profile's download and upload block sizes, pipeline length and buffer
// size are used as stored, within what the server takes. UploadBlock: what
// the adapter hands over at once. A version set without version 3, the one
// this program speaks, raises ESideError naming the versions.
bool ApplySftpProfileOptions(const TSSHOptions& Profile, TSftpOptions& Options,
                             int32_t& UploadBlock);

// List without the names in Drop (both comma-separated).
std::string SshAlgorithmsWithout(const std::string& List, const std::string& Drop);
