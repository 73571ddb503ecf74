/*
 * KvSampleC: a Windows service written in plain C, the way services are written for
 * Windows. It counts ticks in its registry key while it runs, stops counting while paused,
 * and reports its start and stop in the event log.
 *
 *   KvSampleC -install     register the service (demand start) with its description
 *   KvSampleC -uninstall   remove it
 *   KvSampleC              run as the service (the service manager starts it so)
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#pragma comment(lib, "advapi32.lib")

/* The name is used for registration, the control handler, the dispatch table, the event source
   and, joined as a literal, the settings key, so a change here renames them all. A service
   installed under the old name would no longer be found by -uninstall. */
#define SVCNAME "KvSampleC"
#define SVCDISPLAYNAME "Kvetto sample service (C)"
#define SVCDESCRIPTION "Counts ticks in HKLM\\SOFTWARE\\KvettoSamples\\KvSampleC while it runs."
#define SETTINGS_KEY "SOFTWARE\\KvettoSamples\\" SVCNAME
/* The length in milliseconds of the wait between ticks. At 50 the loop counts at most about 20
   ticks a second. */
#define TICK_MS 50

/* The last status reported, kept between calls because the handler sends it again when the service
   manager only asks for the state. */
static SERVICE_STATUS gSvcStatus;
static SERVICE_STATUS_HANDLE gSvcStatusHandle;
/* Manual-reset, so once set it stays set and whichever wait of the loop comes next sees the stop. */
static HANDLE ghSvcStopEvent = NULL;
static HANDLE ghRunEvent = NULL; /* set while running, reset while paused */
/* The next checkpoint for a pending state. It only grows, which tells the service manager that a
   slow transition is still making progress. */
static DWORD gCheckPoint = 1;

/* Writes one entry under the service's name with event id 1 and two strings, the name and the
   text. When the source cannot be opened the entry is dropped silently, so logging never stops the
   service. */
static void SvcReportEvent(WORD type, const char* text) {
    HANDLE hEventSource = RegisterEventSource(NULL, SVCNAME);
    if (hEventSource != NULL) {
        LPCSTR strings[2];
        strings[0] = SVCNAME;
        strings[1] = text;
        ReportEvent(hEventSource, type, 0, 1, NULL, 2, 0, strings, NULL);
        DeregisterEventSource(hEventSource);
    }
}

/* Builds the whole status from the state and sends it, so callers never set the accepted controls
   or the checkpoint themselves. For example, start pending gets checkpoint 1, running 0, a later
   pause pending 2 and paused 0. */
