// The exit code one finished run stands for, the same whether it ran in
// the main thread or in a run thread, and the worst of the run threads'
// codes in this process.
#pragma once

#include <cstdint>

class tProfile;

// Result: what the profile's run returned (false when it raised).
int RunOutcomeExitCode(tProfile& P, bool Result);
// Whether the run was stopped on request before it had done its job.
bool RunWasCancelled(tProfile& P);
// The errors the summary line counts: a cancelled run counts only files
// that failed, not the stop itself.
int32_t SummaryErrorCount(tProfile& P);
// Notes the code of one run thread's run (any thread).
void NoteRunThreadOutcome(int Code);
// The worst code noted so far (success when none).
int WorstRunThreadOutcome();
