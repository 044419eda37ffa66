/*
 * Builds, writes and removes the systemd unit that starts this program as a service, for the
 * system when root runs it and for the user otherwise. InstallServiceMode checks the parameters,
 * fills a TServiceUnit, has ServiceUnitText render it and WriteServiceUnitFile put it in place.
 * UninstallServiceMode picks the folder by the same test of the effective user, so a unit has to
 * be removed by the kind of user that installed it. The helpers report through an Error text, and
 * the two modes turn that into console messages and exit codes. systemd itself is not called; the
 * user is told the commands.
 */
#include "ServiceInstall.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "CommandLineState.h"
#include "ConfigScope.h"
#include "ExitCodes.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "StoredProfiles.h"
#include "SyncProfileOptions.h"
#include "SysUtils.h"
#include "SysUtilsW.h"
#include "ZIRBServiceUnit.h"

namespace {

std::string ErrnoText(int E) {
  return UTF8Encode(SysErrorMessage(E));
}

// One argument of ExecStart (or, without Exec, one path of a path list):
// quoted, with the escapes of unit files ("\" and the quote) and the
// specifier sign doubled; variables are expanded only in Exec lines.
bool QuoteUnitArgument(const std::string& A, std::string& Out, bool Exec = true) {
  // Inside the quotes /data/50% becomes /data/50%%, and /a$b becomes /a$$b in an Exec line but
  // stays /a$b in a path list. On false Out holds an unfinished text that must not be used.
  Out = "\"";
  // Unsigned, because the bytes of UTF-8 letters lie above 0x7f and as negative values would pass
  // for control characters.
  for (unsigned char c : A) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '\\' || c == '"') Out += '\\';
    if (c == '%' || (Exec && c == '$')) Out += char(c);
    Out += char(c);
  }
  Out += '"';
  return true;
}

// The file name of the running program.
std::string OwnProgramPath() {
  char Buf[4096];
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  // readlink writes no terminator, so the length comes from N. A failure gives an empty path,
  // which ServiceUnitText refuses.
  return N > 0 ? std::string(Buf, size_t(N)) : std::string();
}

bool MakeServiceFolders(const std::string& Folder, std::string& Error) {
  // Creates one level after the other: "/etc/systemd/system" is cut to "/etc", then
  // "/etc/systemd", then taken whole. Starting at 1 skips the root.
  for (size_t Pos = 1; Pos <= Folder.size(); ++Pos) {
    if (Pos < Folder.size() && Folder[Pos] != '/') continue;
    const std::string Part = Folder.substr(0, Pos);
    // EEXIST is also the answer when a plain file has the name, so the stat after the loop decides
    // whether the result is a folder.
    if (mkdir(Part.c_str(), 0755) != 0 && errno != EEXIST) {
      Error = Part + ": " + ErrnoText(errno);
      return false;
    }
  }
  struct stat St {};
  if (stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) {
    Error = Folder + ": not a folder";
    return false;
  }
  return true;
}

} // namespace

bool ServiceUnitText(const TServiceUnit& U, std::string& Text, std::string& Error) {
  std::string Exec, Arg;
  for (const std::string& A : {U.Program, std::string("/ASSERVICE"),
                               U.IniPath.empty() ? std::string() : "/INI=" + U.IniPath}) {
    // Drops the empty /INI= entry. An empty program path is passed over here as well and refused
    // by the test for a leading slash below.
    if (A.empty()) continue;
    if (!QuoteUnitArgument(A, Arg)) {
      Error = A + ": a line break or control character cannot stand in a service unit";
      return false;
    }
    Exec += (Exec.empty() ? "" : " ") + Arg;
  }
  if (U.Program.empty() || U.Program[0] != '/') {
    Error = "the program's own file name is unknown";
    return false;
  }
  // The account goes into the unit without quotes, so a name that is not plain could change the
  // lines around it.
  if (!U.Account.empty() && !PlainAccountName(U.Account)) {
    Error = U.Account + ": not an account name";
    return false;
  }
  std::string Mounts;
  for (const std::string& M : U.MountPaths) {
    if (!QuoteUnitArgument(M, Arg, false)) {
      Error = M + ": a line break or control character cannot stand in a service unit";
      return false;
    }
    Mounts += " " + Arg;
  }
  // Text is first touched here, after the last check, so a refused unit leaves the caller's text
  // as it was.
  Text = "[Unit]\n"
         "Description=" +
         std::string(ServiceDisplayName) + "\n";
  if (U.SystemUnit) Text += "Wants=network-online.target\nAfter=network-online.target\n";
  // Only the system's manager mounts the disks; a user's cannot wait for them.
  if (U.SystemUnit && !Mounts.empty()) Text += "RequiresMountsFor=" + Mounts.substr(1) + "\n";
  Text += "\n[Service]\n"
          "Type=notify\n"
          "NotifyAccess=main\n"
          "ExecStart=" +
          Exec + "\n";
  if (!U.Account.empty()) Text += "User=" + U.Account + "\n";
  // A scheduler that failed (not one that was stopped) comes back.
  Text += "Restart=on-failure\n"
          "RestartSec=30\n";
  // The stop waits a minute for the runs, the clean-up half a minute more.
  Text += "TimeoutStopSec=150\n"
          "SyslogIdentifier=QuorvantaCL\n"
          "\n[Install]\n"
          "WantedBy=" +
          std::string(U.SystemUnit ? "multi-user.target" : "default.target") + "\n";
  return true;
}

