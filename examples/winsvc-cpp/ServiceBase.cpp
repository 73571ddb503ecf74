/*
 * Connects a service object to the Windows service manager: Run hands a static entry point to the
 * dispatcher, which registers the control handler and starts the object. Each control then goes
 * through a method that reports a pending state where there is one, calls the virtual hook of the
 * derived class and reports the final state. Hooks signal failure by throwing a DWORD error code,
 * which is logged and turned into a state to fall back to. The static pointer to the service must
 * be set before the dispatcher starts, because the entry point has no other way to reach the
 * object.
 */
#include "ServiceBase.h"

#include <strsafe.h>

#include "SampleMessages.h"

// One pointer for the process, so a program can run only one service object at a time.
CServiceBase* CServiceBase::s_service = NULL;

// Blocks the calling thread, which also delivers the controls, until the service has stopped. The
// object must live that long.
BOOL CServiceBase::Run(CServiceBase& service) {
    s_service = &service;
    SERVICE_TABLE_ENTRY serviceTable[] = {{(PTSTR)service.m_name, ServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcher(serviceTable);
}

void WINAPI CServiceBase::ServiceMain(DWORD dwArgc, PTSTR* pszArgv) {
    // The object is passed as the context, so the handler gets it back without the static pointer.
    // Registration precedes Start, because status reports need this handle.
    s_service->m_statusHandle =
        RegisterServiceCtrlHandlerEx(s_service->m_name, ServiceCtrlHandler, s_service);
    if (s_service->m_statusHandle == NULL) {
        s_service->WriteErrorLogEntry(TEXT("RegisterServiceCtrlHandlerEx"));
        return;
    }
    s_service->Start(dwArgc, pszArgv);
}

// Runs each control to its end on the dispatcher's thread, so a slow hook holds up the controls
// that follow.
DWORD WINAPI CServiceBase::ServiceCtrlHandler(DWORD dwCtrl, DWORD dwEventType, LPVOID lpEventData,
                                              LPVOID lpContext) {
    UNREFERENCED_PARAMETER(dwEventType);
    UNREFERENCED_PARAMETER(lpEventData);
    CServiceBase* service = static_cast<CServiceBase*>(lpContext);
    switch (dwCtrl) {
        case SERVICE_CONTROL_STOP:
            service->Stop();
            break;
        case SERVICE_CONTROL_PAUSE:
            service->Pause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            service->Continue();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            service->Shutdown();
            break;
        // Nothing to send: the service manager already holds the last reported status, and
        // NO_ERROR is the expected answer.
        case SERVICE_CONTROL_INTERROGATE:
            break;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
    return NO_ERROR;
}

// Only the pointer to the name is kept, so the string must outlive the object. NULL becomes an
// empty string.
CServiceBase::CServiceBase(PCTSTR pszServiceName, BOOL fCanStop, BOOL fCanShutdown,
                           BOOL fCanPauseContinue)
    : m_name(pszServiceName == NULL ? TEXT("") : pszServiceName), m_statusHandle(NULL) {
    ZeroMemory(&m_status, sizeof(m_status));
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_START_PENDING;
    DWORD dwControlsAccepted = 0;
    if (fCanStop)
        dwControlsAccepted |= SERVICE_ACCEPT_STOP;
    if (fCanShutdown)
        dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
    if (fCanPauseContinue)
        dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    // Set once and sent with every report, whatever the state.
    m_status.dwControlsAccepted = dwControlsAccepted;
}

CServiceBase::~CServiceBase() {}

// OnStart has to return before running is reported, so lasting work belongs on another thread. A
// thrown DWORD becomes the exit code of the stopped service; any other exception reports stopped
// with NO_ERROR and no log entry.
void CServiceBase::Start(DWORD dwArgc, PTSTR* pszArgv) {
    try {
        SetServiceStatus(SERVICE_START_PENDING);
        OnStart(dwArgc, pszArgv);
        SetServiceStatus(SERVICE_RUNNING);
    } catch (DWORD dwError) {
        WriteErrorLogEntry(TEXT("Service Start"), dwError);
        SetServiceStatus(SERVICE_STOPPED, dwError);
    } catch (...) {
        SetServiceStatus(SERVICE_STOPPED);
    }
}

void CServiceBase::Stop() {
    // Kept so that a failed stop returns to the state before it: a paused service is shown as
    // paused again, not as running.
    DWORD dwOriginalState = m_status.dwCurrentState;
    try {
        SetServiceStatus(SERVICE_STOP_PENDING);
        OnStop();
        SetServiceStatus(SERVICE_STOPPED);
    } catch (DWORD dwError) {
        WriteErrorLogEntry(TEXT("Service Stop"), dwError);
        SetServiceStatus(dwOriginalState);
    }
}

void CServiceBase::Pause() {
    try {
        SetServiceStatus(SERVICE_PAUSE_PENDING);
        OnPause();
        SetServiceStatus(SERVICE_PAUSED);
    } catch (DWORD dwError) {
        WriteErrorLogEntry(TEXT("Service Pause"), dwError);
        // The pause did not take effect, so the service is reported as still running; a failed
        // continue likewise falls back to paused.
        SetServiceStatus(SERVICE_RUNNING);
    }
}

void CServiceBase::Continue() {
    try {
        SetServiceStatus(SERVICE_CONTINUE_PENDING);
        OnContinue();
        SetServiceStatus(SERVICE_RUNNING);
    } catch (DWORD dwError) {
        WriteErrorLogEntry(TEXT("Service Continue"), dwError);
        SetServiceStatus(SERVICE_PAUSED);
    }
}

// Unlike Stop, it reports no pending state first, and after an error the last reported state
// stands.
void CServiceBase::Shutdown() {
    try {
        OnShutdown();
        SetServiceStatus(SERVICE_STOPPED);
    } catch (DWORD dwError) {
        WriteErrorLogEntry(TEXT("Service Shutdown"), dwError);
    }
}

// The hooks do nothing by default, so a derived class overrides only those it needs and the state
// changes still go through.
void CServiceBase::OnStart(DWORD, PTSTR*) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}

// Takes the name of the Windows function, hence the :: on the call below, without which it would
// call itself. Pending states take a rising checkpoint and settled ones 0: start pending 1,
// running 0, stop pending 2.
void CServiceBase::SetServiceStatus(DWORD dwCurrentState, DWORD dwWin32ExitCode, DWORD dwWaitHint) {
    static DWORD dwCheckPoint = 1;
    m_status.dwCurrentState = dwCurrentState;
    m_status.dwWin32ExitCode = dwWin32ExitCode;
    m_status.dwWaitHint = dwWaitHint;
    m_status.dwCheckPoint =
        ((dwCurrentState == SERVICE_RUNNING) || (dwCurrentState == SERVICE_STOPPED) ||
         (dwCurrentState == SERVICE_PAUSED))
            ? 0
            : dwCheckPoint++;
    ::SetServiceStatus(m_statusHandle, &m_status);
}

// The inserts fill the placeholders of the message in order, and cInserts must match the length of
// the array. If the source cannot be opened, the entry is lost without an error.
void CServiceBase::WriteEventLogEntry(DWORD dwEventId, WORD wType, WORD cInserts,
                                      PCTSTR* pInserts) {
    HANDLE hEventSource = RegisterEventSource(NULL, m_name);
    if (hEventSource) {
        ReportEvent(hEventSource, wType, SERVICE_CATEGORY, dwEventId, NULL, cInserts, 0, pInserts,
                    NULL);
        DeregisterEventSource(hEventSource);
    }
}

// The default for dwError is evaluated in the caller, before this body runs, so it holds the error
// code from the time of the call.
void CServiceBase::WriteErrorLogEntry(PCTSTR pszFunction, DWORD dwError) {
    TCHAR szCode[16];
    StringCchPrintf(szCode, ARRAYSIZE(szCode), TEXT("%lu"), (unsigned long)dwError);
    PCTSTR inserts[] = {m_name, pszFunction, szCode};
    WriteEventLogEntry(MSG_SERVICE_FAILED, EVENTLOG_ERROR_TYPE, 3, inserts);
}
