// The exit code one finished run stands for, the same whether it ran in
// the main thread or in a run thread, and the worst of the run threads'
// codes in this process.
#pragma once

class tProfile;

// Result: what the profile's run returned (false when it raised).
int RunOutcomeExitCode(tProfile& P, bool Result);
// Notes the code of one run thread's run (any thread).
void NoteRunThreadOutcome(int Code);
// The worst code noted so far (success when none).
int WorstRunThreadOutcome();
