// renewguard's front of the run: the status screen, the texts and the exit
// status of the DOS tool.
#pragma once

#include "engine/run.h"

// The whole run in the current folder with the status screen; gives the
// exit status.
int runguard();
// The same with the state given, so that it can be looked at afterwards.
int runguard(runstate &s);
