// What a service's current state allows: one answer for the manager, its tool and the
// services window.
#pragma once

#include "win32/win32.h"

namespace kvwin32 {

// Not stopped: the service has a host, or is on its way to or from having one.
constexpr bool IsActive(DWORD state) {
    return state != SERVICE_STOPPED;
}
constexpr bool IsActive(const SERVICE_STATUS& status) {
    return IsActive(status.dwCurrentState);
}

// Running or paused, settled in a state its own report chose.
constexpr bool IsSettled(DWORD state) {
    return state == SERVICE_RUNNING || state == SERVICE_PAUSED;
}

// How the manager answers a control in each state, as Windows does: a stopped service is
// not active (1062); while it starts or stops it takes no control (1061); in the other
// states, the pause states included, the control goes to the service if its last report
// accepts it.
enum class ControlAnswer { NotActive, NotNow, Forwarded };

struct StateControls {
    DWORD state;
    ControlAnswer answer;
};

inline constexpr StateControls kControlsByState[] = {
    {SERVICE_STOPPED, ControlAnswer::NotActive},
    {SERVICE_START_PENDING, ControlAnswer::NotNow},
    {SERVICE_STOP_PENDING, ControlAnswer::NotNow},
    {SERVICE_RUNNING, ControlAnswer::Forwarded},
    {SERVICE_CONTINUE_PENDING, ControlAnswer::Forwarded},
    {SERVICE_PAUSE_PENDING, ControlAnswer::Forwarded},
    {SERVICE_PAUSED, ControlAnswer::Forwarded},
};

// A state outside the table (none that a host may report) is not active.
constexpr ControlAnswer ControlAnswerIn(DWORD state) {
    for (const StateControls& row : kControlsByState) {
        if (row.state == state) {
            return row.answer;
        }
    }
    return ControlAnswer::NotActive;
}

constexpr bool AcceptsControls(DWORD state) {
    return ControlAnswerIn(state) == ControlAnswer::Forwarded;
}
constexpr bool AcceptsControls(const SERVICE_STATUS& status) {
    return AcceptsControls(status.dwCurrentState);
}

// A pause and a continue: the state each sets out from, the one it passes through and the
// one it ends in. A service already in the last two needs no such control: the manager
// sends none and answers with the status as it is.
struct PauseStep {
    DWORD control;
    DWORD from;
    DWORD pending;
    DWORD to;
};

inline constexpr PauseStep kPauseSteps[] = {
    {SERVICE_CONTROL_PAUSE, SERVICE_RUNNING, SERVICE_PAUSE_PENDING, SERVICE_PAUSED},
    {SERVICE_CONTROL_CONTINUE, SERVICE_PAUSED, SERVICE_CONTINUE_PENDING, SERVICE_RUNNING},
};

// nullptr for a control that is neither.
constexpr const PauseStep* PauseStepOf(DWORD control) {
    for (const PauseStep& step : kPauseSteps) {
        if (step.control == control) {
            return &step;
        }
    }
    return nullptr;
}

constexpr bool AlreadyThere(DWORD state, DWORD control) {
    const PauseStep* step = PauseStepOf(control);
    return step != nullptr && (state == step->pending || state == step->to);
}

}  // namespace kvwin32
