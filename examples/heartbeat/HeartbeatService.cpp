#include "HeartbeatService.h"

#include <string>

#include "platform/Kvetto_EventLog.h"
#include "runtime/Registry.h"
#include "runtime/SysUtils.h"

namespace heartbeat {

KV_DEFINE_COMPONENT_CLASS(THeartbeatService, TNtService);

namespace {

constexpr DWORD kDefaultIntervalSeconds = 5;

// The interval from the registry; a missing or unreadable value gives the default.
DWORD ReadIntervalMs() {
    try {
        kv::TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        if (registry.OpenKeyReadOnly(kSettingsKey) && registry.ValueExists("IntervalSeconds")) {
            const int seconds = registry.ReadInteger("IntervalSeconds");
            if (seconds >= 1 && seconds <= 3600) {
                return static_cast<DWORD>(seconds) * 1000;
            }
        }
    } catch (const kv::Exception&) {
        // The default serves when the setting cannot be read.
    }
    return kDefaultIntervalSeconds * 1000;
}

}  // namespace

THeartbeatService::THeartbeatService(kv::TComponent* owner) : TNtService(owner) {
    SetName("Heartbeat");
    SetDisplayName("Kvetto heartbeat example");
    SetStartType(kv::stManual);
    SetAllowPause(true);
    // Declared to the service manager by -Install: restarted 5 s after a first and a
    // second failure, left stopped after a third, the count reset after a day.
    SetDescription("Writes a beat to the event log at a set interval");
    SetFailureActions({{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}});
    SetFailureResetPeriod(86400);
    SetOnStart(kv::Bind<&THeartbeatService::Started>(this));
    SetOnPause(kv::Bind<&THeartbeatService::Paused>(this));
    SetOnContinue(kv::Bind<&THeartbeatService::Continued>(this));
    SetOnStop(kv::Bind<&THeartbeatService::Stopped>(this));
    SetOnCustomControl(kv::Bind<&THeartbeatService::Control>(this));
    SetOnExecute(kv::Bind<&THeartbeatService::Execute>(this));
}

void THeartbeatService::Started(kv::TNtService*, bool&) {
    intervalMs_ = ReadIntervalMs();
    beats_ = 0;
    requested_ = 0;
    EventLog().LogMessage(kv::Format("Heartbeat started: one beat every %u s",
                                     static_cast<unsigned>(intervalMs_ / 1000)),
                          kv::etInformation);
}

void THeartbeatService::Paused(kv::TNtService*, bool&) {
    EventLog().LogMessage("Heartbeat paused", kv::etInformation);
}

void THeartbeatService::Continued(kv::TNtService*, bool&) {
    EventLog().LogMessage("Heartbeat continued", kv::etInformation);
}

void THeartbeatService::Stopped(kv::TNtService*, bool&) {
    EventLog().LogMessage(
        kv::Format("Heartbeat stopped after %u beats", static_cast<unsigned>(beats_)),
        kv::etInformation);
}

void THeartbeatService::Control(kv::TNtService*, int32_t code) {
    if (code == kBeatNowControl) {
        ++requested_;
        Beat("on request");
    } else {
        EventLog().LogMessage(kv::Format("Heartbeat: unknown control %d", code), kv::etWarning);
    }
}

void THeartbeatService::Beat(const char* why) {
    ++beats_;
    EventLog().LogMessage(kv::Format("Heartbeat %u (%s)", static_cast<unsigned>(beats_), why),
                          kv::etInformation);
    // The count in the registry lets any program (and a test) see the service at work.
    kv::TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (registry.OpenKey(kSettingsKey, true)) {
        registry.WriteInteger("Beats", static_cast<int>(beats_));
        registry.WriteInteger("RequestedBeats", static_cast<int>(requested_));
    }
}

// Periodic work on the service thread: the controls (stop, pause, continue, custom) arrive
// as messages, so the loop takes them between beats and never sleeps long. A pause
// suspends the thread inside ProcessRequests until the continue control.
void THeartbeatService::Execute(kv::TObject*) {
    DWORD last = GetTickCount();
    while (State() != kv::ssStopped) {
        ProcessRequests(false);
        if (State() == kv::ssRunning && GetTickCount() - last >= intervalMs_) {
            last = GetTickCount();
            Beat("on time");
        }
        Sleep(100);
    }
}

}  // namespace heartbeat