std::vector<std::string> ScheduledLocalSides(const std::string& Ini) {
  std::set<std::string> Sides;
  try {
    TQVMemIniFile File(UTF8DecodeLenient(Ini), true, false);
    // Declared after File and therefore destroyed before it, so the scope does not outlive the
    // file it points to.
    TConfigScope Scope;
    Scope.Point(&File);
    for (const auto& [Name, Opt] : StoredProfileOptions()) {
      if (OptionsStringDisabled(Opt) || !OptionsStringRunsAutomatically(Opt)) continue;
      for (const UnicodeString& Side : {OptionsStringLeftPath(Opt), OptionsStringRightPath(Opt)}) {
        std::string P = UTF8Encode(Side);
        // URLs and folder lists ("*") are no local folders.
        if (P.empty() || P[0] != '/') continue;
        // "/mnt/a/" and "/mnt/a" become one entry of the set. A side that comes down to "/" is
        // left out below, as the root needs no waiting for.
        while (P.size() > 1 && P.back() == '/')
          P.pop_back();
        if (P != "/") Sides.insert(P);
      }
    }
  } catch (const std::exception&) {
    // An unreadable configuration does not stop the installation; the unit is then written without
    // mount lines.
    return {};
  }
  return {Sides.begin(), Sides.end()};
}

bool WriteServiceUnitFile(const std::string& Folder, const std::string& Text, std::string& Error) {
  if (!MakeServiceFolders(Folder, Error)) return false;
  const std::string Path = Folder + "/" + ServiceUnitFileName();
  struct stat St {};
  // lstat looks at the name itself, so a link is seen as a link. A missing file fails the call and
  // passes as a first installation.
  if (lstat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
    Error = Path + ": not a plain file (a link?); it is not replaced";
    return false;
  }
  std::string Temp = Folder + "/." + ServiceUnitFileName() + ".XXXXXX";
  // mkostemp replaces the XXXXXX inside Temp, which from then on holds the real name for the
  // rename and the unlinks.
  const int Fd = mkostemp(Temp.data(), O_CLOEXEC);
  if (Fd < 0) {
    Error = Folder + ": " + ErrnoText(errno);
    return false;
  }
  // mkostemp creates the file for its owner alone; a unit should be readable by others too.
  bool Ok = fchmod(Fd, 0644) == 0;
  for (size_t Done = 0; Ok && Done < Text.size();) {
    const ssize_t W = write(Fd, Text.data() + Done, Text.size() - Done);
    if (W < 0 && errno == EINTR) continue;
    Ok = W > 0;
    if (Ok) Done += size_t(W);
  }
  // The contents reach the disk before the rename, so a crash does not leave the unit's name on an
  // empty or half-written file.
  Ok = Ok && fsync(Fd) == 0;
  const int WriteErr = errno;
  // close stands first in the expression so that the descriptor is released after a failed write
  // as well.
  Ok = close(Fd) == 0 && Ok;
  if (!Ok) {
    Error = Temp + ": " + ErrnoText(WriteErr);
    unlink(Temp.c_str());
    return false;
  }
  // A rename replaces a name, never what a link points to.
  if (rename(Temp.c_str(), Path.c_str()) != 0) {
    Error = Path + ": " + ErrnoText(errno);
    unlink(Temp.c_str());
    return false;
  }
  // Makes the rename itself lasting. The new unit is already in place, so a failure here is not
  // reported.
  if (const int D = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); D >= 0) {
    fsync(D);
    close(D);
  }
  return true;
}

