// The system's side of network connections: SMB shares mounted by
// mount.cifs below the program's mount folder, and unmounted again.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QVFileShares.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "RunCommand.h"
#include "SyncNetworkConnection.h"
#include "WinErrors.h"

namespace {

// Add puts the process id and the next value of this counter into the name of its credentials
// file, so mounts that run at the same time in several threads never share a file.
std::atomic<uint32_t> GCredentialsCounter{0};

// The levels of "\\server\share\folder" ("/" also delimits); empty when
// the text is not such a path.
std::vector<UnicodeString> ShareLevels(const UnicodeString& Remote, UnicodeString& Why) {
  std::vector<UnicodeString> Levels;
  const auto Delim = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (Remote.size() < 2 || !Delim(Remote[0]) || !Delim(Remote[1])) {
    Why = u"\"" + Remote + u"\" is not a network path of the form \\\\server\\share";
    return {};
  }
  UnicodeString Level;
  // The loop goes one step past the last character, so that the end of the text closes the last
  // level just as a delimiter does: "\\srv\share\sub" gives srv, share and sub.
  for (size_t i = 2; i <= Remote.size(); ++i) {
    if (i == Remote.size() || Delim(Remote[i])) {
      // One trailing delimiter is accepted once server and share are there: "\\srv\share\" passes.
      // "\\srv\" has only one level by then, and "\\srv\share\\" has an empty level before the
      // end, so both are refused below.
      if (Level.empty() && i == Remote.size() && Levels.size() >= 2) break; // trailing "\"
      // The levels become folder names in ShareMountPoint, where ".." would lead out of the mount
      // folder.
      if (Level.empty() || Level == u"." || Level == u"..") {
        Why = u"\"" + Remote + u"\" names an empty level, \".\" or \"..\"";
        return {};
      }
      Levels.push_back(Level);
      Level.clear();
      continue;
    }
    if (Remote[i] < 0x20 || Remote[i] == 0x7F) {
      Why = u"\"" + Remote + u"\" holds a control character";
      return {};
    }
    Level += Remote[i];
  }
  if (Levels.size() < 2) {
    Why = u"\"" + Remote + u"\" is not a network path of the form \\\\server\\share";
    return {};
  }
  return Levels;
}

bool IsNetworkName(const UnicodeString& N) {
  return N.size() >= 2 && (N[0] == u'\\' || N[0] == u'/') && (N[1] == u'\\' || N[1] == u'/');
}

// The mounts of the program's own mount folder.
std::vector<TNetworkMount> OwnMounts() {
  // The added "/" keeps out a neighbour whose name merely begins alike: with the folder
  // "/run/x/mounts", a mount at "/run/x/mounts2/srv" is not the program's own.
  const UnicodeString Folder = NetworkMountFolder() + u"/";
  std::vector<TNetworkMount> Own;
  for (TNetworkMount& m : CurrentNetworkMounts())
    if (m.MountPoint.compare(0, Folder.size(), Folder) == 0) Own.push_back(std::move(m));
  return Own;
}

// Removes the empty folders from Path up to (without) the mount folder.
void RemoveMountPointFolders(const UnicodeString& Path) {
  const std::string Top = Native(NetworkMountFolder());
  std::string P = Native(Path);
  // The test is made anew for each parent, so a path outside the mount folder removes nothing and
  // the mount folder itself stays. "/m/srv/share" under "/m" loses "share", then "srv", and the
  // loop ends at "/m".
  while (P.size() > Top.size() && P.compare(0, Top.size(), Top) == 0 && P[Top.size()] == '/') {
    // rmdir refuses a folder that still has entries, which ends the climb: another share mounted
    // from the same server keeps the server's folder.
    if (rmdir(P.c_str()) != 0) break;
    P.resize(P.find_last_of('/'));
  }
}

// Returns 0 or a Windows error number, with the system's text in Why. The unmount is neither
// forced nor lazy: a share with open files stays mounted and gives ERROR_OPEN_FILES. The folders
// are removed only after a successful unmount.
int32_t UnmountShare(const UnicodeString& MountPoint, UnicodeString& Why) {
  if (umount2(Native(MountPoint).c_str(), UMOUNT_NOFOLLOW) == 0) {
    RemoveMountPointFolders(MountPoint);
    return 0;
  }
  // errno is kept before any further call can change it; both the text and the number come from
  // this copy.
  const int E = errno;
  Why = ErrnoText(E);
  switch (E) {
  // EINVAL is the system's answer for a path that is no mount point, so it means the same to the
  // caller as a path that does not exist.
  case EINVAL:
  case ENOENT:
    return ERROR_NOT_CONNECTED;
  case EBUSY:
    return ERROR_OPEN_FILES;
  case EPERM:
    return int32_t(ERROR_ACCESS_DENIED);
  default:
    return int32_t(WinErrorFromErrno(E));
  }
}

// The Windows number of mount.cifs's "mount error(N)".
int32_t MountErrorNumber(int Errno) {
  // Several causes share one Windows number, so that the caller can tell a refused logon, a wrong
  // share name and an unreachable server apart. A number not listed, also the 0 that atoi gives
  // for text without digits, ends as ERROR_UNEXP_NET_ERR.
  switch (Errno) {
  case EACCES:
  case EPERM:
  case EKEYEXPIRED:
    return ERROR_LOGON_FAILURE;
  case ENOENT:
  case ENXIO:
    return int32_t(ERROR_BAD_NET_NAME);
  case EBUSY:
    return ERROR_ALREADY_ASSIGNED;
  case ENODEV:
  case EOPNOTSUPP:
  case EPROTONOSUPPORT:
    return int32_t(ERROR_NOT_SUPPORTED);
  case EHOSTDOWN:
  case EHOSTUNREACH:
  case ENETUNREACH:
  case ECONNREFUSED:
  case ETIMEDOUT:
    return int32_t(ERROR_BAD_NETPATH);
  default:
    return int32_t(ERROR_UNEXP_NET_ERR);
  }
}

// mount.cifs: on PATH, else where cifs-utils puts it.
bool FindMountCifs(std::string& Found) {
  if (const char* Path = std::getenv("PATH")) {
    std::string P = Path;
    for (size_t i = 0; i <= P.size();) {
      size_t j = P.find(':', i);
      if (j == std::string::npos) j = P.size();
      const std::string Cand = P.substr(i, j - i) + "/mount.cifs";
      // An empty PATH entry (j equal to i, as in "/a::/b") is skipped; it would otherwise look for
      // the program in the root folder.
      if (j > i && access(Cand.c_str(), X_OK) == 0) {
        Found = Cand;
        return true;
      }
      i = j + 1;
    }
  }
  for (const char* Cand : {"/sbin/mount.cifs", "/usr/sbin/mount.cifs"})
    if (access(Cand, X_OK) == 0) {
      Found = Cand;
      return true;
    }
  return false;
}

// What mount.cifs said, on one line, without the password should it ever
// repeat it.
UnicodeString MountOutputText(const std::vector<std::string>& Output, const std::string& Password) {
  std::string T;
  for (std::string L : Output) {
    while (!L.empty() && (L.back() == '\n' || L.back() == '\r' || L.back() == ' '))
      L.pop_back();
    if (L.empty()) continue;
    if (!T.empty()) T += "; ";
    T += L;
  }
  // The password is replaced before the text is cut to 400 bytes, since a cut through the middle
  // of it would leave a part that the search no longer finds. The search goes on behind the five
  // asterisks, so a password that itself consists of asterisks cannot keep the loop running.
  if (!Password.empty())
    for (size_t p = T.find(Password); p != std::string::npos; p = T.find(Password, p + 5))
      T.replace(p, Password.size(), "*****");
  if (T.size() > 400) T.resize(400);
  return UTF8DecodeLenient(T);
}

} // namespace

