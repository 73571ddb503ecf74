// What the framework tests share with a host's start-up: its units and its command line.
#pragma once

#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "runtime/Forms.h"
#include "runtime/System.h"

namespace kvtest {

// Starts the units a service host needs, in link order; kv::FinalizeUnits ends them.
inline void InitializeFrameworkUnits() {
    const kv::UnitInfo units[] = {kv::Forms_Unit, kv::Kvetto_EventLog_Unit,
                                  kv::Kvetto_NTService_Unit};
    kv::InitializeUnits(units);
}

// The command line of the next run: a program name, then args.
inline void UseArgs(std::vector<const char*> args) {
    args.insert(args.begin(), "host");
    kv::SetArgs(static_cast<int>(args.size()), args.data());
}

}  // namespace kvtest
