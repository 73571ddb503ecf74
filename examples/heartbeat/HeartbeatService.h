// The heartbeat service: while it runs it writes an entry to the event log every few
// seconds and counts its beats in the registry. It reads its interval from the registry,
// pauses and continues on request, and answers one custom control with a beat at once.
#pragma once

#include <cstdint>

#include "framework/Kvetto_NTService.h"

namespace heartbeat {

// The service's registry key under HKEY_LOCAL_MACHINE: IntervalSeconds (REG_DWORD, read at
// each start, default 5), and Beats and RequestedBeats (REG_DWORD, the beats of this run
// in all and those asked for by the custom control, written at each beat).
inline constexpr const char* kSettingsKey = "Software\\Kvetto\\Heartbeat";
// The custom control that asks for a beat at once (custom codes are 128 to 255).
inline constexpr int32_t kBeatNowControl = 128;

class THeartbeatService : public kv::TNtService {
    KV_COMPONENT_CLASS()

  public:
    explicit THeartbeatService(kv::TComponent* owner);

  private:
    void Started(kv::TNtService* sender, bool& doAction);
    void Paused(kv::TNtService* sender, bool& doAction);
    void Continued(kv::TNtService* sender, bool& doAction);
    void Stopped(kv::TNtService* sender, bool& doAction);
    void Control(kv::TNtService* sender, int32_t code);
    // The service thread's work: beats on time, and the manager's controls in between.
    void Execute(kv::TObject* sender);
    void Beat(const char* why);

    DWORD intervalMs_ = 5000;
    DWORD beats_ = 0;
    DWORD requested_ = 0;
};

}  // namespace heartbeat
