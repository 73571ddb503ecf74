// The handlers of the verb table, by theme: QueryVerbs.cpp, ConfigVerbs.cpp,
// ControlVerbs.cpp, LogVerb.cpp. Each checks the arguments that are its own and gives the
// call to make (see Handler in Verbs.h).
#pragma once

#include "sctool/Verbs.h"

namespace kvsc {

// Reading: states, registrations, settings, dependents, names.
int HandleQuery(const Invocation& invocation, Call& call);
int HandleQueryEx(const Invocation& invocation, Call& call);
int HandleQueryConfig(const Invocation& invocation, Call& call);
int HandleQueryFailure(const Invocation& invocation, Call& call);
int HandleQueryFailureFlag(const Invocation& invocation, Call& call);
int HandleQueryDescription(const Invocation& invocation, Call& call);
int HandleEnumDepend(const Invocation& invocation, Call& call);
int HandleGetDisplayName(const Invocation& invocation, Call& call);
int HandleGetKeyName(const Invocation& invocation, Call& call);

// Changing registrations and their settings.
int HandleCreate(const Invocation& invocation, Call& call);
int HandleConfig(const Invocation& invocation, Call& call);
int HandleFailure(const Invocation& invocation, Call& call);
int HandleFailureFlag(const Invocation& invocation, Call& call);
int HandleDescription(const Invocation& invocation, Call& call);
int HandleDelete(const Invocation& invocation, Call& call);

// Starting, stopping and controlling services, and the manager's end.
int HandleStart(const Invocation& invocation, Call& call);
int HandleStop(const Invocation& invocation, Call& call);
int HandleRestart(const Invocation& invocation, Call& call);
int HandlePause(const Invocation& invocation, Call& call);
int HandleContinue(const Invocation& invocation, Call& call);
int HandleInterrogate(const Invocation& invocation, Call& call);
int HandleControl(const Invocation& invocation, Call& call);
int HandleShutdown(const Invocation& invocation, Call& call);

// The event log.
int HandleLog(const Invocation& invocation, Call& call);

}  // namespace kvsc
