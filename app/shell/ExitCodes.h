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
};

// The worse of two codes: every failure outranks success, and the more
// serious one is kept. Conflicts left rank just above success: a real
// failure matters more.
inline int WorseExitCode(int A, int B) {
  auto Rank = [](int C) {
    switch (C) {
    case ecSuccess:
      return 0;
    case ecConflictsLeft:
      return 1;
    case ecRunHadErrors:
      return 2;
    case ecRunFailed:
      return 3;
    case ecProfileNotFound:
      return 4;
    case ecBadSwitch:
      return 5;
    case ecConfigurationUnreadable:
      return 6;
    default:
      return 7;
    }
  };
  return Rank(B) > Rank(A) ? B : A;
}