// Brings the spellings of a network name to one form for comparing: "//srv/share/" becomes
// "\\srv\share". The leading two delimiters are never stripped, and case is left to the callers,
// which compare in upper case.
UnicodeString NetworkNameForm(const UnicodeString& Name) {
  UnicodeString U = Name;
  for (char16_t& c : U)
    if (c == u'/') c = u'\\';
  while (U.size() > 2 && U.back() == u'\\')
    U.pop_back();
  return U;
}

UnicodeString NetworkMountFolder() {
  UnicodeString F = ReadSettingString(u"NetworkMountFolder", u"Main");
  if (F.empty()) F = u"/run/" + QVConfigFolderName + u"/mounts";
  // Callers append "/" and compare prefixes, so the result must not end in "/"; only the root
  // folder keeps its single one.
  while (F.size() > 1 && F.back() == u'/')
    F.pop_back();
  return F;
}

// Maps a share to its folder, one folder for each level: "\\srv\share\sub" becomes
// "/srv/share/sub" below the mount folder. An empty result means that Remote was refused. Why,
// when given, is overwritten in either case and is empty on success.
UnicodeString ShareMountPoint(const UnicodeString& Remote, UnicodeString* Why) {
  UnicodeString W;
  const std::vector<UnicodeString> Levels = ShareLevels(Remote, W);
  if (Why) *Why = W;
  if (Levels.empty()) return UnicodeString();
  UnicodeString P = NetworkMountFolder();
  for (const UnicodeString& L : Levels)
    P += u"/" + L;
  return P;
}

