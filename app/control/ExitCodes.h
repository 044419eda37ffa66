// The exit codes of the program (listed in README.md).
#pragma once

enum TExitCode : int {
  ecSuccess = 0,
  // The configuration cannot be found, opened or read.
  ecConfigurationUnreadable = 1,
  // A parameter was not recognised (or a password could not be read).
  ecBadSwitch = 2,
  // A profile named with "/RUN=" does not exist (or a pattern matched none).
  ecProfileNotFound = 3,
  // A run failed: it did not start, raised, or reported failure.
  ecRunFailed = 4,
  // A run ended but had errors.
  ecRunHadErrors = 5,
  // The program itself failed (an exception reached the main procedure).
  ecProgramFailed = 6,
  // A run ended without errors but left conflicts for the user to resolve.
  ecConflictsLeft = 7,
  // A run was stopped on request (SIGTERM, SIGINT, "q", "/CANCEL=").
  ecRunCancelled = 8,
  // A side could not be reached or read, or is not on the volume the
  // profile requires ("RightVolumeMustBe"): the run did nothing.
  ecSideUnavailable = 9,
  // A one-way copy found its source empty while the destination holds
  // entries (a disk not mounted) and did nothing.
  ecSourceEmpty = 10,
};

// The worse of two codes: every failure outranks success, and the more
// serious one is kept. Conflicts left rank just above success: a real
// failure matters more. A cancel was asked for, so any failure of its own
// ranks above it; it still ranks above errors, as the cancelled run did not
// do its job. A side that is not there and an empty source are failures of
// the run that name their cause: they rank above the plain failure, so that
// the cause a user can mend (mount the disk) is not hidden by it.
inline int WorseExitCode(int A, int B) {
  auto Rank = [](int C) {
    switch (C) {
    case ecSuccess:
      return 0;
    case ecConflictsLeft:
      return 1;
    case ecRunHadErrors:
      return 2;
    case ecRunCancelled:
      return 3;
    case ecRunFailed:
      return 4;
    case ecSideUnavailable:
      return 5;
    case ecSourceEmpty:
      return 6;
    case ecProfileNotFound:
      return 7;
    case ecBadSwitch:
      return 8;
    case ecConfigurationUnreadable:
      return 9;
    default:
      return 10;
    }
  };
  return Rank(B) > Rank(A) ? B : A;
}
