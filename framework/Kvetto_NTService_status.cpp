// Status reports: every state change and every interrogation goes to the service manager,
// or to the debug library in debug mode.
#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_DebugLib.h"
#include "platform/Kvetto_WinSvc.h"

namespace kv {

namespace {

bool IsPending(TServiceState state) {
    return state == ssStartPending || state == ssStopPending || state == ssContinuePending ||
           state == ssPausePending;
}

bool InDebugMode() {
    return ServiceApplication != nullptr && ServiceApplication->DebugMode;
}

}  // namespace

void TNtService::SetStatus(TServiceState newState) {
    state_ = newState;
    if (!IsDesigning()) {
        ReportStatus();
    }
}

void TNtService::ReportStatus() {
    status_.dwWaitHint = static_cast<DWORD>(waitHint_);
    status_.dwServiceType = ServiceTypeValue();
    status_.dwControlsAccepted = state_ == ssStartPending ? 0 : ControlsAcceptedValue();
    // The check point counts repeated reports of one pending state.
    if (IsPending(state_) && StateValue() == status_.dwCurrentState) {
        ++status_.dwCheckPoint;
    } else {
        status_.dwCheckPoint = 0;
    }
    status_.dwCurrentState = StateValue();
    status_.dwWin32ExitCode = Win32ExitCode;
    status_.dwServiceSpecificExitCode = ServiceSpecificExitCode;
    if (ServiceSpecificExitCode != 0) {
        status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    }
    const BOOL sent = InDebugMode() ? DebugSetServiceStatus(statusHandle_, &status_)
                                    : ScmSetServiceStatus(statusHandle_, &status_);
    if (!sent) {
        LogError(SysErrorMessage(GetLastError()));
    }
}

}  // namespace kv
