// What the framework tests share with a host's start-up: its units and its command line.
#pragma once

#include <vector>

#include "framework/Kvetto_EventList.h"
#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "runtime/Forms.h"
#include "runtime/System.h"

namespace kvtest {

// Stand-ins for the version record and the service-manager binding. The record stays
// empty, which reads as a system outside NT, so the framework's entries go to the day log
// file on both builds; nothing is bound, so the system's service functions are called.
inline constexpr kv::UnitInfo kVersionOffNt{"Kvetto_WinVer", nullptr, nullptr};
inline constexpr kv::UnitInfo kSystemServiceManager{"Kvetto_WinSvc", nullptr, nullptr};

// Starts the units a service host starts, in link order, with the two stand-ins;
// kv::FinalizeUnits ends them.
inline void InitializeFrameworkUnits() {
    const kv::UnitInfo units[] = {kVersionOffNt,
                                  kSystemServiceManager,
                                  kv::Forms_Unit,
                                  kv::Kvetto_EventList_Unit,
                                  kv::Kvetto_EventLog_Unit,
                                  kv::Kvetto_NTService_Unit};
    kv::InitializeUnits(units);
}

// The command line of the next run: a program name, then args.
inline void UseArgs(std::vector<const char*> args) {
    args.insert(args.begin(), "host");
    kv::SetArgs(static_cast<int>(args.size()), args.data());
}

}  // namespace kvtest