bool WriteShareCredentials(const std::string& Path, const UnicodeString& User,
                           const UnicodeString& Password, UnicodeString& Why) {
  // The file holds one "key=value" on each line, so a line break inside a value would begin a
  // further setting. Such values are refused before a file exists.
  for (const UnicodeString* V : {&User, &Password})
    for (char16_t c : *V)
      if (c == u'\n' || c == u'\r' || c == 0) {
        Why = V == &User ? u"the user name holds a line break or a NUL"
                         : u"the password holds a line break or a NUL";
        return false;
      }
  UnicodeString Name = User, Domain;
  // Only the first backslash divides: "DOM\bob" gives the domain DOM and the user bob. Without a
  // backslash no domain line is written.
  if (const size_t bs = User.find(u'\\'); bs != UnicodeString::npos) {
    Domain = User.substr(0, bs);
    Name = User.substr(bs + 1);
  }
  std::string Text = "username=" + UTF8Encode(Name) + "\npassword=" + UTF8Encode(Password) + "\n";
  if (!Domain.empty()) Text += "domain=" + UTF8Encode(Domain) + "\n";
  // O_EXCL and O_NOFOLLOW make the call fail when the name exists already, be it a file or a link,
  // so the password is never written into something that another process put there. O_CLOEXEC
  // keeps the descriptor from programs started meanwhile.
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) {
    Why = FromNative(Path) + u": " + ErrnoText(errno);
    return false;
  }
  // The mode whatever the umask.
  bool Ok = fchmod(Fd, 0600) == 0;
  Ok = Ok && write(Fd, Text.data(), Text.size()) == ssize_t(Text.size());
  const int E = errno;
  // close stands first in the condition so that the descriptor is closed after a failed write too.
  Ok = close(Fd) == 0 && Ok;
  std::fill(Text.begin(), Text.end(), '\0');
  if (!Ok) {
    Why = FromNative(Path) + u": " + ErrnoText(E);
    unlink(Path.c_str());
  }
  return Ok;
}