static void ReportSvcStatus(DWORD dwCurrentState, DWORD dwWin32ExitCode, DWORD dwWaitHint) {
    gSvcStatus.dwCurrentState = dwCurrentState;
    gSvcStatus.dwWin32ExitCode = dwWin32ExitCode;
    gSvcStatus.dwWaitHint = dwWaitHint;
    if (dwCurrentState == SERVICE_START_PENDING) {
        /* No stop or pause is accepted while starting. SvcMain relies on this: the handler is
           registered before the two events exist, and a control taken then would signal a null
           handle. */
        gSvcStatus.dwControlsAccepted = 0;
    } else {
        gSvcStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    if (dwCurrentState == SERVICE_RUNNING || dwCurrentState == SERVICE_STOPPED ||
        dwCurrentState == SERVICE_PAUSED) {
        gSvcStatus.dwCheckPoint = 0;
    } else {
        gSvcStatus.dwCheckPoint = gCheckPoint++;
    }
    SetServiceStatus(gSvcStatusHandle, &gSvcStatus);
}

/* Runs on the dispatcher's thread, not on SvcMain's, so it only reports and signals events, then
   returns quickly. The counting loop reacts to the events. */
static void WINAPI SvcCtrlHandler(DWORD dwCtrl) {
    switch (dwCtrl) {
    case SERVICE_CONTROL_STOP:
        /* Only the pending state is reported here. SvcMain reports SERVICE_STOPPED itself after
           its loop has ended and its handles are closed. */
        ReportSvcStatus(SERVICE_STOP_PENDING, NO_ERROR, 3000);
        SetEvent(ghSvcStopEvent);
        return;
    case SERVICE_CONTROL_PAUSE:
        ReportSvcStatus(SERVICE_PAUSE_PENDING, NO_ERROR, 1000);
        /* The loop is not waited for: it checks this event again just before it counts. */
        ResetEvent(ghRunEvent);
        ReportSvcStatus(SERVICE_PAUSED, NO_ERROR, 0);
        return;
    case SERVICE_CONTROL_CONTINUE:
        ReportSvcStatus(SERVICE_CONTINUE_PENDING, NO_ERROR, 1000);
        SetEvent(ghRunEvent);
        ReportSvcStatus(SERVICE_RUNNING, NO_ERROR, 0);
        return;
    case SERVICE_CONTROL_INTERROGATE:
        break;
    default:
        break;
    }
    /* Interrogate and unknown controls change nothing and just repeat the last status. */
    SetServiceStatus(gSvcStatusHandle, &gSvcStatus);
}

/* Replaces the value with the count given, creating the key at need. A failure is ignored, and the
   next tick writes the full count again, so a missed write loses nothing lasting. */
static void StoreTicks(DWORD ticks) {
    HKEY hKey;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, NULL, 0, KEY_WRITE, NULL, &hKey,
                       NULL) == ERROR_SUCCESS) {
        RegSetValueEx(hKey, "Ticks", 0, REG_DWORD, (const BYTE*)&ticks, sizeof(ticks));
        RegCloseKey(hKey);
    }
}

static void WINAPI SvcMain(DWORD dwArgc, LPTSTR* lpszArgv) {
    DWORD ticks = 0;
    HANDLE waits[2];
    UNREFERENCED_PARAMETER(dwArgc);
    UNREFERENCED_PARAMETER(lpszArgv);

    /* This comes first because each status report needs the handle it returns. Without one there
       is no way to tell the service manager of a failure, so only the event log gets it. */
    gSvcStatusHandle = RegisterServiceCtrlHandler(SVCNAME, SvcCtrlHandler);
    if (!gSvcStatusHandle) {
        SvcReportEvent(EVENTLOG_ERROR_TYPE, "RegisterServiceCtrlHandler failed");
        return;
    }
    gSvcStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gSvcStatus.dwServiceSpecificExitCode = 0;
    ReportSvcStatus(SERVICE_START_PENDING, NO_ERROR, 3000);

    ghSvcStopEvent = CreateEvent(NULL, TRUE, FALSE, NULL);
    /* Created already set, so the service starts counting at once rather than as if paused. */
    ghRunEvent = CreateEvent(NULL, TRUE, TRUE, NULL);
    if (ghSvcStopEvent == NULL || ghRunEvent == NULL) {
        ReportSvcStatus(SERVICE_STOPPED, GetLastError(), 0);
        return;
    }
    /* Clears the count of an earlier run before running is reported, so a reader who sees the
       service running finds a count of this run. */
    StoreTicks(0);
    ReportSvcStatus(SERVICE_RUNNING, NO_ERROR, 0);
    SvcReportEvent(EVENTLOG_INFORMATION_TYPE, "started");

    /* Count while running; while paused, wait for the stop or the continue only. */
    waits[0] = ghSvcStopEvent;
    waits[1] = ghRunEvent;
    for (;;) {
        /* With both events set the lower index wins, so a stop comes before a tick. While running,
           the run event is set and this returns at once; while paused it blocks without using the
           processor. */
        DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            break;
        }
        /* The delay between ticks is a wait on the stop event, so a stop cuts it short instead of
           waiting out a sleep. */
        if (WaitForSingleObject(ghSvcStopEvent, TICK_MS) == WAIT_OBJECT_0) {
            break;
        }
        /* A pause may have come during the 50 ms wait. This zero-time check reads the run event
           again, so that no tick is counted for it. */
        if (WaitForSingleObject(ghRunEvent, 0) == WAIT_OBJECT_0) {
            StoreTicks(++ticks);
        }
    }
    SvcReportEvent(EVENTLOG_INFORMATION_TYPE, "stopped");
    CloseHandle(ghRunEvent);
    CloseHandle(ghSvcStopEvent);
    /* Reported last, because the dispatcher in main can return and the process can end once the
       service is stopped. */
    ReportSvcStatus(SERVICE_STOPPED, NO_ERROR, 0);
}

