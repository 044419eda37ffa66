/*
 * Turns the algorithm bit sets of a profile into the comma-separated name lists the SSH layer
 * takes, and copies the profile's SFTP transfer sizes. Four constant tables pair names with bits;
 * SshAlgorithmNames picks the table and Names filters it, so the order of the rows is the order
 * offered. Both Apply functions answer false without touching Options when one of the four sets is
 * zero, and raise ESideError when nothing usable remains. No state is kept between calls.
 */
#include "SshAlgorithms.h"

#include <algorithm>
#include <vector>

#include "SideErrors.h"
#include "QVWideStrings.h"

namespace {

// The one is widened before the shift: the encryption set goes up to bit 36, past the end of a
// 32-bit int.
constexpr int64_t Bit(int I) {
  return int64_t(1) << I;
}

struct TNamedAlgorithm {
  const char* Name;
  // The bits of the stored set that enable it.
  int64_t Bits;
};

// The layer's algorithms in its order of preference. Where the stored list
// names one algorithm in two forms (the plain and the OpenSSH name), either
// bit enables the one form the layer speaks; the curve25519 entries of the
// key-exchange and host-key lists are the layer's curve25519 methods.
const TNamedAlgorithm Encryption[] = {
    {"chacha20-poly1305@openssh.com", Bit(35) | Bit(36)},
    {"aes256-gcm@openssh.com", Bit(32) | Bit(34)},
    {"aes128-gcm@openssh.com", Bit(31) | Bit(33)},
    {"aes256-ctr", Bit(18)},
    {"aes192-ctr", Bit(17)},
    {"aes128-ctr", Bit(16)},
    {"aes256-cbc", Bit(5)},
    {"aes192-cbc", Bit(6)},
    {"aes128-cbc", Bit(7)},
    {"3des-cbc", Bit(0)},
};
// Preference follows the rows, not the bit numbers: bits 18 and 19 come before bit 6.
const TNamedAlgorithm KeyExchange[] = {
    {"curve25519-sha256", Bit(18)},
    {"curve25519-sha256@libssh.org", Bit(19)},
    {"ecdh-sha2-nistp256", Bit(6)},
    {"ecdh-sha2-nistp384", Bit(7)},
    {"ecdh-sha2-nistp521", Bit(8)},
    {"diffie-hellman-group-exchange-sha256", Bit(3)},
    {"diffie-hellman-group14-sha1", Bit(2)},
    {"diffie-hellman-group1-sha1", Bit(1)},
    {"diffie-hellman-group-exchange-sha1", Bit(0)},
};
// The three RSA rows share bit 1, as they differ only in the signature's hash: a set of 2 gives
// "rsa-sha2-512,rsa-sha2-256,ssh-rsa".
const TNamedAlgorithm HostKey[] = {
    {"ssh-ed25519", Bit(20)},
    {"ecdsa-sha2-nistp521", Bit(10)},
    {"ecdsa-sha2-nistp384", Bit(9)},
    {"ecdsa-sha2-nistp256", Bit(8)},
    {"rsa-sha2-512", Bit(1)},
    {"rsa-sha2-256", Bit(1)},
    {"ssh-rsa", Bit(1)},
};
// The encrypt-then-MAC forms are the same MACs.
const TNamedAlgorithm Mac[] = {
    {"hmac-sha2-256-etm@openssh.com", Bit(14)},
    {"hmac-sha2-512-etm@openssh.com", Bit(15)},
    {"hmac-sha1-etm@openssh.com", Bit(0)},
    {"hmac-sha2-256", Bit(14)},
    {"hmac-sha2-512", Bit(15)},
    {"hmac-sha1", Bit(0)},
};

// Walks the table rather than the bits, so a name enabled by both of its bits appears once. Bit(5)
// | Bit(18) on the encryption table gives "aes256-ctr,aes256-cbc"; bits no row holds add nothing.
template <size_t N> std::string Names(const TNamedAlgorithm (&Table)[N], int64_t Bits) {
  std::string R;
  for (const TNamedAlgorithm& A : Table)
    if (A.Bits & Bits) R += (R.empty() ? "" : ",") + std::string(A.Name);
  return R;
}

const char* SetName(TSshAlgorithmSet Set) {
  switch (Set) {
  case TSshAlgorithmSet::Encryption:
    return "encryption";
  case TSshAlgorithmSet::KeyExchange:
    return "key exchange";
  case TSshAlgorithmSet::HostKey:
    return "host key";
  case TSshAlgorithmSet::Mac:
    return "MAC";
  }
  return "";
}

// Empty pieces are skipped and blanks are not trimmed. For "a,b" From goes 0, 2, 4: the last piece
// ends at the clamped size 3, and 4 ends the loop.
std::vector<std::string> Split(const std::string& List) {
  std::vector<std::string> R;
  for (size_t From = 0; From <= List.size();) {
    const size_t Comma = std::min(List.find(',', From), List.size());
    if (Comma > From) R.push_back(List.substr(From, Comma - From));
    From = Comma + 1;
  }
  return R;
}

} // namespace

