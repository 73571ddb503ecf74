// KvSampleCpp: a Windows service in C++ on CServiceBase. Its worker runs as a thread-pool
// work item and counts work items in the registry while the service runs; the event log
// entries come from SampleMessages.mc.
//
//   KvSampleCpp -install     register the service, its description, failure actions and
//                            event source
//   KvSampleCpp -remove      remove them
//   KvSampleCpp              run as the service
#include <windows.h>
#include <tchar.h>
#include <stdio.h>
#include <strsafe.h>

#include "SampleMessages.h"
#include "ServiceBase.h"

#pragma comment(lib, "advapi32.lib")

#define SERVICE_NAME TEXT("KvSampleCpp")
#define SERVICE_DISPLAY_NAME TEXT("Kvetto sample service (C++)")
#define SERVICE_DESCRIPTION_TEXT TEXT("A thread-pool worker that counts work items.")
#define SETTINGS_KEY TEXT("SOFTWARE\\KvettoSamples\\KvSampleCpp")
// The last part of this key must equal the name passed to RegisterEventSource, which is
// SERVICE_NAME through m_name; otherwise the entries would not find their message file.
#define EVENTLOG_KEY TEXT("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KvSampleCpp")

// The control methods run on the dispatcher's thread and the worker on a pool thread, and they
// meet through three events, a stop flag and a lock around the count. The object must outlive the
// worker, which holds a bare pointer to it; OnStop secures this by waiting until the worker has
// finished.
class CSampleService : public CServiceBase {
  public:
    explicit CSampleService(PCTSTR pszServiceName)
        : CServiceBase(pszServiceName, TRUE, TRUE, TRUE), m_fStopping(FALSE), m_workDone(0) {
        // The stopped and run events are manual-reset because they stand for lasting states; the
        // run event starts set, so the worker is not paused at first. The wake event resets
        // itself, as it only has to end one wait.
        m_hStoppedEvent = CreateEvent(NULL, TRUE, FALSE, NULL);
        m_hRunEvent = CreateEvent(NULL, TRUE, TRUE, NULL);
        m_hWakeEvent = CreateEvent(NULL, FALSE, FALSE, NULL);
        if (m_hStoppedEvent == NULL || m_hRunEvent == NULL || m_hWakeEvent == NULL) {
            throw GetLastError();
        }
        InitializeCriticalSection(&m_lock);
    }
    ~CSampleService() override {
        CloseHandle(m_hStoppedEvent);
        CloseHandle(m_hRunEvent);
        CloseHandle(m_hWakeEvent);
        DeleteCriticalSection(&m_lock);
    }

  protected:
    // Queues the worker and returns at once, since the base class reports running only after this
    // returns. A failure is thrown as a DWORD, the type Start catches to log the code and report
    // the service stopped with it.
    void OnStart(DWORD, PTSTR*) override {
        // The worker lasts as long as the service, and this flag tells the thread pool not to
        // count on getting its thread back soon.
        if (!QueueUserWorkItem(WorkerThread, this, WT_EXECUTELONGFUNCTION)) {
            throw GetLastError();
        }
        PCTSTR inserts[] = {m_name};
        WriteEventLogEntry(MSG_SERVICE_STARTED, EVENTLOG_INFORMATION_TYPE, 1, inserts);
    }
    // The flag is set before the events, so a worker released by either one already finds it. Then
    // this waits for the worker's last signal, which makes the count logged below final.
    void OnStop() override {
        InterlockedExchange(&m_fStopping, TRUE);
        SetEvent(m_hWakeEvent);
        // A paused worker is blocked on the run event and would never see the flag, so a stop
        // during a pause has to release it too.
        SetEvent(m_hRunEvent);
        if (WaitForSingleObject(m_hStoppedEvent, INFINITE) != WAIT_OBJECT_0) {
            throw GetLastError();
        }
        // Sixteen characters are enough: the largest DWORD, 4294967295, has ten digits.
        TCHAR szCount[16];
        EnterCriticalSection(&m_lock);
        StringCchPrintf(szCount, ARRAYSIZE(szCount), TEXT("%lu"), (unsigned long)m_workDone);
        LeaveCriticalSection(&m_lock);
        PCTSTR inserts[] = {m_name, szCount};
        WriteEventLogEntry(MSG_SERVICE_STOPPED, EVENTLOG_INFORMATION_TYPE, 2, inserts);
    }
    // Returns without waiting for the worker. An item already past the run event is still counted,
    // and the next pass blocks.
    void OnPause() override {
        ResetEvent(m_hRunEvent);
        PCTSTR inserts[] = {m_name};
        WriteEventLogEntry(MSG_SERVICE_PAUSED, EVENTLOG_INFORMATION_TYPE, 1, inserts);
    }
    void OnContinue() override {
        SetEvent(m_hRunEvent);
        PCTSTR inserts[] = {m_name};
        WriteEventLogEntry(MSG_SERVICE_CONTINUED, EVENTLOG_INFORMATION_TYPE, 1, inserts);
    }
    // A system shutdown ends the worker in the same way as a stop, and the base class then reports
    // the service stopped.
    void OnShutdown() override { OnStop(); }