/* Registers the running executable at its present path, so moving the file afterwards breaks the
   service. Returns 0 or 1 as the exit code of the program. */
static int SvcInstall(void) {
    SC_HANDLE schSCManager;
    SC_HANDLE schService;
    char szPath[MAX_PATH];
    SERVICE_DESCRIPTION sd;

    if (!GetModuleFileName(NULL, szPath, MAX_PATH)) {
        printf("Cannot install service (%lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    schSCManager = OpenSCManager(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (NULL == schSCManager) {
        printf("OpenSCManager failed (%lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    schService = CreateService(schSCManager, SVCNAME, SVCDISPLAYNAME, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, szPath, NULL, NULL, NULL, NULL, NULL);
    if (schService == NULL) {
        printf("CreateService failed (%lu)\n", (unsigned long)GetLastError());
        CloseServiceHandle(schSCManager);
        return 1;
    }
    sd.lpDescription = (LPSTR)SVCDESCRIPTION;
    /* A missing description does not undo the installation: the error is printed and the result is
       still success. */
    if (!ChangeServiceConfig2(schService, SERVICE_CONFIG_DESCRIPTION, &sd)) {
        printf("ChangeServiceConfig2 failed (%lu)\n", (unsigned long)GetLastError());
    }
    printf("Service installed successfully\n");
    CloseServiceHandle(schService);
    CloseServiceHandle(schSCManager);
    return 0;
}

/* Removes the registration and the settings key. It sends no stop control; a service still running
   is marked for deletion and goes once it has stopped and its handles are closed. */
static int SvcUninstall(void) {
    SC_HANDLE schSCManager = OpenSCManager(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE schService;
    int rc = 0;
    if (NULL == schSCManager) {
        printf("OpenSCManager failed (%lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    schService = OpenService(schSCManager, SVCNAME, DELETE);
    if (schService == NULL) {
        printf("OpenService failed (%lu)\n", (unsigned long)GetLastError());
        CloseServiceHandle(schSCManager);
        return 1;
    }
    if (!DeleteService(schService)) {
        printf("DeleteService failed (%lu)\n", (unsigned long)GetLastError());
        rc = 1;
    } else {
        printf("Service deleted successfully\n");
    }
    RegDeleteKey(HKEY_LOCAL_MACHINE, SETTINGS_KEY);
    CloseServiceHandle(schService);
    CloseServiceHandle(schSCManager);
    return rc;
}

/* The switches are compared without regard to case. Anything else, an unknown switch included,
   goes on to the dispatcher. */
int __cdecl main(int argc, char* argv[]) {
    SERVICE_TABLE_ENTRY DispatchTable[] = {{(LPSTR)SVCNAME, (LPSERVICE_MAIN_FUNCTION)SvcMain},
                                           {NULL, NULL}};
    if (argc > 1 && lstrcmpi(argv[1], "-install") == 0) {
        return SvcInstall();
    }
    if (argc > 1 && lstrcmpi(argv[1], "-uninstall") == 0) {
        return SvcUninstall();
    }
    /* Blocks until the service has stopped. It fails when the program was started from a console,
       as no service manager is waiting for the connection. */
    if (!StartServiceCtrlDispatcher(DispatchTable)) {
        SvcReportEvent(EVENTLOG_ERROR_TYPE, "StartServiceCtrlDispatcher failed");
        return 1;
    }
    return 0;
}
