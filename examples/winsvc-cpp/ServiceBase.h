// CServiceBase: the plumbing every service of a program shares (dispatcher, handler,
// status reports, the event log). A service derives from it and overrides OnStart, OnStop,
// OnPause and OnContinue.
#pragma once

#include <windows.h>
#include <tchar.h>

class CServiceBase {
  public:
    // Runs the service: returns when it has stopped, FALSE when the program was not
    // started by the service manager.
    static BOOL Run(CServiceBase& service);

    CServiceBase(PCTSTR pszServiceName, BOOL fCanStop = TRUE, BOOL fCanShutdown = TRUE,
                 BOOL fCanPauseContinue = FALSE);
    virtual ~CServiceBase();

    void Stop();

  protected:
    virtual void OnStart(DWORD dwArgc, PTSTR* pszArgv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    void SetServiceStatus(DWORD dwCurrentState, DWORD dwWin32ExitCode = NO_ERROR,
                          DWORD dwWaitHint = 0);
    // One entry in the Application log with the message id and its inserts.
    void WriteEventLogEntry(DWORD dwEventId, WORD wType, WORD cInserts, PCTSTR* pInserts);
    void WriteErrorLogEntry(PCTSTR pszFunction, DWORD dwError = GetLastError());

    PCTSTR m_name;

  private:
    static void WINAPI ServiceMain(DWORD dwArgc, PTSTR* pszArgv);
    static DWORD WINAPI ServiceCtrlHandler(DWORD dwCtrl, DWORD dwEventType, LPVOID lpEventData,
                                           LPVOID lpContext);
    void Start(DWORD dwArgc, PTSTR* pszArgv);
    void Pause();
    void Continue();
    void Shutdown();

    static CServiceBase* s_service;
    SERVICE_STATUS m_status;
    SERVICE_STATUS_HANDLE m_statusHandle;
};