  private:
    // One pass waits out a pause, counts an item, stores the count and rests for up to 50 ms, so
    // at most about 20 items a second are counted.
    static DWORD WINAPI WorkerThread(LPVOID lpParam) {
        CSampleService* self = static_cast<CSampleService*>(lpParam);
        while (!self->m_fStopping) {
            // While paused, the run event is reset: wait for the continue (or the stop).
            WaitForSingleObject(self->m_hRunEvent, INFINITE);
            // The wait also ends when OnStop sets the run event, so the flag is read again to keep
            // a stop during a pause from counting one more item.
            if (self->m_fStopping) {
                break;
            }
            EnterCriticalSection(&self->m_lock);
            // The new count is copied under the lock, so the slower registry write can happen
            // outside it.
            DWORD done = ++self->m_workDone;
            LeaveCriticalSection(&self->m_lock);
            StoreCount(done);
            // The rest between items, which OnStop cuts short through the wake event.
            WaitForSingleObject(self->m_hWakeEvent, 50);
        }
        // This must be the worker's last use of the object: OnStop may now return, and the service
        // can be destroyed once Run ends.
        SetEvent(self->m_hStoppedEvent);
        return 0;
    }
    // Overwrites the stored value with the running total. An error is ignored, and the next item
    // writes the whole total again.
    static void StoreCount(DWORD count) {
        HKEY hKey;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, NULL, 0, KEY_WRITE, NULL, &hKey,
                           NULL) == ERROR_SUCCESS) {
            RegSetValueEx(hKey, TEXT("WorkItems"), 0, REG_DWORD, (const BYTE*)&count,
                          sizeof(count));
            RegCloseKey(hKey);
        }
    }

    // Set by the control thread and read by the worker without the lock, hence volatile and an
    // interlocked write.
    volatile LONG m_fStopping;
    DWORD m_workDone;
    HANDLE m_hStoppedEvent;
    HANDLE m_hRunEvent;
    HANDLE m_hWakeEvent;
    CRITICAL_SECTION m_lock;
};

// Registers this executable at its present path, then adds what is optional. Only a failure to get
// the path, open the manager or create the service gives 1; later failures leave the service
// installed and return 0.
static int InstallService() {
    TCHAR szPath[MAX_PATH];
    if (GetModuleFileName(NULL, szPath, ARRAYSIZE(szPath)) == 0) {
        _tprintf(TEXT("GetModuleFileName failed w/err 0x%08lx\n"), (unsigned long)GetLastError());
        return 1;
    }
    SC_HANDLE schSCManager =
        OpenSCManager(NULL, NULL, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (schSCManager == NULL) {
        _tprintf(TEXT("OpenSCManager failed w/err 0x%08lx\n"), (unsigned long)GetLastError());
        return 1;
    }
    // The change right is needed for the description and the failure actions. The start right is
    // needed as well, because Windows demands it of a handle that sets a restart action.
    SC_HANDLE schService = CreateService(
        schSCManager, SERVICE_NAME, SERVICE_DISPLAY_NAME,
        SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_START, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, szPath, NULL, NULL, TEXT(""), NULL, NULL);
    if (schService == NULL) {
        _tprintf(TEXT("CreateService failed w/err 0x%08lx\n"), (unsigned long)GetLastError());
        CloseServiceHandle(schSCManager);
        return 1;
    }
    SERVICE_DESCRIPTION description = {(LPTSTR)SERVICE_DESCRIPTION_TEXT};
    ChangeServiceConfig2(schService, SERVICE_CONFIG_DESCRIPTION, &description);
    // The first failure restarts the service after 1000 ms and the second does nothing. Later
    // failures repeat the last action, so they do nothing either, until 86400 seconds without a
    // failure set the count back to zero.
    SC_ACTION actions[2] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_NONE, 0}};
    // The two NULLs leave the reboot message and the failure command unchanged.
    SERVICE_FAILURE_ACTIONS failure = {86400, NULL, NULL, ARRAYSIZE(actions), actions};
    if (!ChangeServiceConfig2(schService, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        _tprintf(TEXT("ChangeServiceConfig2 failed w/err 0x%08lx\n"),
                 (unsigned long)GetLastError());
    }

    // The event source: where the message table of the entries lies.
    HKEY hKey;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, EVENTLOG_KEY, 0, NULL, REG_OPTION_NON_VOLATILE,
                       KEY_WRITE, NULL, &hKey, NULL) == ERROR_SUCCESS) {
        DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        DWORD categories = 1;
        // The size is in bytes and includes the terminating zero: a path of 20 characters in a
        // Unicode build gives 21 * 2 = 42.
        RegSetValueEx(hKey, TEXT("EventMessageFile"), 0, REG_EXPAND_SZ, (const BYTE*)szPath,
                      (DWORD)((lstrlen(szPath) + 1) * sizeof(TCHAR)));
        // Categories are looked up in the same executable, which also holds the message texts.
        RegSetValueEx(hKey, TEXT("CategoryMessageFile"), 0, REG_EXPAND_SZ, (const BYTE*)szPath,
                      (DWORD)((lstrlen(szPath) + 1) * sizeof(TCHAR)));
        RegSetValueEx(hKey, TEXT("TypesSupported"), 0, REG_DWORD, (const BYTE*)&types,
                      sizeof(types));
        RegSetValueEx(hKey, TEXT("CategoryCount"), 0, REG_DWORD, (const BYTE*)&categories,
                      sizeof(categories));
        RegCloseKey(hKey);
    }
    _tprintf(TEXT("%s is installed.\n"), SERVICE_NAME);
    CloseServiceHandle(schService);
    CloseServiceHandle(schSCManager);
    return 0;
}