bool RemoveServiceUnitFile(const std::string& Folder, std::string& Error) {
  const std::string Path = Folder + "/" + ServiceUnitFileName();
  struct stat St {};
  if (lstat(Path.c_str(), &St) != 0) {
    Error = errno == ENOENT ? "The service is not installed: " + Path + " does not exist"
                            : Path + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(St.st_mode)) {
    Error = Path + ": not a plain file (a link?); it is not removed";
    return false;
  }
  if (unlink(Path.c_str()) != 0) {
    Error = Path + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

// ---- the modes of the main procedure ----

int InstallServiceMode(const std::vector<UnicodeString>& Params) {
  Checkpoint("Application.Initialize");
  std::string Ini;
  for (const UnicodeString& P : Params) {
    // Passed over here because HandleUserAccountForServiceRegistration gets the same Params and
    // deals with the account.
    if (P == u"/INSTALL" || StartsWithW(P, u"/USER=") || StartsWithW(P, u"/PASS=")) continue;
    if (StartsWithW(UpperCase(P), u"/INI=")) {
      // 5 is the length of "/INI=". When the switch is given twice, the last one counts.
      Ini = Native(ResolveIniSwitchPath(P.substr(5), GetCurrentFolder()));
      continue;
    }
    ConsoleError(u"Parameter not recognized: " + MaskedCommandLine({P}));
    return ecBadSwitch;
  }
  TQuorvanta_Service Service;
  UnicodeString Err;
  if (!Service.HandleUserAccountForServiceRegistration(Params, Err)) {
    ConsoleError(Err);
    return ecBadSwitch;
  }
  struct stat St {};
  // stat follows links, so a link to a configuration file is accepted, while a folder is not.
  if (!Ini.empty() && (stat(Ini.c_str(), &St) != 0 || !S_ISREG(St.st_mode))) {
    ConsoleError(u"/INI=: " + UTF8DecodeLenient(Ini) + u": no such file");
    return ecConfigurationUnreadable;
  }
  const bool System = geteuid() == 0;
  TServiceUnit Unit;
  Unit.Program = OwnProgramPath();
  Unit.IniPath = Ini;
  Unit.SystemUnit = System;
  if (System) {
    Unit.Account = Service.ServiceStartName;
    // Mount points are looked up just for a file named with /INI=; without it the unit has no
    // mount lines.
    if (!Ini.empty()) Unit.MountPaths = ScheduledLocalSides(Ini);
  } else if (!Service.ServiceStartName.empty()) {
    // Without root, /USER= may name nobody but the calling user. Unit.Account stays empty then, so
    // the unit gets no User= line.
    const passwd* Me = getpwuid(geteuid());
    if (!Me || Service.ServiceStartName != Me->pw_name) {
      ConsoleError(u"/USER=: a user's own service runs as that user; install as root to run "
                   u"the service as " +
                   UTF8DecodeLenient(Service.ServiceStartName));
      return ecBadSwitch;
    }
  }
  const std::string Folder = ServiceUnitFolder(System);
  std::string Text, Error;
  if (Folder.empty()) Error = "neither XDG_CONFIG_HOME nor HOME names the folder of user units";
  // The outcome is read from Error and not from the return values, so each failing path of the two
  // helpers has to fill it.
  if (Error.empty() && ServiceUnitText(Unit, Text, Error))
    WriteServiceUnitFile(Folder, Text, Error);
  if (!Error.empty()) {
    ConsoleError(u"The service could not be installed: " + UTF8DecodeLenient(Error));
    return ecProgramFailed;
  }
  const UnicodeString Ctl = System ? u"systemctl" : u"systemctl --user";
  ConsoleMessage(u"Service " + UTF8Decode(ServiceName) + u" installed: " +
                 UTF8DecodeLenient(Folder + "/" + ServiceUnitFileName()));
  for (const std::string& M : Unit.MountPaths)
    ConsoleMessage(u"The service waits for the mount of: " + UTF8DecodeLenient(M));
  if (Service.PasswordGiven)
    ConsoleMessage(u"The password is not needed: systemd starts the service without it; it was "
                   u"not stored.");
  ConsoleMessage(u"Start it with: " + Ctl + u" daemon-reload && " + Ctl + u" enable --now " +
                 UTF8Decode(ServiceName));
  return ecSuccess;
}

int UninstallServiceMode(const std::vector<UnicodeString>& Params) {
  // The same command line as the install's: the unit is one per user, so
  // the configuration it names changes nothing here.
  for (const UnicodeString& P : Params)
    if (P != u"/UNINSTALL" && !StartsWithW(UpperCase(P), u"/INI=")) {
      ConsoleError(u"Parameter not recognized: " + MaskedCommandLine({P}));
      return ecBadSwitch;
    }
  const bool System = geteuid() == 0;
  const std::string Folder = ServiceUnitFolder(System);
  std::string Error;
  if (Folder.empty()) Error = "neither XDG_CONFIG_HOME nor HOME names the folder of user units";
  // With no folder known, Error is already set, the removal is skipped and the message below is
  // printed.
  if (Error.empty() && RemoveServiceUnitFile(Folder, Error)) {
    const UnicodeString Ctl = System ? u"systemctl" : u"systemctl --user";
    ConsoleMessage(u"Service " + UTF8Decode(ServiceName) + u" uninstalled: " +
                   UTF8DecodeLenient(Folder + "/" + ServiceUnitFileName()));
    ConsoleMessage(u"A running service goes on until: " + Ctl + u" stop " +
                   UTF8Decode(ServiceName) + u"; then: " + Ctl + u" daemon-reload");
    return ecSuccess;
  }
  ConsoleError(UTF8DecodeLenient(Error));
  return ecProgramFailed;
}