std::string SshAlgorithmNames(TSshAlgorithmSet Set, int64_t Bits) {
  switch (Set) {
  case TSshAlgorithmSet::Encryption:
    return Names(Encryption, Bits);
  case TSshAlgorithmSet::KeyExchange:
    return Names(KeyExchange, Bits);
  case TSshAlgorithmSet::HostKey:
    return Names(HostKey, Bits);
  case TSshAlgorithmSet::Mac:
    return Names(Mac, Bits);
  }
  return {};
}

bool ApplySftpProfileOptions(const TSSHOptions& Profile, TSftpOptions& Options,
                             int32_t& UploadBlock) {
  // The same condition as in ApplySshProfileOptions, so one zero set makes both functions leave
  // the defaults alone.
  if (!Profile.EncryptionAlgorithms || !Profile.KeyExchangeAlgorithms ||
      !Profile.PublicKeyAlgorithms || !Profile.MACAlgorithms)
    return false;
  // Bit V stands for version V: a set of 8 passes, while 48 is refused with "only SFTP version 4,
  // 5".
  if (!(Profile.SFTPVersionSet & (1 << 3))) {
    std::string Versions;
    for (int V = 0; V <= 6; ++V)
      if (Profile.SFTPVersionSet & (1 << V))
        Versions += (Versions.empty() ? "" : ", ") + std::to_string(V);
    throw ESideError(TSideErrorKind::GiveUp,
                     UTF8ToWide("The profile allows " +
                                (Versions.empty() ? std::string("no SFTP version")
                                                  : "only SFTP version " + Versions) +
                                "; this program speaks SFTP version 3"),
                     55);
  }
  if (Profile.AutoAdjustTransferBlock) {
    Options.ReadBlock = Options.WriteBlock = Options.ReceiveBuffer = 0;
    // A negative length becomes 0 before the cast; as unsigned it would be huge and win the
    // maximum. A stored 10 gives 64, a stored 100 stays 100.
    Options.Pipeline =
        std::max<uint32_t>(AutoSftpPipeline, uint32_t(std::max(Profile.PipelineLength, 0)));
    UploadBlock = AutoSftpUploadBlock;
    return true;
  }
  Options.ReadBlock = uint32_t(std::max(Profile.DownloadBlockSize, 0));
  Options.WriteBlock = uint32_t(std::max(Profile.UploadBlockSize, 0));
  // At least one request, since with none in flight no transfer could advance.
  Options.Pipeline = uint32_t(std::max(Profile.PipelineLength, 1));
  Options.ReceiveBuffer = uint32_t(std::max(Profile.SFTPBufferSize, 0));
  // The adapter's buffer holds a block: a stored size of up to a GiB is
  // handed over in pieces of 16 MiB at the most.
  UploadBlock = std::clamp(Profile.UploadBlockSize, 512, 16 << 20);
  return true;
}

bool ApplySshProfileOptions(const TSSHOptions& Profile, TSshOptions& Options) {
  const std::pair<TSshAlgorithmSet, int64_t> Sets[] = {
      {TSshAlgorithmSet::Encryption, Profile.EncryptionAlgorithms},
      {TSshAlgorithmSet::KeyExchange, Profile.KeyExchangeAlgorithms},
      {TSshAlgorithmSet::HostKey, Profile.PublicKeyAlgorithms},
      {TSshAlgorithmSet::Mac, Profile.MACAlgorithms}};
  for (const auto& S : Sets)
    if (S.second == 0) return false;
  // All four lists are built before the first is assigned, so an exception for a later set leaves
  // Options as it was.
  std::string Lists[4];
  for (size_t I = 0; I < 4; ++I) {
    Lists[I] = SshAlgorithmNames(Sets[I].first, Sets[I].second);
    if (Lists[I].empty())
      throw ESideError(TSideErrorKind::GiveUp,
                       UTF8ToWide(std::string("None of the SSH ") + SetName(Sets[I].first) +
                                  " algorithms the profile allows (set " +
                                  std::to_string(Sets[I].second) + ") is one this program speaks"),
                       55);
  }
  Options.Ciphers = Lists[0];
  Options.KeyExchange = Lists[1];
  Options.HostKeyTypes = Lists[2];
  Options.Macs = Lists[3];
  Options.CompressionLevel = Profile.CompressionLevel;
  return true;
}

std::string SshAlgorithmsWithout(const std::string& List, const std::string& Drop) {
  const std::vector<std::string> Dropped = Split(Drop);
  std::string R;
  for (const std::string& N : Split(List))
    if (std::find(Dropped.begin(), Dropped.end(), N) == Dropped.end())
      R += (R.empty() ? "" : ",") + N;
  return R;
}