// Stops the service first if it is running, then deletes the registration and both registry keys.
// The keys go even when the deletion fails, and the result is then 1.
static int UninstallService() {
    SC_HANDLE schSCManager = OpenSCManager(NULL, NULL, SC_MANAGER_CONNECT);
    if (schSCManager == NULL) {
        _tprintf(TEXT("OpenSCManager failed w/err 0x%08lx\n"), (unsigned long)GetLastError());
        return 1;
    }
    // Stopping, polling the state and deleting each need their own right on the handle.
    SC_HANDLE schService =
        OpenService(schSCManager, SERVICE_NAME, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (schService == NULL) {
        _tprintf(TEXT("OpenService failed w/err 0x%08lx\n"), (unsigned long)GetLastError());
        CloseServiceHandle(schSCManager);
        return 1;
    }
    SERVICE_STATUS ssSvcStatus = {};
    // This fails when the service is not running, and the code then goes straight to the deletion.
    if (ControlService(schService, SERVICE_CONTROL_STOP, &ssSvcStatus)) {
        _tprintf(TEXT("Stopping %s."), SERVICE_NAME);
        Sleep(100);
        // Polls every 100 ms for as long as the stop is pending. It ends on any other state or
        // when the query fails.
        while (QueryServiceStatus(schService, &ssSvcStatus) &&
               ssSvcStatus.dwCurrentState == SERVICE_STOP_PENDING) {
            _tprintf(TEXT("."));
            Sleep(100);
        }
        _tprintf(TEXT("\n"));
    }
    int rc = 0;
    if (!DeleteService(schService)) {
        _tprintf(TEXT("DeleteService failed w/err 0x%08lx\n"), (unsigned long)GetLastError());
        rc = 1;
    } else {
        _tprintf(TEXT("%s is removed.\n"), SERVICE_NAME);
    }
    RegDeleteKey(HKEY_LOCAL_MACHINE, EVENTLOG_KEY);
    RegDeleteKey(HKEY_LOCAL_MACHINE, SETTINGS_KEY);
    CloseServiceHandle(schService);
    CloseServiceHandle(schSCManager);
    return rc;
}

// A first argument starting with - or / has to be a known switch, in any case of letters;
// otherwise the usage is shown and 2 returned. With no such argument the program runs as the
// service.
int __cdecl _tmain(int argc, TCHAR* argv[]) {
    if (argc > 1 && (*argv[1] == TEXT('-') || *argv[1] == TEXT('/'))) {
        if (_tcsicmp(TEXT("install"), argv[1] + 1) == 0) {
            return InstallService();
        }
        if (_tcsicmp(TEXT("remove"), argv[1] + 1) == 0) {
            return UninstallService();
        }
        _tprintf(
            TEXT("Parameters:\n -install  to install the service.\n -remove   to remove the "
                 "service.\n"));
        return 2;
    }
    // The object can live on the stack because Run does not return until the service has stopped.
    CSampleService service(SERVICE_NAME);
    if (!CServiceBase::Run(service)) {
        _tprintf(TEXT("Service failed to run w/err 0x%08lx\n"), (unsigned long)GetLastError());
        return 1;
    }
    return 0;
}