// Mounts Remote at its ShareMountPoint and returns 0 or a Windows error number. The checks that
// need no change to the system come first, then the folders are made, then the credentials file,
// and last mount.cifs runs. Judge success by the number alone: Why can hold the program's output
// after a successful mount as well.
int32_t TCifsConnector::Add(const UnicodeString& Remote, const UnicodeString& User,
                            const UnicodeString& Password, UnicodeString& Why) {
  const UnicodeString MountPoint = ShareMountPoint(Remote, &Why);
  if (MountPoint.empty()) return int32_t(ERROR_BAD_NET_NAME);
  if (geteuid() != 0) {
    Why = u"mounting a network share needs root rights on this system (running as user id " +
          IntToStr(int64_t(geteuid())) + u")";
    return int32_t(ERROR_ACCESS_DENIED);
  }
  const UnicodeString Folder = NetworkMountFolder();
  if (Folder.empty() || Folder[0] != u'/') {
    Why = u"the network mount folder \"" + Folder + u"\" is not an absolute path";
    return int32_t(ERROR_INVALID_PARAMETER);
  }
  // Whoever could change the folders could put a link where root mounts.
  Why = RootFolderRefusal(MountPoint, u"network mount", u"mounts");
  if (!Why.empty()) return int32_t(ERROR_ACCESS_DENIED);
  // An existing mount at this place is never reused or covered by a second one. The number tells
  // the caller whether another share holds the folder or the same share is connected already.
  for (const TNetworkMount& m : CurrentNetworkMounts())
    if (m.MountPoint == MountPoint) {
      Why = MountPoint + u" holds " + m.UNC + u" of user " + m.User;
      return UpperCaseW(NetworkNameForm(m.UNC)) != UpperCaseW(NetworkNameForm(Remote))
                 ? ERROR_ALREADY_ASSIGNED
                 : ERROR_SESSION_CREDENTIAL_CONFLICT;
    }
  std::string Program;
  if (!FindMountCifs(Program)) {
    Why = u"mount.cifs was not found (package cifs-utils)";
    return int32_t(ERROR_NOT_SUPPORTED);
  }
  if (!MakeSurePathExistsBool(MountPoint)) {
    Why = MountPoint + u": " + ErrnoText(errno);
    return int32_t(ERROR_ACCESS_DENIED);
  }
  struct stat St {};
  // lstat looks at the entry itself, so a link to a folder does not pass as a mount point.
  if (lstat(Native(MountPoint).c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) {
    Why = MountPoint + u" is not a folder";
    return ERROR_ALREADY_ASSIGNED;
  }
  // The credentials file beside the mount points, in root's folder, named
  // so that no two attempts meet; gone when mount.cifs has read it.
  const std::string Credentials = Native(Folder) + "/.credentials-" + std::to_string(getpid()) +
                                  "-" + std::to_string(++GCredentialsCounter);
  if (!WriteShareCredentials(Credentials, User, Password, Why)) {
    RemoveMountPointFolders(MountPoint);
    return int32_t(ERROR_INVALID_PARAMETER);
  }
  // Starts with one "/" too many, which substr(1) takes off again below: "\\srv\share\" becomes
  // "///srv/share/", then "///srv/share", and mount.cifs gets "//srv/share".
  UnicodeString Source = u"/";
  for (size_t i = 0; i < Remote.size(); ++i)
    Source += Remote[i] == u'\\' ? u'/' : Remote[i];
  while (Source.size() > 2 && Source.back() == u'/')
    Source.pop_back();
  TPreparedCommand Cmd;
  // The command line names only the credentials file, because other users can see a process's
  // arguments. With nosuid and nodev, set-user-id bits and device files on the share have no
  // effect here.
  Cmd.Argv = {"mount.cifs", UTF8Encode(Source.substr(1)), Native(MountPoint), "-o",
              "credentials=" + Credentials + ",nosuid,nodev"};
  // Its own environment: mount.cifs takes a password from PASSWD and a
  // user from USER, and its messages are parsed in English.
  const char* Path = std::getenv("PATH");
  const std::vector<std::string> Env = {
      std::string("PATH=") + (Path ? Path : "/usr/sbin:/usr/bin:/sbin:/bin"), "LC_ALL=C"};
  TExecOptions Options;
  Options.Program = Program;
  Options.Environment = &Env;
  Options.StopIfStillRunning = true;
  const auto Start = std::chrono::steady_clock::now();
  std::vector<std::string> Output;
  const TCommandResult Run = ExecAndWait(
      Cmd,
      [&](int32_t) {
        // Asked while the program runs; false ends the wait. Stop may be unset, so it is tested
        // before it is called.
        return !(Stop && Stop()) &&
               std::chrono::steady_clock::now() - Start < std::chrono::seconds(MountSeconds);
      },
      &Output, Options, 64 * 1024);
  // Removed before the outcome is looked at, so that no result, be it a failed start or a timeout,
  // leaves the password on disk.
  unlink(Credentials.c_str());
  const std::string Pw = UTF8Encode(Password);
  Why = MountOutputText(Output, Pw);
  int32_t Result = 0;
  if (!Run.Started) {
    Why = FromNative(Program) + u": " + ErrnoText(Run.Error);
    Result = int32_t(ERROR_NOT_SUPPORTED);
  } else if (!Run.Finished) {
    Why = u"mount.cifs did not end within " + IntToStr(int64_t(MountSeconds)) + u" seconds";
    Result = int32_t(ERROR_SEM_TIMEOUT);
  } else if (Run.ExitCode != 0) {
    Result = int32_t(ERROR_UNEXP_NET_ERR);
    const std::string All = UTF8Encode(Why);
    // "mount error(" is 12 characters long, so atoi begins at the number and stops at the bracket:
    // "mount error(13)" gives 13, which is EACCES on Linux and becomes ERROR_LOGON_FAILURE.
    // Without this text the general network error stays.
    const size_t At = All.find("mount error(");
    if (At != std::string::npos) Result = MountErrorNumber(std::atoi(All.c_str() + At + 12));
  }
  if (Result != 0) RemoveMountPointFolders(MountPoint);
  return Result;
}

// Takes either a mount point, beginning with a single "/", or a network name. A network name is
// looked up among the program's own mounts without regard to case or slash direction, and every
// mount of it is unmounted.
int32_t TCifsConnector::Cancel(const UnicodeString& Name, UnicodeString& Why) {
  if (!IsNetworkName(Name)) {
    if (Name.empty() || Name[0] != u'/') return ERROR_NOT_CONNECTED;
    return UnmountShare(Name, Why);
  }
  int32_t Result = ERROR_NOT_CONNECTED;
  const UnicodeString Wanted = UpperCaseW(NetworkNameForm(Name));
  for (const TNetworkMount& m : OwnMounts()) {
    if (UpperCaseW(NetworkNameForm(m.UNC)) != Wanted) continue;
    const int32_t R = UnmountShare(m.MountPoint, Why);
    // One successful unmount makes the whole call a success, and later failures do not change
    // that. If all fail, the last failure's number is returned; if nothing matched,
    // ERROR_NOT_CONNECTED stays.
    if (Result != 0) Result = R;
  }
  return Result;
}

std::vector<UnicodeString> TCifsConnector::Connected() {
  std::vector<UnicodeString> Names;
  for (const TNetworkMount& m : OwnMounts())
    Names.push_back(m.UNC);
  return Names;
}
